#pragma once

// Occlusion of many rays that share one direction (a render's sun rays). The
// traced triangles are projected across the direction onto a grid of cells;
// a ray looks only at the few triangles whose projection covers its cell.
// It answers only where Embree's single-precision test cannot come out
// otherwise, with margins above Embree's rounding; near an edge, or where the
// hit distance lies close to the ray's ends, it is unsure and the ray is
// traced as before. So answers equal Embree's bit for bit.

#include <cstdint>
#include <memory>
#include <vector>

#include "physics/vector_math.h"

namespace vora::embree {

class EmbreeSceneManager;

enum class GridOcclusion : std::uint8_t { clear, blocked, unsure };

// How a renderer may trace rays other than one by one through Embree; every
// choice gives the same result (none traces every ray alone; the tests
// compare them).
enum class RayShortcuts : std::uint8_t {
    none,
    when_worthwhile,  // packets of a pixel's first rays; grids for rays along one direction in long renders
    always,           // both, whatever the render's length
};

class DirectionalOcclusionGrid {
public:
    // Null when the traced scene holds instances placed by a transform, the
    // direction is not a usable one, or the grid would be too large for its use.
    // Rays are taken to start their hits at t_near. Built on `workers` threads.
    static std::unique_ptr<DirectionalOcclusionGrid> build(const EmbreeSceneManager& scene, float3 direction,
                                                           float t_near, std::int32_t workers);

    float3 direction() const { return direction_; }

    // Whether the ray from origin along direction() meets a triangle at a
    // distance in (t_near, t_max], as Embree's occlusion query would tell.
    GridOcclusion occluded(float3 origin, float t_near, float t_max) const;

private:
    // A triangle as seen along the direction: edge functions g_j (positive
    // inside, in units of projected edge length times distance), the margin
    // outside which Embree's test cannot differ, and the depth of its plane.
    struct Triangle {
        double edge[3][3];  // g_j(q) = edge[j][0] q.x + edge[j][1] q.y + edge[j][2]
        double margin;
        double p0[2];           // projection of the first corner
        double depth0;          // its depth along the direction
        double depth_slope[2];  // plane depth = depth0 + slope . (q - p0)
        double depth_error[3];  // Embree's depth error per unit of each coordinate of v0 - origin
        float3 v0;              // first corner, where Embree measures from
        bool sliver;            // seen so nearly edge-on that it is never taken as surely hit
    };

    // The same test in single precision, straight from the origin's
    // coordinates: lane j < 3 is edge j, lane 3 the hit distance less t_near,
    // each scaled so that beyond +-1 neither Embree's rounding nor this one's
    // can change the answer. One cache line.
    struct alignas(64) Screen {
        float x[4];
        float y[4];
        float z[4];
        float w[4];
    };

    struct Entry {
        float reach;  // no hit Embree can report lies farther along the direction
        std::int32_t triangle;
    };

    // The cell of an origin in the box and its projection; false outside the box.
    bool locate(float3 origin, double& qx, double& qy, std::size_t& cell) const;

    // Clear (missed), blocked or unsure for one candidate, in double precision.
    GridOcclusion exact_test(const Triangle& tri, double qx, double qy, double so, const double o[3], double near,
                             double far) const;

    float3 direction_{};
    float t_near_ = 0.0f;
    double far_enough_ = 0.0;  // rays at least this long are long enough for the screens
    double axis_u_[3]{};
    double axis_w_[3]{};
    double along_[3]{};  // direction / |direction|^2: depth in units of the ray parameter
    float box_lo_[3]{};
    float box_hi_[3]{};
    double grid_x0_ = 0.0;
    double grid_y0_ = 0.0;
    double inv_cell_ = 0.0;
    std::int32_t nx_ = 0;
    std::int32_t ny_ = 0;
    std::vector<Triangle> triangles_;
    std::vector<Screen> screens_;
    std::vector<std::uint32_t> cell_first_;  // nx * ny + 1
    std::vector<Entry> entries_;             // of each cell, farthest reach first
};

// A grid for rays along direction, when the shortcuts allow one and the
// expected number of such rays pays for building it; null otherwise.
std::unique_ptr<DirectionalOcclusionGrid> occlusion_grid_for(const EmbreeSceneManager& scene, float3 direction,
                                                             std::int64_t rays, RayShortcuts shortcuts,
                                                             std::int32_t workers);

}  // namespace vora::embree

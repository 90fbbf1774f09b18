/*
 * Builds and queries a grid that answers occlusion for many rays sharing one direction. build
 * projects every triangle of the traced instances onto a plane across the direction. It clips each
 * projection, widened by a rounding margin, to the grid rectangle and files one entry per covered
 * cell, with each cell's entries sorted by reach. For every triangle it also stores a
 * double-precision Triangle and a single-precision Screen. occluded finds the origin's cell and
 * walks its entries from the farthest reach, letting the four-lane Screen decide blocked or surely
 * missed. Only when that is undecided does it run exact_test on the walked entries. build ends by
 * self-testing rays from the scene's own triangles, and occlusion_grid_for decides whether to
 * build and records refusals on the scene.
 */
#include "cpu/directional_occlusion_grid.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include <immintrin.h>

#include "core/worker_threads.h"
#include "cpu/embree_scene_manager.h"
#include "physics/periodic_tile.h"
#include "physics/ray_offset.h"

namespace vora::embree {
namespace {

// Bounds on Embree's rounding, far above what its single-precision triangle
// test and box traversal can make: edge tests err by a few units of 2^-24 of
// (distance to the origin x edge length), hit distances by a few of
// (distance to the origin / cosine).
constexpr double edge_tolerance = 0x1p-17;
constexpr double depth_tolerance = 0x1p-18;
// A triangle seen this nearly edge-on is never taken as surely hit.
constexpr double sliver_area = 1e-6;
// Cells per traced triangle, and the entries a grid may hold beyond a few per triangle.
constexpr double cells_per_triangle = 2.0;
// Caps nx_ and ny_, so a grid has at most 4096 x 4096 cells whatever the triangle count.
constexpr std::int64_t max_cells_per_axis = 4096;
// build returns null once the entries exceed entries_per_triangle * count + cells.
constexpr std::int64_t entries_per_triangle = 32;
// Rays from the scene's own triangles that a grid must answer for most of.
constexpr std::int64_t self_test_rays = 2048;
// With 2048 self-test rays, more than 512 unsure answers refuse the grid.
constexpr double max_unsure_share = 0.25;
// A grid costs about as much to build as this many rays save per triangle.
constexpr std::int64_t rays_per_grid_triangle = 16;
// About 300 bytes a triangle: beyond this many the grid is not built.
constexpr std::int64_t max_triangles = std::int64_t{1} << 20;

// Bounds the rounding of a linear function evaluated in single precision,
// relative to the sum of its terms' magnitudes.
constexpr double single_rounding = 0x1p-20;

// Never below x: when the conversion to float rounds down, it steps up one float, so a reach
// stored as float never cuts off a hit the double bound allowed.
float rounded_up(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) {
        f = std::nextafter(f, std::numeric_limits<float>::infinity());
    }
    return f;
}

struct Vec2 {
    double x;
    double y;
};

// The z component of the 2D cross product: twice the signed area of the triangle (0, a, b),
// positive when b lies counter-clockwise of a.
double cross2(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }

struct HalfPlane {
    double a;
    double b;
    double c;  // a x + b y + c >= 0 inside
};

// The part of a convex polygon inside one half-plane.
std::vector<Vec2> clip(const std::vector<Vec2>& polygon, const HalfPlane& h) {
    // One Sutherland-Hodgman step: each vertex on the inside is kept, and a crossing point is
    // added where an edge changes side, so vertex order and orientation carry over; an empty or
    // wholly outside polygon gives an empty result.
    std::vector<Vec2> out;
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Vec2 p = polygon[i];
        const Vec2 q = polygon[(i + 1) % n];
        const double fp = h.a * p.x + h.b * p.y + h.c;
        const double fq = h.a * q.x + h.b * q.y + h.c;
        if (fp >= 0.0) {
            out.push_back(p);
        }
        if ((fp >= 0.0) != (fq >= 0.0)) {
            const double s = fp / (fp - fq);
            out.push_back(Vec2{p.x + s * (q.x - p.x), p.y + s * (q.y - p.y)});
        }
    }
    return out;
}

// Whether the cell [x0, x1] x [y0, y1] lies wholly outside a half-plane.
bool cell_outside(const HalfPlane& h, double x0, double y0, double x1, double y1) {
    // Evaluates the corner where a x + b y is greatest (x1 when a > 0, else x0; likewise for y);
    // if even that corner is negative, the whole cell is outside.
    const double fx = h.a * (h.a > 0.0 ? x1 : x0);
    const double fy = h.b * (h.b > 0.0 ? y1 : y0);
    return fx + fy + h.c < 0.0;
}

}  // namespace

std::unique_ptr<DirectionalOcclusionGrid> DirectionalOcclusionGrid::build(const EmbreeSceneManager& scene,
                                                                          float3 direction, float t_near,
                                                                          std::int32_t workers) {
    // A zero, NaN or infinite direction makes dd fail these tests, and no grid is built.
    const double d[3] = {direction.x, direction.y, direction.z};
    const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (!(dd > 0.0) || !std::isfinite(dd)) {
        return nullptr;
    }
    const double length = std::sqrt(dd);
    // Any instance whose info is not flattened makes build return null; the vertices below are
    // read straight from each instance's mesh.
    for (const auto& info : scene.instance_infos()) {
        if (!info.flattened) {
            return nullptr;
        }
    }
    auto grid = std::unique_ptr<DirectionalOcclusionGrid>(new DirectionalOcclusionGrid());
    DirectionalOcclusionGrid& g = *grid;
    g.direction_ = direction;
    g.t_near_ = t_near;
    const double near = t_near;
    // Orthonormal frame: n is the unit direction and helper is the x axis unless n lies nearly
    // along x, where it is y. u = helper x n is normalised, and w = n x u is then already of unit
    // length.
    const double n[3] = {d[0] / length, d[1] / length, d[2] / length};
    const double helper[3] = {std::fabs(n[0]) < 0.9 ? 1.0 : 0.0, std::fabs(n[0]) < 0.9 ? 0.0 : 1.0, 0.0};
    double u[3] = {helper[1] * n[2] - helper[2] * n[1], helper[2] * n[0] - helper[0] * n[2],
                   helper[0] * n[1] - helper[1] * n[0]};
    const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& c : u) {
        c /= ul;
    }
    const double w[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
    for (int i = 0; i < 3; ++i) {
        g.axis_u_[i] = u[i];
        g.axis_w_[i] = w[i];
        // along_ = d / |d|^2 turns a point's depth into the ray parameter: for d = (0, 0, 2),
        // along_ = (0, 0, 0.5), and a point at z = 4 has depth 2, which the ray from z = 0 reaches
        // at t = 2.
        g.along_[i] = d[i] / dd;
    }

    // The box that origins must lie in: every traced triangle, and the tile of a periodic scene.
    float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                   std::numeric_limits<float>::max()};
    float hi[3] = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                   std::numeric_limits<float>::lowest()};
    // Counts triangles per instance, so a mesh used by two instances is counted twice.
    std::int64_t count = 0;
    for (const auto& info : scene.instance_infos()) {
        const EmbreeMesh& mesh = scene.meshes()[static_cast<std::size_t>(info.mesh_id)];
        for (const float3& v : mesh.vertices) {
            const float c[3] = {v.x, v.y, v.z};
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::min(lo[i], c[i]);
                hi[i] = std::max(hi[i], c[i]);
            }
        }
        count += static_cast<std::int64_t>(mesh.triangles.size());
    }
    // Null for an empty scene or one with more than max_triangles (2^20) triangles.
    if (count == 0 || count > max_triangles) {
        return nullptr;
    }
    // A periodic scene widens the box in x and y to cover the whole tile [0, tile_size_x] x [0,
    // tile_size_y], so origins anywhere in the tile can be located.
    if (scene.repetition_count() > 0 && scene.tile_size_x() > 0.0f && scene.tile_size_y() > 0.0f) {
        lo[0] = std::min(lo[0], 0.0f);
        lo[1] = std::min(lo[1], 0.0f);
        hi[0] = std::max(hi[0], scene.tile_size_x());
        hi[1] = std::max(hi[1], scene.tile_size_y());
    }
    double largest = 0.0;
    double diagonal2 = 0.0;
    for (int i = 0; i < 3; ++i) {
        // The pad is 0.1% of (1 + extent), so a flat axis still gets thickness 1e-3; an extent of
        // 10 gets 0.011 on each side.
        const float pad = 1e-3f * (1.0f + hi[i] - lo[i]);
        g.box_lo_[i] = lo[i] - pad;
        g.box_hi_[i] = hi[i] + pad;
        // largest is the greatest coordinate magnitude in the padded box; it scales the rounding
        // bounds, and a value that is non-finite or above 1e15 refuses the grid.
        largest = std::max(
            {largest, std::fabs(static_cast<double>(g.box_lo_[i])), std::fabs(static_cast<double>(g.box_hi_[i]))});
        const double extent = static_cast<double>(g.box_hi_[i]) - g.box_lo_[i];
        diagonal2 += extent * extent;
    }
    if (!std::isfinite(largest) || largest > 1e15) {
        return nullptr;
    }
    const double diagonal = std::sqrt(diagonal2);
    // Embree's depth error for the origin in the box farthest from the triangle's first corner.
    const auto farthest_depth_error = [&](const Triangle& tri) {
        double error = 0.0;
        for (int i = 0; i < 3; ++i) {
            error += tri.depth_error[i] * (static_cast<double>(g.box_hi_[i]) - g.box_lo_[i]);
        }
        return error;
    };

    // The grid spans the box's shadow across the direction.
    const auto project = [&](const double p[3]) {
        return Vec2{p[0] * u[0] + p[1] * u[1] + p[2] * u[2], p[0] * w[0] + p[1] * w[1] + p[2] * w[2]};
    };
    double x0 = std::numeric_limits<double>::max();
    double y0 = x0;
    double x1 = -x0;
    double y1 = -x0;
    // The bounds of the eight projected box corners contain the projection of every triangle and
    // every origin that locate accepts.
    for (int corner = 0; corner < 8; ++corner) {
        const double p[3] = {(corner & 1) ? g.box_hi_[0] : g.box_lo_[0], (corner & 2) ? g.box_hi_[1] : g.box_lo_[1],
                             (corner & 4) ? g.box_hi_[2] : g.box_lo_[2]};
        const Vec2 q = project(p);
        x0 = std::min(x0, q.x);
        y0 = std::min(y0, q.y);
        x1 = std::max(x1, q.x);
        y1 = std::max(y1, q.y);
    }
    const double span = std::max(x1 - x0, y1 - y0);
    // Aims for cells_per_triangle cells per triangle over the shadow's area, then takes at least
    // span / 4096 and a floor tied to largest. For example, a 20 x 10 shadow with 100 triangles
    // gives sqrt(200 / 200) = 1, so nx = 20 and ny = 10.
    double cell = std::sqrt((x1 - x0) * (y1 - y0) / (cells_per_triangle * static_cast<double>(count)));
    cell = std::max({cell, span / static_cast<double>(max_cells_per_axis), 1e-9 * (1.0 + largest)});
    g.grid_x0_ = x0;
    g.grid_y0_ = y0;
    g.inv_cell_ = 1.0 / cell;
    g.nx_ = static_cast<std::int32_t>(std::clamp<double>(std::ceil((x1 - x0) / cell), 1.0, max_cells_per_axis));
    g.ny_ = static_cast<std::int32_t>(std::clamp<double>(std::ceil((y1 - y0) / cell), 1.0, max_cells_per_axis));
    const std::int64_t cells = static_cast<std::int64_t>(g.nx_) * g.ny_;
    const std::int64_t max_entries = entries_per_triangle * count + cells;
    // The grid rectangle, counter-clockwise; each triangle's widened region is clipped out of it.
    const std::vector<Vec2> domain{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};

    // Triangles in order of traced instance, then of the mesh's triangles.
    std::vector<std::int64_t> instance_start{0};
    for (const auto& info : scene.instance_infos()) {
        instance_start.push_back(
            instance_start.back() +
            static_cast<std::int64_t>(scene.meshes()[static_cast<std::size_t>(info.mesh_id)].triangles.size()));
    }
    g.triangles_.resize(static_cast<std::size_t>(count));
    g.screens_.resize(static_cast<std::size_t>(count));
    const int threads = std::max(1, workers);
    // Each thread appends (cell, entry) pairs to its own buffer and its own far bound; they are
    // merged after the workers finish.
    std::vector<std::vector<std::pair<std::int32_t, Entry>>> placed_by(static_cast<std::size_t>(threads));
    std::vector<double> far_by(static_cast<std::size_t>(threads), 0.0);
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> entries_placed{0};  // by all workers, so that together they stay within max_entries
    // The corners of triangle index, counted over the traced instances in order.
    const auto corners_of = [&](std::int64_t index, float3 corners[3]) {
        // upper_bound finds the first start above index; one before it is the instance. Index 3 in
        // {0, 3, 8} gives position 2 minus 1, that is instance 1, and instances with no triangles
        // are skipped because upper_bound passes equal starts.
        const auto instance = static_cast<std::size_t>(
            std::upper_bound(instance_start.begin(), instance_start.end(), index) - instance_start.begin() - 1);
        const EmbreeMesh& mesh = scene.meshes()[static_cast<std::size_t>(scene.instance_infos()[instance].mesh_id)];
        const int3 t = mesh.triangles[static_cast<std::size_t>(index - instance_start[instance])];
        corners[0] = mesh.vertices[static_cast<std::size_t>(t.x)];
        corners[1] = mesh.vertices[static_cast<std::size_t>(t.y)];
        corners[2] = mesh.vertices[static_cast<std::size_t>(t.z)];
    };
    // Each worker one contiguous share of the triangles.
    const auto describe = [&](std::int64_t index, std::size_t thread) {
        // Writes only slot index of triangles_ and screens_, which no other thread touches, and
        // appends this triangle's cell entries to the thread's buffer.
        std::vector<std::pair<std::int32_t, Entry>>& placed = placed_by[thread];
        const std::size_t placed_before = placed.size();
        float3 fv[3];
        corners_of(index, fv);
        double v[3][3];
        Vec2 p[3];
        double depth[3];
        for (int k = 0; k < 3; ++k) {
            v[k][0] = fv[k].x;
            v[k][1] = fv[k].y;
            v[k][2] = fv[k].z;
            p[k] = project(v[k]);
            // The depth of each corner in ray-parameter units; a ray's hit distance on the plane
            // is plane depth minus the origin's depth.
            depth[k] = v[k][0] * g.along_[0] + v[k][1] * g.along_[1] + v[k][2] * g.along_[2];
        }
        double edges3[3] = {};
        for (int k = 0; k < 3; ++k) {
            const double* a = v[k];
            const double* b = v[(k + 1) % 3];
            edges3[k] = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                                  (b[2] - a[2]) * (b[2] - a[2]));
        }
        const double longest = std::max({edges3[0], edges3[1], edges3[2]});
        const double e1[3] = {v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
        const double e2[3] = {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
        const double ng[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                              e1[0] * e2[1] - e1[1] * e2[0]};
        const double area3 = std::sqrt(ng[0] * ng[0] + ng[1] * ng[1] + ng[2] * ng[2]);
        const Vec2 pe1{p[1].x - p[0].x, p[1].y - p[0].y};
        const Vec2 pe2{p[2].x - p[0].x, p[2].y - p[0].y};
        const double area2 = cross2(pe1, pe2);
        // Flips the edge functions of clockwise projections, so inside is positive whatever the
        // winding.
        const double orientation = area2 < 0.0 ? -1.0 : 1.0;

        Triangle tri{};
        // Scales edge_tolerance by the distances to the origin (box diagonal, largest coordinate
        // and perimeter) and by the longest edge, matching the form of Embree's edge-test error.
        tri.margin = edge_tolerance * (diagonal + largest + edges3[0] + edges3[1] + edges3[2]) * longest;
        std::array<HalfPlane, 3> region{};
        for (int j = 0; j < 3; ++j) {
            const Vec2 a = p[j];
            const Vec2 e{p[(j + 1) % 3].x - a.x, p[(j + 1) % 3].y - a.y};
            // g_j(q) = orientation * cross(e, q - a), positive inside.
            tri.edge[j][0] = -orientation * e.y;
            tri.edge[j][1] = orientation * e.x;
            tri.edge[j][2] = -(tri.edge[j][0] * a.x + tri.edge[j][1] * a.y);
            // The region is each edge moved outward by the margin, so the clipped polygon keeps
            // every point where Embree might still report a hit.
            region[j] = HalfPlane{tri.edge[j][0], tri.edge[j][1], tri.edge[j][2] + tri.margin};
        }
        tri.p0[0] = p[0].x;
        tri.p0[1] = p[0].y;
        tri.depth0 = depth[0];
        tri.v0 = fv[0];
        // Sliver when the projected area is below 1e-6 of longest^2 or the 3D area is not
        // positive; the negated comparisons also count NaN as sliver.
        const bool sliver = !(std::fabs(area2) >= sliver_area * longest * longest) || !(area3 > 0.0);
        if (!sliver) {
            // Cramer's rule on pe1 and pe2 gives the plane depth as a linear function of the
            // projected coordinates, relative to p0.
            tri.depth_slope[0] = ((depth[1] - depth[0]) * pe2.y - (depth[2] - depth[0]) * pe1.y) / area2;
            tri.depth_slope[1] = ((depth[2] - depth[0]) * pe1.x - (depth[1] - depth[0]) * pe2.x) / area2;
            // Embree's hit distance is (Ng . (v0 - origin)) / (Ng . direction) in
            // single precision, Ng the cross product of its single-precision edges.
            const double a[3] = {std::fabs(e1[0]), std::fabs(e1[1]), std::fabs(e1[2])};
            const double b[3] = {std::fabs(e2[0]), std::fabs(e2[1]), std::fabs(e2[2])};
            // slope is |Ng . d|; each depth_error[i] bounds the error of Ng . (v0 - origin) / (Ng
            // . d) per unit of coordinate i, from |Ng_i| plus the rounding of the two products
            // that form the other Ng components.
            const double slope = std::fabs(ng[0] * d[0] + ng[1] * d[1] + ng[2] * d[2]);
            for (int i = 0; i < 3; ++i) {
                const int j = (i + 1) % 3;
                const int k = (i + 2) % 3;
                tri.depth_error[i] =
                    depth_tolerance * (std::fabs(ng[i]) + single_rounding * (a[j] * b[k] + a[k] * b[j])) / slope;
            }
        }
        tri.sliver = sliver;

        // Cells where Embree may report a hit on the triangle.
        std::vector<Vec2> polygon = domain;
        for (const HalfPlane& h : region) {
            polygon = clip(polygon, h);
            if (polygon.empty()) {
                break;
            }
        }
        g.triangles_[static_cast<std::size_t>(index)] = tri;
        // The screen: each lane a linear function of the origin's coordinates.
        Screen screen{};
        double lane[4][4] = {};
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) {
                // Edge function composed with the projection: since q.x = o . u and q.y = o . w,
                // g_j(origin) = sum over i of (edge0 u_i + edge1 w_i) o_i + edge2.
                lane[j][i] = tri.edge[j][0] * u[i] + tri.edge[j][1] * w[i];
            }
            lane[j][3] = tri.edge[j][2];
        }
        double depth_scale = 0.0;
        if (!sliver) {
            for (int i = 0; i < 3; ++i) {
                // Lane 3 is the plane depth at the origin's projection minus the origin's own
                // depth, that is the hit distance t.
                lane[3][i] = tri.depth_slope[0] * u[i] + tri.depth_slope[1] * w[i] - g.along_[i];
            }
            lane[3][3] = tri.depth0 - tri.depth_slope[0] * tri.p0[0] - tri.depth_slope[1] * tri.p0[1];
        }
        double magnitude[4] = {};
        for (int j = 0; j < 4; ++j) {
            // Bounds the sum of the term magnitudes of each lane for any origin with coordinates
            // up to largest, the base of the single-precision rounding bound.
            magnitude[j] = (std::fabs(lane[j][0]) + std::fabs(lane[j][1]) + std::fabs(lane[j][2])) * largest +
                           std::fabs(lane[j][3]);
        }
        for (int j = 0; j < 3; ++j) {
            // With this scale a lane passes +1 only where g_j exceeds the margin plus
            // single-precision rounding; above 1 is surely inside the edge, below -1 surely
            // outside.
            const double scale = 1.0 / (tri.margin + single_rounding * magnitude[j]);
            screen.x[j] = static_cast<float>(lane[j][0] * scale);
            screen.y[j] = static_cast<float>(lane[j][1] * scale);
            screen.z[j] = static_cast<float>(lane[j][2] * scale);
            screen.w[j] = static_cast<float>(lane[j][3] * scale);
        }
        if (!sliver) {
            // For origins anywhere in the box (|t| is at most magnitude[3] there).
            double error =
                farthest_depth_error(tri) + depth_tolerance * (magnitude[3] + near) + single_rounding * magnitude[3];
            // Tighter where it matters: an origin not surely outside the
            // triangle's shadow and within reach of its plane lies close to
            // the triangle, as a ray leaving the triangle itself does. Beyond
            // that reach Embree's error grows more slowly than the distance.
            const double size = edges3[0] + edges3[1] + edges3[2];
            double shadow_margin = 0.0;
            for (int j = 0; j < 3; ++j) {
                shadow_margin = std::max(shadow_margin, tri.margin / std::hypot(tri.edge[j][0], tri.edge[j][1]));
            }
            // per_distance times a distance bounds the depth error for an origin within that
            // distance of v0 in each coordinate.
            const double per_distance = tri.depth_error[0] + tri.depth_error[1] + tri.depth_error[2];
            // The triangle's perimeter in ray-parameter units.
            const double reach_t = size / length;
            const double close = per_distance * (2.0 * size + shadow_margin) + depth_tolerance * (reach_t + near) +
                                 single_rounding * magnitude[3];
            const double growth = per_distance * length + depth_tolerance;
            // The close bound replaces the box-wide one only when the error grows by at most half
            // a unit per unit of t and close is at most half the gap from near to reach_t;
            // otherwise the box-wide bound stands.
            if (growth <= 0.5 && close <= 0.5 * (reach_t - near)) {
                error = std::min(error, close);
            }
            // Lane 3 then passes +1 only where t - near exceeds the error, and falls below -1 only
            // where t is surely before near.
            depth_scale = 1.0 / error;
            screen.x[3] = static_cast<float>(lane[3][0] * depth_scale);
            screen.y[3] = static_cast<float>(lane[3][1] * depth_scale);
            screen.z[3] = static_cast<float>(lane[3][2] * depth_scale);
            screen.w[3] = static_cast<float>((lane[3][3] - near) * depth_scale);
            // Lane 3 tests only the near end, so far_enough_ is kept above any |t| plus error an
            // origin in the box can give; rays at least that long cannot end before a screened
            // hit.
            far_by[thread] = std::max(far_by[thread], 2.0 * (magnitude[3] + error) + 1.0);
        }
        g.screens_[static_cast<std::size_t>(index)] = screen;
        // Without a polygon the triangle gets no entries and is never a candidate.
        if (polygon.empty()) {
            return;
        }
        // Slivers get infinite reach, so the reach cut-off never skips them. Others take the
        // greatest plane depth over the clipped polygon plus twice the farthest depth error.
        double reach = std::numeric_limits<double>::infinity();
        if (!sliver) {
            reach = -std::numeric_limits<double>::infinity();
            for (const Vec2& q : polygon) {
                reach = std::max(
                    reach, tri.depth0 + tri.depth_slope[0] * (q.x - p[0].x) + tri.depth_slope[1] * (q.y - p[0].y));
            }
            reach += 2.0 * farthest_depth_error(tri);
        }
        const float reach_f = rounded_up(reach);
        double px0 = polygon[0].x;
        double px1 = px0;
        double py0 = polygon[0].y;
        double py1 = py0;
        for (const Vec2& q : polygon) {
            px0 = std::min(px0, q.x);
            px1 = std::max(px1, q.x);
            py0 = std::min(py0, q.y);
            py1 = std::max(py1, q.y);
        }
        // Uses floor and then clamps into [0, cells_on_axis - 1]; after the clamp this agrees with
        // locate's truncation.
        const auto cell_of = [&](double c, double origin, std::int32_t cells_on_axis) {
            return std::clamp<std::int32_t>(static_cast<std::int32_t>(std::floor((c - origin) * g.inv_cell_)), 0,
                                            cells_on_axis - 1);
        };
        const std::int32_t ix0 = cell_of(px0, x0, g.nx_);
        const std::int32_t ix1 = cell_of(px1, x0, g.nx_);
        const std::int32_t iy0 = cell_of(py0, y0, g.ny_);
        const std::int32_t iy1 = cell_of(py1, y0, g.ny_);
        // Sides of the clipped polygon as half-planes, used to drop cells of its bounding box that
        // the polygon does not touch.
        std::vector<HalfPlane> sides;
        for (std::size_t k = 0; k < polygon.size(); ++k) {
            const Vec2 a = polygon[k];
            const Vec2 b = polygon[(k + 1) % polygon.size()];
            // Inside is to the left of a counter-clockwise polygon.
            sides.push_back(HalfPlane{-(b.y - a.y), b.x - a.x, 0.0});
            sides.back().c = -(sides.back().a * a.x + sides.back().b * a.y);
        }
        // Shoelace sum, twice the signed area. When it is not positive, no cell is culled, and
        // every cell of the bounding box gets an entry.
        double signed_area = 0.0;
        for (std::size_t k = 0; k < polygon.size(); ++k) {
            signed_area += cross2(polygon[k], polygon[(k + 1) % polygon.size()]);
        }
        // Each cell is enlarged by 1e-6 of its size, so rounding on a shared border keeps a cell
        // rather than dropping it.
        const double pad = 1e-6 * cell;
        for (std::int32_t iy = iy0; iy <= iy1; ++iy) {
            for (std::int32_t ix = ix0; ix <= ix1; ++ix) {
                const double cx0 = x0 + ix * cell - pad;
                const double cy0 = y0 + iy * cell - pad;
                const double cx1 = x0 + (ix + 1) * cell + pad;
                const double cy1 = y0 + (iy + 1) * cell + pad;
                bool outside = false;
                if (signed_area > 0.0) {
                    for (const HalfPlane& h : sides) {
                        if (cell_outside(h, cx0, cy0, cx1, cy1)) {
                            outside = true;
                            break;
                        }
                    }
                }
                if (outside) {
                    continue;
                }
                // The cell index iy * nx + ix, matching the one locate computes.
                placed.push_back({iy * g.nx_ + ix, Entry{reach_f, static_cast<std::int32_t>(index)}});
            }
        }
        // fetch_add returns the total before this triangle; once that exceeds max_entries, failed
        // stops every worker at its next triangle, and the total check after the workers catches
        // the rest.
        if (entries_placed.fetch_add(static_cast<std::int64_t>(placed.size() - placed_before),
                                     std::memory_order_relaxed) > max_entries) {
            failed = true;
        }
    };
    run_worker_threads(threads, [&](std::int32_t t) {
        // Thread t takes triangles [count * t / threads, count * (t + 1) / threads), so the shares
        // cover every index exactly once.
        const std::int64_t end = count * (t + 1) / threads;
        for (std::int64_t index = count * t / threads; index < end && !failed.load(std::memory_order_relaxed);
             ++index) {
            describe(index, static_cast<std::size_t>(t));
        }
    });
    if (failed) {
        return nullptr;
    }
    std::int64_t entries = 0;
    for (std::size_t t = 0; t < placed_by.size(); ++t) {
        // The merged far bound is the greatest over all threads.
        g.far_enough_ = std::max(g.far_enough_, far_by[t]);
        entries += static_cast<std::int64_t>(placed_by[t].size());
    }
    if (entries > max_entries) {
        return nullptr;
    }

    // Counting sort. Counts go in slot c + 1, and the prefix sum then makes cell_first_[c] the
    // start of cell c: counts 2, 0, 3 give {0, 2, 2, 5}.
    g.cell_first_.assign(static_cast<std::size_t>(cells) + 1, 0);
    for (const auto& placed : placed_by) {
        for (const auto& [c, entry] : placed) {
            ++g.cell_first_[static_cast<std::size_t>(c) + 1];
        }
    }
    for (std::size_t c = 0; c < static_cast<std::size_t>(cells); ++c) {
        g.cell_first_[c + 1] += g.cell_first_[c];
    }
    g.entries_.resize(static_cast<std::size_t>(entries));
    // fill holds the next free slot of each cell. Swapping in an empty vector frees each buffer as
    // soon as it has been copied.
    std::vector<std::uint32_t> fill(g.cell_first_.begin(), g.cell_first_.end() - 1);
    for (auto& placed : placed_by) {
        for (const auto& [c, entry] : placed) {
            g.entries_[fill[static_cast<std::size_t>(c)]++] = entry;
        }
        std::vector<std::pair<std::int32_t, Entry>>().swap(placed);
    }
    // Farthest reach first; equal reaches in triangle order, whatever the thread count.
    run_worker_threads(threads, [&](std::int32_t t) {
        // Each thread sorts a disjoint range of cells in place.
        const std::int64_t end = cells * (t + 1) / threads;
        for (std::int64_t c = cells * t / threads; c < end; ++c) {
            std::sort(g.entries_.begin() + g.cell_first_[static_cast<std::size_t>(c)],
                      g.entries_.begin() + g.cell_first_[static_cast<std::size_t>(c) + 1],
                      [](const Entry& a, const Entry& b) {
                          return a.reach != b.reach ? a.reach > b.reach : a.triangle < b.triangle;
                      });
        }
    });
    // A grid that cannot answer for rays leaving the scene's own surfaces
    // (coordinates far from the origin round too coarsely) costs more than it saves.
    std::int64_t unsure = 0;
    // 2048 triangles spread evenly by index (repeating when there are fewer), each giving a ray
    // from its centroid placed by offset_ray_origin, queried as real shadow rays with t_near and
    // periodic_ray_length.
    for (std::int64_t k = 0; k < self_test_rays; ++k) {
        float3 c[3];
        corners_of(count * k / self_test_rays, c);
        const float3 centre = (c[0] + c[1] + c[2]) * (1.0f / 3.0f);
        const float3 origin = offset_ray_origin(centre, normalize(cross(c[1] - c[0], c[2] - c[0])), direction);
        unsure += g.occluded(origin, t_near, periodic_ray_length) == GridOcclusion::unsure ? 1 : 0;
    }
    // More than a quarter of the self-test rays unsure refuses the grid.
    if (unsure > max_unsure_share * static_cast<double>(self_test_rays)) {
        return nullptr;
    }
    return grid;
}

bool DirectionalOcclusionGrid::locate(float3 origin, double& qx, double& qy, std::size_t& cell) const {
    const float o[3] = {origin.x, origin.y, origin.z};
    for (int i = 0; i < 3; ++i) {
        // The negated test also rejects NaN coordinates; an origin outside the box cannot be
        // answered.
        if (!(o[i] >= box_lo_[i] && o[i] <= box_hi_[i])) {
            return false;
        }
    }
    const double ox = o[0];
    const double oy = o[1];
    const double oz = o[2];
    qx = ox * axis_u_[0] + oy * axis_u_[1] + oz * axis_u_[2];
    qy = ox * axis_w_[0] + oy * axis_w_[1] + oz * axis_w_[2];
    // Truncation toward zero, then a clamp: a projection slightly before the grid's start falls in
    // cell 0.
    const auto ix = std::clamp<std::int32_t>(static_cast<std::int32_t>((qx - grid_x0_) * inv_cell_), 0, nx_ - 1);
    const auto iy = std::clamp<std::int32_t>(static_cast<std::int32_t>((qy - grid_y0_) * inv_cell_), 0, ny_ - 1);
    cell = static_cast<std::size_t>(iy) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(ix);
    return true;
}

GridOcclusion DirectionalOcclusionGrid::occluded(float3 origin, float t_near, float t_max) const {
    double qx = 0.0;
    double qy = 0.0;
    std::size_t c = 0;
    if (!locate(origin, qx, qy, c)) {
        return GridOcclusion::unsure;
    }
    const double o[3] = {origin.x, origin.y, origin.z};
    // The origin's depth; each candidate's hit distance is its plane depth minus so.
    const double so = o[0] * along_[0] + o[1] * along_[1] + o[2] * along_[2];
    const double near = t_near;
    const double far = t_max;
    // Hits nearer than t_near are not hits; the entries behind this reach none.
    const double nearest_reach = near * (1.0 - depth_tolerance);
    // The screens assume the build's t_near in lane 3 and a ray at least far_enough_ long;
    // otherwise they can only rule triangles out.
    const bool screened = t_near == t_near_ && far >= far_enough_;
    const __m128 ox = _mm_set1_ps(origin.x);
    const __m128 oy = _mm_set1_ps(origin.y);
    const __m128 oz = _mm_set1_ps(origin.z);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 minus_one = _mm_set1_ps(-1.0f);
    const std::uint32_t first = cell_first_[c];
    const std::uint32_t end = cell_first_[c + 1];
    std::uint32_t last = first;
    bool undecided = !screened;
    for (; last < end; ++last) {
        const Entry entry = entries_[last];
        if (static_cast<double>(entry.reach) - so <= nearest_reach) {
            break;
        }
        const Screen& s = screens_[static_cast<std::size_t>(entry.triangle)];
        // The four lanes at once: x o.x + y o.y + z o.z + w. The aligned loads rely on Screen's
        // 64-byte alignment.
        const __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(s.x), ox), _mm_mul_ps(_mm_load_ps(s.y), oy)),
                                    _mm_add_ps(_mm_mul_ps(_mm_load_ps(s.z), oz), _mm_load_ps(s.w)));
        // All four lanes above 1 means inside every edge and past t_near, so blocked. Any lane
        // below -1 is a sure miss. Slivers have a zero lane 3, which is never above or below, so
        // they always leave the cell undecided.
        const int above = _mm_movemask_ps(_mm_cmpgt_ps(v, one));
        const int below = _mm_movemask_ps(_mm_cmplt_ps(v, minus_one));
        if (above == 15 && screened) {
            return GridOcclusion::blocked;
        }
        undecided |= below == 0;
    }
    // Clear only when every walked entry had some lane surely missed, and the screens applied.
    if (!undecided) {
        return GridOcclusion::clear;
    }
    bool unsure = false;
    // The exact pass repeats only the entries the walk reached, stopping at the first blocked.
    for (std::uint32_t k = first; k < last; ++k) {
        const GridOcclusion exact =
            exact_test(triangles_[static_cast<std::size_t>(entries_[k].triangle)], qx, qy, so, o, near, far);
        if (exact == GridOcclusion::blocked) {
            return exact;
        }
        unsure = unsure || exact == GridOcclusion::unsure;
    }
    return unsure ? GridOcclusion::unsure : GridOcclusion::clear;
}

GridOcclusion DirectionalOcclusionGrid::exact_test(const Triangle& tri, double qx, double qy, double so,
                                                   const double o[3], double near, double far) const {
    const double g0 = tri.edge[0][0] * qx + tri.edge[0][1] * qy + tri.edge[0][2];
    const double g1 = tri.edge[1][0] * qx + tri.edge[1][1] * qy + tri.edge[1][2];
    const double g2 = tri.edge[2][0] * qx + tri.edge[2][1] * qy + tri.edge[2][2];
    const double m = tri.margin;
    // Outside any edge by more than the margin, Embree cannot report a hit.
    if (g0 < -m || g1 < -m || g2 < -m) {
        return GridOcclusion::clear;
    }
    if (tri.sliver) {
        return GridOcclusion::unsure;
    }
    const bool inside = g0 > m && g1 > m && g2 > m;
    // Hit distance at the origin's projection, from the stored plane.
    const double t = tri.depth0 + tri.depth_slope[0] * (qx - tri.p0[0]) + tri.depth_slope[1] * (qy - tri.p0[1]) - so;
    const double cx = static_cast<double>(tri.v0.x) - o[0];
    const double cy = static_cast<double>(tri.v0.y) - o[1];
    const double cz = static_cast<double>(tri.v0.z) - o[2];
    // The depth error for this origin: per-coordinate errors times |v0 - origin|, plus a relative
    // share of |t| and near.
    const double error = tri.depth_error[0] * std::fabs(cx) + tri.depth_error[1] * std::fabs(cy) +
                         tri.depth_error[2] * std::fabs(cz) + depth_tolerance * (std::fabs(t) + near);
    // Clear when t is surely outside [near, far]; blocked only when inside every edge by the
    // margin and t lies strictly within both ends by the error; else unsure.
    if (t < near - error || t > far + error) {
        return GridOcclusion::clear;
    }
    if (inside && t > near + error && t < far - error) {
        return GridOcclusion::blocked;
    }
    return GridOcclusion::unsure;
}

std::unique_ptr<DirectionalOcclusionGrid> occlusion_grid_for(const EmbreeSceneManager& scene, float3 direction,
                                                             std::int64_t rays, RayShortcuts shortcuts,
                                                             std::int32_t workers) {
    // none never builds; when_worthwhile needs at least 16 rays per primitive, so a million
    // primitives need 16 million rays.
    if (shortcuts == RayShortcuts::none ||
        (shortcuts == RayShortcuts::when_worthwhile && rays / rays_per_grid_triangle < scene.n_primitives())) {
        return nullptr;
    }
    // A grid this geometry refused once is refused again: it is not rebuilt.
    if (scene.occlusion_grid_refused(direction)) {
        return nullptr;
    }
    // Without the memory for a grid the rays are traced as before.
    try {
        auto grid = DirectionalOcclusionGrid::build(scene, direction, EmbreeSceneManager::shadow_t_min, workers);
        if (grid == nullptr) {
            // Any null from build is recorded for the direction.
            scene.refuse_occlusion_grid(direction);
        }
        return grid;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace vora::embree

#pragma once

// Spatial index over one prepared owner's boundary that answers the closed-
// boundary containment test without visiting every triangle. Away from the
// surface the solid-angle sum of a closed surface is 4 pi times its winding
// number, which a ray crossing count through a column grid gives; points near
// a triangle, or whose ray passes near an edge, fall back to the full
// solid-angle sum, so the decision is that of turbid_boundary_contains.

#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_sampling_preparation.h"

namespace vora::backend {

class TurbidBoundaryIndex {
public:
    explicit TurbidBoundaryIndex(const PreparedTurbidSamplingOwner& owner);

    bool contains(const float p[3]) const;

private:
    // Some triangle lies within the proximity margin of p.
    bool near_surface(const double p[3]) const;
    // Winding number along +x; false when the ray passes too near an edge.
    bool winding_number(const double p[3], int& winding) const;

    const PreparedTurbidSamplingOwner& owner_;
    bool indexed_ = false;
    double margin_ = 0.0;      // proximity margin in world units
    double edge_margin_ = 0.0; // 2D edge-function margin
    double lo_[3] = {0, 0, 0};
    double cell_[3] = {1, 1, 1};
    int res_[3] = {1, 1, 1};
    int columns_ = 1;  // columns per axis of the (y, z) grid
    double column_cell_[2] = {1, 1};
    std::vector<std::uint32_t> near_offsets_, near_triangles_;      // 3D cells
    std::vector<std::uint32_t> column_offsets_, column_triangles_;  // (y, z) columns
    std::vector<double> boxes_;                                    // six per triangle, grown by the margin
};

}  // namespace vora::backend

#pragma once

// Where a leaf reads its emission in the device tables of a turbid source
// field: the deepest cell of its owner on the leaf's path, then the first
// ancestor whose bin of the leaf normal holds leaf area, else the populated
// bin of that last cell nearest the normal. Shared by the field kernels and
// the ray programs; the host field answers the same way.

#include <cstdint>

#include "physics/turbid_field_geometry.h"
#include "physics/turbid_field_records.h"
#include "platform/portability.h"

namespace vora {

// The deepest cell of `owner` on the point's path; every owner's root
// (depth 0, path 0) matches, cell 0 is returned when the owner has none.
VORA_HD inline std::uint32_t turbid_field_deepest_cell(const DeviceTurbidFieldCell* cells, std::uint32_t cell_count,
                                                       const DeviceTurbidFieldBounds& b, std::uint32_t owner,
                                                       const float* point) {
    std::uint32_t q[3];
    for (int a = 0; a < 3; ++a) q[a] = backend::turbid_field_grid_coordinate(b.min[a], b.max[a], point[a]);
    std::uint32_t best = 0;
    std::uint32_t best_depth = 0;
    for (std::uint32_t c = 0; c < cell_count; ++c) {
        const DeviceTurbidFieldCell& cell = cells[c];
        if (cell.owner == owner && cell.depth >= best_depth && cell.depth <= backend::turbid_field_grid_levels &&
            cell.morton_path == backend::turbid_field_cell_path(q, cell.depth)) {
            best = c;
            best_depth = cell.depth;
        }
    }
    return best;
}

// The cell and orientation bin whose source a leaf of field owner `owner` at
// `point` with `normal` emits; false when no bin on its way holds leaf area.
VORA_HD inline bool turbid_observation_source_bin(const DeviceTurbidFieldCell* cells, std::uint32_t cell_count,
                                                  const DeviceTurbidFieldBounds* bounds,
                                                  const DeviceTurbidFieldBin* bins, std::uint32_t owner,
                                                  const float point[3], const float normal[3], std::uint32_t& cell,
                                                  std::uint32_t& bin) {
    constexpr std::uint32_t no_parent = 0xFFFFFFFFu;
    cell = turbid_field_deepest_cell(cells, cell_count, bounds[owner], owner, point);
    bin = backend::turbid_field_normal_bin(normal);
    while (!(bins[std::uint64_t{cell} * 32 + bin].weight > 0.0f) && cells[cell].parent != no_parent) {
        cell = cells[cell].parent;
    }
    if (bins[std::uint64_t{cell} * 32 + bin].weight > 0.0f) {
        return true;
    }
    double up[3] = {normal[0], normal[1], normal[2]};
    if (up[2] < 0.0) {
        up[0] = -up[0];
        up[1] = -up[1];
        up[2] = -up[2];
    }
    const double length = sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
    for (double& u : up) u /= length;
    bool found = false;
    double best = 0.0;
    for (std::uint32_t j = 0; j < 32; ++j) {
        if (!(bins[std::uint64_t{cell} * 32 + j].weight > 0.0f)) {
            continue;
        }
        double centre[3];
        backend::turbid_field_bin_centre_direction(j, centre);
        const double d = up[0] * centre[0] + up[1] * centre[1] + up[2] * centre[2];
        if (!found || d > best) {
            found = true;
            best = d;
            bin = j;
        }
    }
    return found;
}

}  // namespace vora

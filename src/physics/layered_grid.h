#pragma once

// The layered absorption grid of the forward photon runs, shared by the CPU
// renderer and the GPU photon programs.

#include <stdint.h>

#include "physics/grid_cells.h"
#include "physics/scene_records.h"
#include "physics/surface_hit_cells.h"
#include "platform/portability.h"

namespace vora::embree {

// Layered grid over [0, nx cell_x) x [0, ny cell_y); points below or above the
// layers fall into the bottom or top layer. In a periodic scene the grid is the
// tile and points just beside it fall into the border cells; without a tile the
// scene may reach past the grid, and a point beside it belongs to no cell.
struct ForwardGrid {
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t layers = 0;
    int32_t bands = 0;
    float cell_x = 0.0f;
    float cell_y = 0.0f;
    const float* heights = nullptr;
    bool periodic = true;

    VORA_HD static int32_t column(float coordinate, float cell, int32_t cells) {
        const float q = coordinate / cell;
        if (q >= static_cast<float>(cells)) {
            return cells - 1;
        }
        return q >= 1.0f ? static_cast<int32_t>(q) : 0;
    }

    VORA_HD int32_t layer(float z) const {
        for (int32_t k = 0; k < layers; ++k) {
            if (heights[k] <= z && z < heights[k + 1]) {
                return k;
            }
        }
        return z < heights[0] ? 0 : layers - 1;
    }

    // Whether p lies over the grid, as the flux grid decides it.
    VORA_HD bool covers(float3 p) const {
        return grid::world_to_cell(p.x, static_cast<float>(nx) * cell_x, nx) >= 0 &&
               grid::world_to_cell(p.y, static_cast<float>(ny) * cell_y, ny) >= 0;
    }

    // Index of band 0 of the cell holding p; -1 for a point beside the grid of
    // a scene without a tile.
    VORA_HD int64_t element(float3 p) const {
        if (!periodic && !covers(p)) {
            return -1;
        }
        const int64_t ix = column(p.x, cell_x, nx);
        const int64_t iy = column(p.y, cell_y, ny);
        return ((static_cast<int64_t>(layer(p.z)) * ny + iy) * nx + ix) * bands;
    }

    // element() of a surface hit's point (grid::surface_point); a surface
    // lying in a cell boundary (within its placement's rounding below it)
    // counts in the cell above it, where its own points lie.
    VORA_HD int64_t surface_element(const backend::RayHit& hit) const {
        const float3 p = grid::surface_point(hit);
        if (!periodic && !covers(p)) {
            return -1;
        }
        int32_t k = layer(p.z);
        int32_t ix = column(p.x, cell_x, nx);
        int32_t iy = column(p.y, cell_y, ny);
        const float3 n = hit.geometric_normal;
        const float rounding = hit.plane_rounding;
        if (grid::lies_across(n.z)) {
            if (k + 1 < layers && heights[k + 1] - p.z <= rounding) {
                ++k;
            }
        } else if (grid::lies_across(n.x)) {
            if (ix + 1 < nx && static_cast<float>(ix + 1) * cell_x - p.x <= rounding) {
                ++ix;
            }
        } else if (grid::lies_across(n.y)) {
            if (iy + 1 < ny && static_cast<float>(iy + 1) * cell_y - p.y <= rounding) {
                ++iy;
            }
        }
        return ((static_cast<int64_t>(k) * ny + iy) * nx + ix) * bands;
    }
};

}  // namespace vora::embree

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
        return column_of_quotient(coordinate / cell, cells);
    }

    VORA_HD static int32_t column_of_quotient(float q, int32_t cells) {
        if (q >= static_cast<float>(cells)) {
            return cells - 1;
        }
        return q >= 1.0f ? static_cast<int32_t>(q) : 0;
    }

    // The column of a coordinate within rounding of a column boundary is the
    // one above the boundary.
    VORA_HD static int32_t surface_column(float coordinate, float cell, int32_t cells, float rounding) {
        float q = coordinate / cell;
        const float boundary = floorf(q + 0.5f);
        if (fabsf(coordinate - boundary * cell) <= rounding) {
            q = boundary;
        }
        return column_of_quotient(q, cells);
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

    // element() of a surface hit's point; a surface lying in a cell boundary
    // counts in the cell above it, where its own points lie.
    VORA_HD int64_t surface_element(const backend::RayHit& hit) const {
        const float3 p = hit.position;
        if (!periodic && !covers(p)) {
            return -1;
        }
        const float rounding = grid::hit_point_rounding(hit);
        float z = p.z;
        if (grid::lies_across(hit.geometric_normal.z)) {
            for (int32_t k = 0; k <= layers; ++k) {
                if (fabsf(z - heights[k]) <= rounding) {
                    z = heights[k];
                    break;
                }
            }
        }
        const int64_t ix = grid::lies_across(hit.geometric_normal.x) ? surface_column(p.x, cell_x, nx, rounding)
                                                                      : column(p.x, cell_x, nx);
        const int64_t iy = grid::lies_across(hit.geometric_normal.y) ? surface_column(p.y, cell_y, ny, rounding)
                                                                      : column(p.y, cell_y, ny);
        return ((static_cast<int64_t>(layer(z)) * ny + iy) * nx + ix) * bands;
    }
};

}  // namespace vora::embree

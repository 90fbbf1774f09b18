#pragma once

// Cell lookup on a regular grid, exact at the cell boundaries as computed in
// float: cell c holds c*extent/cells <= coordinate < (c+1)*extent/cells.

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "platform/portability.h"

namespace vora::grid {

// The coordinate is measured from the grid's lower edge. Returns -1 outside
// the grid; coordinates within extent * 2^-20 outside belong to the edge cells.
VORA_HD inline int32_t world_to_cell(float coordinate, float extent, int32_t cells) {
    if (cells <= 0 || !(extent >= FLT_MIN) || extent > FLT_MAX) {
        return -1;
    }
    if (!(fabsf(coordinate) <= FLT_MAX)) {
        return -1;
    }
    const float tol = extent * 9.5367431640625e-7f;
    if (coordinate < -tol || coordinate > extent + tol) {
        return -1;
    }
    // Clamped without fminf and fmaxf, which the host calls out of line.
    coordinate = coordinate < 0.0f ? 0.0f : (coordinate > extent ? extent : coordinate);
    const float cell_count = static_cast<float>(cells);
    // Compared in float first: a quotient of cells may not fit an int32.
    const float quotient = coordinate / extent * cell_count;
    int32_t c = quotient >= cell_count ? cells : static_cast<int32_t>(quotient);
    if (c >= cells) {
        c = cells - 1;
        if (cells > 1 && static_cast<float>(cells - 1) * extent / cell_count > coordinate) {
            c = cells - 2;
        }
    } else if (c > 0 && static_cast<float>(c) * extent / cell_count > coordinate) {
        c = c - 1;
    } else if (c < cells - 1 && coordinate == static_cast<float>(c + 1) * extent / cell_count) {
        c = c + 1;
    }
    return c > 0 ? c : 0;
}

// The coordinate moved onto the cell boundary nearest it (placed as
// world_to_cell places it) when it lies within rounding of it.
VORA_HD inline float onto_cell_boundary(float coordinate, float extent, int32_t cells, float rounding) {
    if (cells <= 0 || !(extent >= FLT_MIN) || extent > FLT_MAX || !(fabsf(coordinate) <= FLT_MAX)) {
        return coordinate;
    }
    const float cell_count = static_cast<float>(cells);
    const float boundary = floorf(coordinate / extent * cell_count + 0.5f) * extent / cell_count;
    return fabsf(coordinate - boundary) <= rounding ? boundary : coordinate;
}

}  // namespace vora::grid

#pragma once

// Grid cells of surface hits. A hit's point, origin + t direction, misses the
// surface by the rounding of t, which grows with the path, and would put a
// surface near a cell boundary on either side of it. Along an
// axis the surface lies across (its normal along the axis), the point takes
// the surface's own coordinate from its plane instead, and one within its
// placement's rounding (RayHit::plane_rounding) below a boundary counts as on
// it, so the surface counts in the cell its own points belong to.

#include <math.h>

#include "physics/grid_cells.h"
#include "physics/scene_records.h"
#include "platform/portability.h"

namespace vora::grid {

// Whether a surface whose unit normal has this component along an axis lies
// across that axis (in a plane of constant coordinate), to 1e-3 radians.
VORA_HD inline bool lies_across(float normal_component) { return fabsf(normal_component) >= 0.9999995f; }

// The hit's point with its coordinate along an axis the surface lies across
// taken from the surface's plane: the placed vertex's own where the surface
// lies exactly across the axis.
VORA_HD inline float3 surface_point(const backend::RayHit& hit) {
    float3 q = hit.position;
    const float3 n = hit.geometric_normal;
    const float d = hit.plane_offset;
    if (lies_across(n.x)) {
        q.x = (d - n.y * q.y - n.z * q.z) / n.x;
    } else if (lies_across(n.y)) {
        q.y = (d - n.x * q.x - n.z * q.z) / n.y;
    } else if (lies_across(n.z)) {
        q.z = (d - n.x * q.x - n.y * q.y) / n.z;
    }
    return q;
}

// The hit's point as the flux cells place it, over [0, extent_x) x [0, extent_y).
VORA_HD inline float3 flux_surface_point(const backend::RayHit& hit, float extent_x, int32_t nx, float extent_y,
                                         int32_t ny) {
    float3 p = surface_point(hit);
    if (lies_across(hit.geometric_normal.x)) {
        p.x = onto_cell_boundary(p.x, extent_x, nx, hit.plane_rounding);
    } else if (lies_across(hit.geometric_normal.y)) {
        p.y = onto_cell_boundary(p.y, extent_y, ny, hit.plane_rounding);
    }
    return p;
}

}  // namespace vora::grid

#pragma once

// Grid cells of surface hits. A hit's point, origin + t direction, misses the
// surface by float rounding, which puts a surface lying in a cell boundary
// partly into the cell below it. Along an axis the surface lies across (its
// normal along the axis), a coordinate within rounding of a boundary is taken
// as on it, so the surface counts in the cell its own points belong to.

#include <float.h>
#include <math.h>

#include "physics/grid_cells.h"
#include "physics/scene_records.h"
#include "platform/portability.h"

namespace vora::grid {

// How far the hit's point may lie off the surface along any axis: a few
// roundings of the largest terms summed (the origin is within t of the point).
VORA_HD inline float hit_point_rounding(const backend::RayHit& hit) {
    const float x = fabsf(hit.position.x);
    const float y = fabsf(hit.position.y);
    const float z = fabsf(hit.position.z);
    const float largest = x > y ? (x > z ? x : z) : (y > z ? y : z);
    return 16.0f * FLT_EPSILON * (largest + fabsf(hit.t));
}

// Whether a surface whose unit normal has this component along an axis lies
// across that axis (in a plane of constant coordinate), to 1e-3 radians.
VORA_HD inline bool lies_across(float normal_component) { return fabsf(normal_component) >= 0.9999995f; }

// The hit's point as the flux cells place it, over [0, extent_x) x [0, extent_y).
VORA_HD inline float3 flux_surface_point(const backend::RayHit& hit, float extent_x, int32_t nx, float extent_y,
                                         int32_t ny) {
    float3 p = hit.position;
    const bool across_x = lies_across(hit.geometric_normal.x);
    const bool across_y = lies_across(hit.geometric_normal.y);
    if (across_x || across_y) {
        const float rounding = hit_point_rounding(hit);
        if (across_x) {
            p.x = onto_cell_boundary(p.x, extent_x, nx, rounding);
        }
        if (across_y) {
            p.y = onto_cell_boundary(p.y, extent_y, ny, rounding);
        }
    }
    return p;
}

}  // namespace vora::grid

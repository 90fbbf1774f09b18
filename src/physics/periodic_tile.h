#pragma once

// Where a ray leaves the periodic tile [0, tile_x] x [0, tile_y] through one
// of its four side faces, and where it comes back in.

#include <math.h>
#include <stdint.h>

#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

struct TileExit {
    float distance;
    int32_t axis;  // 0 an x face, 1 a y face, -1 none
};

// Faces at 1e-4 or closer never count, so a ray starting on a face leaves
// through the opposite one; a tie keeps the x face.
VORA_HD inline TileExit periodic_tile_exit_distance(float3 origin, float3 dir, float tile_x, float tile_y) {
    constexpr float none = 1e16f;
    constexpr float min_distance = 1e-4f;
    TileExit exit{none, -1};
    if (tile_x <= 0.0f || tile_y <= 0.0f) {
        return exit;
    }
    if (fabsf(dir.x) > 1e-8f) {
        const float a = -origin.x / dir.x;
        if (a > min_distance) {
            exit.distance = fminf(a, none);
            if (a < none) {
                exit.axis = 0;
            }
        }
        const float b = (tile_x - origin.x) / dir.x;
        if (b > min_distance && b < exit.distance) {
            exit = TileExit{b, 0};
        }
    }
    if (fabsf(dir.y) > 1e-8f) {
        const float c = -origin.y / dir.y;
        const float e = (tile_y - origin.y) / dir.y;
        if (c > min_distance && c < exit.distance) {
            exit = TileExit{c, 1};
        }
        if (e > min_distance && e < exit.distance) {
            exit = TileExit{e, 1};
        }
    }
    return exit;
}

// The point where a ray from o along d leaves through the face of exit, moved
// over to the opposite face.
VORA_HD inline float3 wrap_to_opposite_face(float3 o, float3 d, TileExit exit, float tile_x, float tile_y) {
    float3 p = o + exit.distance * d;
    if (exit.axis == 0) {
        p.x += d.x > 0.0f ? -tile_x : tile_x;
    } else {
        p.y += d.y > 0.0f ? -tile_y : tile_y;
    }
    return p;
}

// Whether a ray from o along d stays above z_max (or below z_min) for good, so
// that it can meet nothing of a scene lying within those heights, however many
// tiles it still crosses. The margin covers the rounding of the scene's bounds.
VORA_HD inline bool ray_leaves_height_range(float3 o, float3 d, float z_min, float z_max) {
    const float margin = 1e-4f * (1.0f + fmaxf(fabsf(z_min), fabsf(z_max)));
    return (d.z >= 0.0f && o.z > z_max + margin) || (d.z <= 0.0f && o.z < z_min - margin);
}

}  // namespace vora::embree

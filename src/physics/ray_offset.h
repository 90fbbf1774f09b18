#pragma once

// Self-intersection-safe origins for rays leaving a surface. A hit point is
// known to within a few float spacings of its largest coordinate, so the
// origin moves off the surface along the unit normal by a fixed multiple of
// that spacing (2^-20 of the largest coordinate, 8 to 16 spacings), and by a
// fixed floor of 2^-16 (the step at 16 m) nearer the origin, where the spacing
// is finer than any geometry. The step is the same in every direction, so it
// stays small beside the scene's own features wherever the scene is placed;
// with the walks' 1e-4 ray start, a path leaving a surface near the origin
// skips about 1.15e-4 along the normal.

#include <math.h>

#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

inline constexpr float surface_offset_floor = 1.0f / 65536.0f;
inline constexpr float surface_offset_scale = 1.0f / 1048576.0f;

// fmaxf (a NaN gives the other number) without its out-of-line call on the host.
VORA_HD inline float larger_number(float a, float b) { return a < b || a != a ? b : a; }

VORA_HD inline float surface_offset(const float3 p) {
    const float largest = larger_number(fabsf(p.x), larger_number(fabsf(p.y), fabsf(p.z)));
    return larger_number(surface_offset_floor, surface_offset_scale * largest);
}

// p moved off its surface to the side of the unit normal n.
VORA_HD inline float3 offset_along(const float3 p, const float3 n) { return p + surface_offset(p) * n; }

// ng is the unit geometric normal, dir the direction of the new ray: the
// origin moves to the side the new ray leaves to.
VORA_HD inline float3 offset_ray_origin(const float3 p, const float3 ng, float3 dir) {
    return offset_along(p, dot(ng, dir) >= 0.0f ? ng : -ng);
}

// The same point of a periodic world inside the tile [0, size) (size 0: v).
VORA_HD inline float within_tile(float v, float size) {
    if (!(size > 0.0f)) {
        return v;
    }
    v -= size * floorf(v / size);
    return v >= size || v < 0.0f ? 0.0f : v;
}

// Origin of a ray towards the sun (unit dir) from the hit p of a surface of
// unit geometric normal ng. Beyond 16 m of the origin the offset is a multiple
// of the float spacing, and a move along the normal would move the shadow by
// it times the tangent of the sun's angle to the normal (at 10^5 m, 9.5 cm x
// tan): there the origin lies on the ray through p itself, as far along it as
// clears the surface by the offset, at a height a float holds (a rounded
// height would move it again), taken into the periodic tile tile_x x tile_y
// (0 when the scene has none) as far along may lead past it. Rays within
// 1/64 of the surface's plane or of the level keep the offset along the
// normal.
VORA_HD inline float3 shadow_ray_origin(const float3 p, const float3 ng, float3 dir, float tile_x, float tile_y) {
    constexpr float min_slope = 1.0f / 64.0f;
    const float lift = surface_offset(p);
    const float across = fabsf(dot(ng, dir));
    if (!(lift > surface_offset_floor) || !(across >= min_slope) || !(fabsf(dir.z) >= min_slope)) {
        return offset_ray_origin(p, ng, dir);
    }
    // The height a float holds at or past the rise along dir (p.z and z differ by a few float steps, so
    // their difference is exact).
    const float rise = (lift / across) * dir.z;
    float z = p.z + rise;
    if (fabsf(z - p.z) < fabsf(rise)) {
        z = nextafterf(z, dir.z > 0.0f ? 1e38f : -1e38f);
    }
    const float along = (z - p.z) / dir.z;
    return float3{within_tile(p.x + along * dir.x, tile_x), within_tile(p.y + along * dir.y, tile_y), z};
}

}  // namespace vora::embree

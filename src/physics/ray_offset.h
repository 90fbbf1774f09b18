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

}  // namespace vora::embree

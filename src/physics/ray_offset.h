#pragma once

// Self-intersection-safe origins for rays leaving a surface: the hit point is
// pushed off the surface by a few ulps (an absolute step near the origin,
// where ulps are too small), to the side the new ray leaves to.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

VORA_HD inline float offset_coordinate(float p, float n) {
    constexpr float origin_zone = 1.0f / 32.0f;
    constexpr float float_step = 1.0f / 65536.0f;
    constexpr float int_step = 256.0f;
    if (fabsf(p) < origin_zone) {
        return p + n * float_step;
    }
    const int32_t ulps = static_cast<int32_t>(int_step * n);
    int32_t bits = 0;
    memcpy(&bits, &p, sizeof bits);
    bits += p < 0.0f ? -ulps : ulps;
    float result = 0.0f;
    memcpy(&result, &bits, sizeof result);
    return result;
}

// ng is the geometric normal, dir the direction of the new ray.
VORA_HD inline float3 offset_ray_origin(const float3 p, const float3 ng, float3 dir) {
    const float3 n = dot(ng, dir) >= 0.0f ? ng : -ng;
    return float3{offset_coordinate(p.x, n.x), offset_coordinate(p.y, n.y), offset_coordinate(p.z, n.z)};
}

}  // namespace vora::embree

#pragma once

// Cosine-weighted directions on the upper hemisphere (local z up), density
// cos(theta) / pi.

#include <math.h>

#include "physics/scene_records.h"
#include "platform/portability.h"

namespace vora::embree {

inline constexpr float two_pi_f = 6.2831855f;
inline constexpr float pi_f = 3.1415927f;
inline constexpr float half_pi_f = 1.5707964f;
inline constexpr float inv_pi_f = 0.31830987f;

// u1 is the squared radius of the point on the unit disk, u2 its azimuth / 2 pi.
VORA_HD inline float3 sample_cosine_hemisphere(float u1, float u2) {
    const float r = sqrtf(u1);
    const float phi = two_pi_f * u2;
    const float x = r * cosf(phi);
    const float y = r * sinf(phi);
    const float z2 = 1.0f - x * x - y * y;
    return float3{x, y, sqrtf(z2 > 0.0f ? z2 : 0.0f)};  // fmaxf without its out-of-line call on the host
}

}  // namespace vora::embree

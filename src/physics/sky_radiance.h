#pragma once

// The two parametric skies, read from the scene's spectral parameter array.
// dir is the viewing direction towards the sky, z up.

#include <math.h>
#include <stdint.h>

#include "physics/hemisphere_sampling.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

// Ten coefficients per band at offset + 10 * band: p0, p1 horizon brightening,
// p2, p3 exponential circumsolar peak, p4 cos^2 term, p5, p6 Gaussian peak in
// the sun angle, p7 sqrt(cos) zenith term, p8 constant, p9 zenith radiance.
// The shape is normalised by its value straight up, so the zenith sees p9.
VORA_HD inline float hw_sky_radiance(const float* params, int32_t offset, float3 dir, int32_t band, float3 sun) {
    const float* p = params + offset + 10 * band;
    if (p[9] <= 0.0f) {
        return 0.0f;
    }
    const float c = fmaxf(0.001f, dir.z);
    const float cos_g = fminf(fmaxf(dot(dir, sun), -1.0f), 1.0f);
    const float g = acosf(cos_g);
    const float shape = (1.0f + p[0] * expf(p[1] / c)) *
                        (1.0f + p[2] * expf(p[3] * g) + p[4] * cos_g * cos_g + p[5] * expf(p[6] * g * g) +
                         p[7] * sqrtf(c) + p[8]);
    const float ts = acosf(fminf(fmaxf(sun.z, 0.0f), 1.0f));
    const float cos_ts = cosf(ts);
    const float zenith = (1.0f + p[0] * expf(p[1])) *
                         (1.0f + p[2] * expf(p[3] * ts) + p[4] * cos_ts * cos_ts + p[5] * expf(p[6] * ts * ts) +
                          p[7] + p[8]);
    const float radiance = p[9] * shape / fmaxf(0.001f, zenith);
    return radiance < 0.0f ? 0.0f : radiance;
}

// Table of 16 zenith rows (6 degree steps, row 15 the horizon) by 32 azimuth
// columns (11.25 degree steps from -y towards +x) per band at offset + 512 * band,
// interpolated bilinearly; the azimuth wraps. Zero below the horizon.
VORA_HD inline double directional_sky_radiance(const float* params, int32_t offset, float3 dir, int32_t band) {
    if (offset < 0 || !(dir.z > 0.0f)) {
        return 0.0;
    }
    const float v = acosf(fminf(fmaxf(dir.z, 0.0f), 1.0f)) * 0.63661975f * 15.0f;
    int32_t i = static_cast<int32_t>(v);
    float f = v;
    if (i > 14) {
        i = 14;
        f = v - 14.0f;
    } else if (i > 0) {
        f = v - static_cast<float>(i);
    } else {
        i = 0;
    }
    float a = atan2f(dir.x, -dir.y);
    if (a < 0.0f) {
        a += two_pi_f;
    }
    a *= 5.092958f;
    const float j0 = floorf(a);
    const float fa = a - j0;
    const int32_t j = static_cast<int32_t>(j0) % 32;
    const int32_t j1 = (j + 1) % 32;

    const float* t = params + offset + 512 * band;
    const float* row = t + 32 * i;
    const float* next_row = row + 32;
    const float lo = row[j] + (row[j1] - row[j]) * fa;
    const float hi = next_row[j] + (next_row[j1] - next_row[j]) * fa;
    const float radiance = lo + (hi - lo) * f;
    return radiance < 0.0f ? 0.0 : static_cast<double>(radiance);
}

}  // namespace vora::embree

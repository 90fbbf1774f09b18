#pragma once

// Rough bare-soil emission (H-Q-N model) and backscatter (Oh et al. 1992).

#include <cmath>

#include "microwave/complex_number.h"
#include "microwave/fresnel_reflectivity.h"
#include "platform/portability.h"

namespace vora::microwave {

struct SoilEmission {
    float tb_h;  // K
    float tb_v;  // K
    float r_h;
    float r_v;
};

struct SoilBackscatter {
    float hh, hv, vh, vv;  // linear sigma0
};

namespace detail {

// Clamp to [0, 1] that lets NaN through.
VORA_HD inline float clamp_unit(float value) {
    return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

}  // namespace detail

// mu: incidence cosine (callers floor it at 0.001); temperature: the
// effective soil temperature in K.
VORA_HD inline SoilEmission rough_soil_emission(float mu, ComplexF eps, float temperature, float roughness,
                                                float exponent_v, float exponent_h, float mixing) {
    const Reflectivity smooth = fresnel_reflectivity(mu, eps);
    const float mr = fmaxf(mu, 0.01f);
    const float attenuation_h = expf(-roughness * powf(mr, exponent_h));
    const float attenuation_v = expf(-roughness * powf(mr, exponent_v));
    const float r_h = detail::clamp_unit((smooth.h * (1.0f - mixing) + smooth.v * mixing) * attenuation_h);
    const float r_v = detail::clamp_unit((smooth.v * (1.0f - mixing) + smooth.h * mixing) * attenuation_v);
    return {(1.0f - r_h) * temperature, (1.0f - r_v) * temperature, r_h, r_v};
}

// mu: incidence cosine (floored at 0.001 by callers); frequency in Hz; rms
// height in m.
VORA_HD inline SoilBackscatter soil_backscatter(float mu, ComplexF eps, float frequency, float rms_height) {
    const float pi = 3.1415927f;
    const float theta = acosf(mu);
    const Reflectivity fresnel = fresnel_reflectivity(mu, eps);
    const Reflectivity nadir = fresnel_reflectivity(1.0f, eps);
    const float gamma0 = fmaxf(0.5f * (nadir.h + nadir.v), 0.001f);

    const float k = 6.2831855f * frequency / 2.998e8f;
    const float ks = fmaxf(fminf(k * rms_height, 6.0f), 0.1f);
    const float decay = expf(-ks);

    // Co-polarised ratio sqrt(p), bounded to [0.05, 0.99] as the model is fitted.
    const float sqrt_p = fmaxf(fminf(1.0f - powf(2.0f * theta / pi, 1.0f / (3.0f * gamma0)) * decay, 0.99f), 0.05f);
    const float p = sqrt_p * sqrt_p;
    const float q = fmaxf(fminf(0.23f * sqrtf(gamma0) * (1.0f - decay), 0.5f), 0.0f);

    const float mu2 = mu * mu;
    const float vv_raw = mu2 * mu2 * 0.7f * (1.0f - expf(-0.65f * powf(ks, 1.8f))) / sqrt_p * (fresnel.h + fresnel.v);
    const float vv = vv_raw < 0.0f ? 0.0f : vv_raw;
    return {p * vv, q * vv, q * vv, vv};
}

}  // namespace vora::microwave

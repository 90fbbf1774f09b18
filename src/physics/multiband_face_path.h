#pragma once

// The path of one multiband energy-balance face sample, shared by the CPU
// renderer and the GPU ray program: from the face it follows the sampled
// direction through Lambertian reflections and transmissions, adding the sky
// where it escapes and the unshadowed sun reflected or transmitted at every
// hit, per band.
//
// Scene supplies trace_ray(origin, direction, t_min, t_max) -> backend::RayHit
// (with position), trace_shadow(origin, direction, t_max) -> bool,
// normal(hit) -> float3, the geometric normal of the hit primitive, and
// n_primitives(); Sky supplies operator()(direction, band) -> float.

#include <math.h>
#include <stdint.h>

#include "physics/cosine_direction.h"
#include "physics/ray_offset.h"
#include "physics/rng.h"
#include "physics/scene_records.h"
#include "physics/sky_radiance.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

inline constexpr int32_t max_energy_balance_bands = 64;

enum class SurfaceOptics : uint8_t { none, albedo, split };

// Per-band per-primitive optics, band-major; split uses the three split
// arrays, albedo only `albedos`.
struct MultibandOptics {
    SurfaceOptics kind = SurfaceOptics::none;
    const float* albedos = nullptr;
    const float* reflectance = nullptr;
    const float* back_reflectance = nullptr;
    const float* transmittance = nullptr;
};

struct MultibandPathCall {
    int32_t n_bands;
    int32_t max_depth;
    const float* sun;  // null: no sun
    float3 sun_direction;
    MultibandOptics optics;
};

namespace multiband_path_detail {

constexpr float ray_t_min = 1e-4f;
constexpr float ray_t_max = 1e30f;
constexpr float negligible = 1e-8f;
constexpr float negligible_throughput = 1e-6f;

VORA_HD inline float smaller(float a, float b) { return b < a ? b : a; }
VORA_HD inline float larger(float a, float b) { return a < b ? b : a; }
VORA_HD inline float clamp_unit(float v) { return v < 0.0f ? 0.0f : (1.0f < v ? 1.0f : v); }

}  // namespace multiband_path_detail

inline constexpr float multiband_ray_t_max = multiband_path_detail::ray_t_max;

// The sky a call brings: its directional table [band][16][32] when given,
// else its value per band.
VORA_HD inline float call_sky_radiance(const float* directional, const float* diffuse, float3 direction,
                                       int32_t band) {
    if (directional != nullptr) {
        return static_cast<float>(directional_sky_radiance(directional, 512 * band, direction, 0));
    }
    return diffuse[band];
}

// Radiance per band arriving at origin from direction, into out[n_bands].
template <typename Scene, typename Sky>
VORA_HD void trace_multiband_path(const Scene& scene, const Sky& sky, const MultibandPathCall& call, float3 origin,
                                  float3 direction, RNG& rng, float* out) {
    using namespace multiband_path_detail;
    const int32_t n_bands = call.n_bands;
    float throughput[max_energy_balance_bands];
    float rho[max_energy_balance_bands];
    float tau[max_energy_balance_bands];
    for (int32_t b = 0; b < n_bands; ++b) {
        out[b] = 0.0f;
        throughput[b] = 1.0f;
    }
    if (call.max_depth < 0) {
        return;
    }
    const auto n_prim = static_cast<uint64_t>(scene.n_primitives());
    for (int32_t depth = 0;;) {
        const backend::RayHit hit = scene.trace_ray(origin, direction, ray_t_min, ray_t_max);
        if (!hit.hit) {
            for (int32_t b = 0; b < n_bands; ++b) {
                out[b] += sky(direction, b) * throughput[b];
            }
            return;
        }
        const int32_t g = hit.global_primitive_id;
        if (depth == call.max_depth || g < 0 || g >= scene.n_primitives()) {
            return;
        }
        const float3 n_g = scene.normal(hit);
        const float c_in = -dot(direction, n_g);
        const bool back_face = c_in < 0.0f;
        float3 m = back_face ? -n_g : n_g;

        bool visible = false;
        float c_s = 0.0f;
        if (call.sun != nullptr) {
            c_s = dot(call.sun_direction, m);
            if (fabsf(c_s) > 0.0f) {
                visible = !scene.trace_shadow(offset_ray_origin(hit.position, n_g, call.sun_direction),
                                              call.sun_direction, ray_t_max);
            }
        }
        const MultibandOptics& optics = call.optics;
        float rho_max = 0.0f;
        float tau_max = 0.0f;
        for (int32_t b = 0; b < n_bands; ++b) {
            const uint64_t i = static_cast<uint64_t>(b) * n_prim + static_cast<uint64_t>(g);
            float r = 0.0f;
            float t = 0.0f;
            if (optics.kind == SurfaceOptics::split) {
                r = clamp_unit(back_face ? optics.back_reflectance[i] : optics.reflectance[i]);
                t = smaller(1.0f - r, larger(optics.transmittance[i], 0.0f));
            } else if (optics.kind == SurfaceOptics::albedo) {
                r = clamp_unit(optics.albedos[i]);
                t = smaller(1.0f - r, 0.0f);
            }
            rho[b] = r;
            tau[b] = t;
            rho_max = larger(rho_max, r);
            tau_max = larger(tau_max, t);
            if (visible) {
                const float f = c_s >= 0.0f ? r : t;
                out[b] += f * throughput[b] * inv_pi_f * call.sun[b] * fabsf(c_s);
            }
        }
        if (rho_max + tau_max <= negligible) {
            return;
        }
        const float p_reflect = rho_max / (rho_max + tau_max);
        bool reflect = true;
        if (tau_max <= negligible) {
            reflect = true;
        } else if (rho_max <= negligible) {
            reflect = false;
        } else {
            reflect = rng.uniform() < p_reflect;
        }
        if (reflect) {
            if (p_reflect <= negligible) {
                return;
            }
            for (int32_t b = 0; b < n_bands; ++b) {
                throughput[b] = rho[b] / p_reflect * throughput[b];
            }
        } else {
            const float p_transmit = 1.0f - p_reflect;
            if (p_transmit <= negligible) {
                return;
            }
            for (int32_t b = 0; b < n_bands; ++b) {
                throughput[b] = tau[b] / p_transmit * throughput[b];
            }
            m = -m;
        }
        float largest = 0.0f;
        for (int32_t b = 0; b < n_bands; ++b) {
            largest = larger(largest, throughput[b]);
        }
        if (largest <= negligible_throughput) {
            return;
        }
        direction = sample_cosine_direction(m, rng);
        origin = offset_along(hit.position, m);
        ++depth;
        if (depth > call.max_depth) {
            return;
        }
    }
}

// The cosine of the sun on a face with normal n seen from origin, 0 when the
// sun is below the face or shadowed.
template <typename Scene>
VORA_HD float unshadowed_sun_cosine(const Scene& scene, float3 n, float3 origin, float3 sun_direction) {
    const float c = dot(n, sun_direction);
    if (!(c > 0.0f) || scene.trace_shadow(origin, sun_direction, multiband_path_detail::ray_t_max)) {
        return 0.0f;
    }
    return c;
}

}  // namespace vora::embree

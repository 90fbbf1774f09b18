#pragma once

// The steps of a backward path that do not depend on how rays are traced:
// the sky seen where a path escapes, the sun light a surface scatters, the
// temperature a surface emits at, and the choice of the next direction with
// Russian roulette. The CPU renderer and the OptiX backward program run them.

#include <math.h>
#include <stdint.h>

#include "physics/bsdf.h"
#include "physics/rng.h"
#include "physics/scene_records.h"
#include "physics/sky_radiance.h"
#include "physics/surface_sampling.h"
#include "platform/portability.h"

namespace vora::embree {

// Spectral offsets of the selected skies (-1: not selected).
struct SkySelection {
    int32_t directional;
    int32_t hw;
    int32_t uniform;
    float3 hw_sun;
};

// Radiance of band b seen along d: the directional sky before the parametric
// one before the uniform one; false when no sky is selected.
VORA_HD inline bool sky_radiance(const float* params, const SkySelection& sky, float3 d, int32_t b, double& value) {
    if (sky.directional >= 0) {
        value = directional_sky_radiance(params, sky.directional, d, b);
    } else if (sky.hw >= 0) {
        value = hw_sky_radiance(params, sky.hw, d, b, sky.hw_sun);
    } else if (sky.uniform >= 0) {
        value = params[sky.uniform + b];
    } else {
        return false;
    }
    return true;
}

// Sun light of band b that a surface scatters towards wo, for a path of that
// throughput, attenuated by transmittance.
VORA_HD inline double scattered_sun_light(const MaterialData& material, const float* params, int32_t bands,
                                          int32_t b, bool back_face, float3 wo, float3 wi_sun, double throughput,
                                          float irradiance, double transmittance) {
    const float f = evaluate_bsdf(material.type, material.param_offset, b, wo, wi_sun, params, bands, back_face,
                                  false);
    return static_cast<double>(f) * throughput * static_cast<double>(irradiance) * fabs(static_cast<double>(wi_sun.z)) *
           transmittance;
}

// The temperature a surface emits at: its primitive's override when there is
// one, else the material's sunlit or shaded temperature (scalars 3 and 4,
// asking sun_occluded() which applies), else its one temperature (scalar 2).
template <typename SunOccluded>
VORA_HD inline float surface_temperature(const float* primitive_temperatures, int32_t primitive,
                                         const float* scalars, SunOccluded&& sun_occluded) {
    if (primitive >= 0 && primitive_temperatures != nullptr) {
        return primitive_temperatures[primitive];
    }
    if (scalars[3] > 0.0f && scalars[4] > 0.0f) {
        return sun_occluded() ? scalars[4] : scalars[3];
    }
    return scalars[2];
}

// The emissivity of a surface hit in thermal mode: its primitive's override
// when the scene has one (null otherwise), else its material's parameter 0.
VORA_HD inline ThermalEmissivity surface_emissivity(bool thermal, const float* primitive_emissivities,
                                                    int32_t primitive) {
    ThermalEmissivity e;
    e.thermal = thermal;
    if (thermal && primitive >= 0 && primitive_emissivities != nullptr) {
        e.overridden = true;
        e.value = primitive_emissivities[primitive];
    }
    return e;
}

// Samples the next direction wi (local frame) at a surface seen from wo,
// updates the path throughput of every band and plays Russian roulette from
// rr_depth bounces on; false when the path ends here.
VORA_HD inline bool scatter_throughput(const MaterialData& material, const float* params, int32_t bands,
                                       bool back_face, const ThermalEmissivity& thermal, float3 wo, int32_t bounces,
                                       int32_t rr_depth, RNG& rng, double* throughput, float3& wi) {
    constexpr double min_throughput = static_cast<double>(1e-6f);
    const float u2 = rng.uniform();
    const float u1 = rng.uniform();
    const float u0 = rng.uniform();
    float pdf = 0.0f;
    wi = float3{0.0f, 0.0f, 0.0f};
    if (thermal.thermal) {
        sample_thermal_bsdf(material, params, bands, thermal, float3{u0, u1, u2}, wi, pdf);
    } else {
        sample_surface_bsdf(material, params, bands, back_face, float3{u0, u1, u2}, wi, pdf);
    }
    if (pdf < 1e-8f || wi.z == 0.0f) {
        return false;
    }
    const double cosine = fabs(static_cast<double>(wi.z));
    double largest = 0.0;
    RpvShapeMemo memo;
    for (int32_t b = 0; b < bands; ++b) {
        const float f = evaluate_mode_bsdf(material, b, wo, wi, params, bands, back_face, thermal, memo);
        double& t = throughput[b];
        t = t * static_cast<double>(f) * cosine / static_cast<double>(pdf);
        largest = t > largest ? t : largest;  // fmax without its library call; a NaN t leaves it too
    }
    if (largest <= min_throughput) {
        return false;
    }
    if (bounces >= rr_depth) {
        const float largest_f = static_cast<float>(largest);
        const float q = largest_f < 0.95f ? largest_f : 0.95f;
        if (rng.uniform() >= q) {
            return false;
        }
        const double scale = 1.0 / static_cast<double>(q);
        for (int32_t b = 0; b < bands; ++b) {
            throughput[b] *= scale;
        }
    }
    return true;
}

}  // namespace vora::embree

#pragma once

// The surface material models: Lambertian (0), Rahman-Pinty-Verstraete (1)
// and the thin leaf (13, Lambertian reflection on both faces plus Lambertian
// transmission). Directions are in the shading frame, unit length; wo points
// back along the incoming ray, so wo.z > 0 on the side the ray came from.
// Every other material code is black and samples the normal with density 1.

#include <math.h>
#include <stdint.h>

#include "physics/hemisphere_sampling.h"
#include "physics/scene_records.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

// Bidirectional reflectance factor of the RPV model: Minnaert term (mu_o mu_i)^(k-1)
// times Henyey-Greenstein phase times the hot-spot factor.
VORA_HD inline float rpv_reflectance_factor(float rho0, float k, float theta, float rho_c, float3 wo, float3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    const float minnaert = powf(mu_o, k - 1.0f) * powf(mu_i, k - 1.0f);

    const float cos_phase = dot(wo, wi);
    const float o = 1.0f + theta * theta + 2.0f * theta * cos_phase;
    const float phase = (1.0f - theta * theta) / (o * sqrtf(fmaxf(o, 1e-6f)));

    const float sin_o = sqrtf(fmaxf(1.0f - mu_o * mu_o, 0.0f));
    const float sin_i = sqrtf(fmaxf(1.0f - mu_i * mu_i, 0.0f));
    const float tan_o = fabsf(mu_o) < 1e-6f ? 0.0f : sin_o / mu_o;
    const float tan_i = fabsf(mu_i) < 1e-6f ? 0.0f : sin_i / mu_i;
    float cos_phi = 0.0f;
    if (sin_o > 1e-6f && sin_i > 1e-6f) {
        cos_phi = (wo.x / sin_o) * (wi.x / sin_i) + (wo.y / sin_o) * (wi.y / sin_i);
        cos_phi = fminf(fmaxf(cos_phi, -1.0f), 1.0f);
    }
    const float g = sqrtf(fmaxf(tan_o * tan_o + tan_i * tan_i - 2.0f * tan_o * tan_i * cos_phi, 0.0f));
    const float hot_spot = 1.0f + (1.0f - rho_c) / (1.0f + g);
    return fmaxf(0.0f, rho0 * minnaert * phase * hot_spot);
}

// Value of one band. params holds parameter j of band b at
// param_offset + j * bands + b. In thermal mode a diffuse material's stored
// value is its emissivity, so it reflects one minus it.
VORA_HD inline float evaluate_bsdf(MaterialType type, int32_t param_offset, int32_t band, float3 wo, float3 wi,
                                   const float* params, int32_t bands, bool back_face, bool thermal) {
    const int32_t i = param_offset + band;
    switch (type) {
    case MaterialType::Diffuse: {
        const float rho = thermal ? 1.0f - params[i] : params[i];
        if (wo.z <= 0.0f || wi.z <= 0.0f) {
            return 0.0f;
        }
        return rho * inv_pi_f;
    }
    case MaterialType::DiffuseTransmitting:
        if (wo.z <= 0.0f) {
            return 0.0f;
        }
        if (wi.z > 0.0f) {
            return (back_face ? params[i + bands] : params[i]) / pi_f;
        }
        return params[i + 2 * bands] / pi_f;
    case MaterialType::RPV:
        if (wo.z <= 0.0f || wi.z <= 0.0f) {
            return 0.0f;
        }
        // A reflectance factor is pi times the BRDF; without the 1/pi an RPV
        // surface would reflect more light than it receives.
        return rpv_reflectance_factor(params[i], params[i + bands], params[i + 2 * bands], params[i + 3 * bands],
                                      wo, wi) *
               inv_pi_f;
    default:
        return 0.0f;
    }
}

// Thin leaf: reflects with probability rho / (rho + tau), else transmits to
// the mirrored cosine direction below the surface.
VORA_HD inline void sample_diffuse_transmitting(float rho, float tau, float3 u, float3& wi, float& pdf) {
    if (rho + tau < 1e-8f) {
        wi = float3{0.0f, 0.0f, 1.0f};
        pdf = 1.0f;
        return;
    }
    const float p_reflect = rho / (rho + tau);
    wi = sample_cosine_hemisphere(u.y, u.z);
    pdf = fmaxf(wi.z, 0.0f) / pi_f;
    if (u.x >= p_reflect) {
        wi.z = -wi.z;
        pdf *= 1.0f - p_reflect;
    } else {
        pdf *= p_reflect;
    }
}

// Draws wi and its density from three uniforms u. A thin leaf chooses its
// lobe by the band-averaged reflectance and transmittance in scalar_params.
VORA_HD inline void sample_bsdf(const MaterialData& material, float3 u, float3& wi, float& pdf) {
    switch (material.type) {
    case MaterialType::Diffuse:
    case MaterialType::RPV:
        wi = sample_cosine_hemisphere(u.x, u.y);
        pdf = fmaxf(wi.z, 0.0f) * inv_pi_f;
        return;
    case MaterialType::DiffuseTransmitting:
        sample_diffuse_transmitting(material.scalar_params[0], material.scalar_params[1], u, wi, pdf);
        return;
    default:
        wi = float3{0.0f, 0.0f, 1.0f};
        pdf = 1.0f;
        return;
    }
}

// As sample_bsdf, but a thin leaf averages its reflectance (of the face that
// was hit) and transmittance over the bands of the spectral array.
VORA_HD inline void sample_bsdf_band_averaged(const MaterialData& material, const float* params, int32_t bands,
                                              bool back_face, float3 u, float3& wi, float& pdf) {
    if (material.type != MaterialType::DiffuseTransmitting || bands < 1) {
        sample_bsdf(material, u, wi, pdf);
        return;
    }
    const float* reflectance = params + material.param_offset + (back_face ? bands : 0);
    const float* transmittance = params + material.param_offset + 2 * bands;
    float rho = 0.0f;
    float tau = 0.0f;
    for (int32_t b = 0; b < bands; ++b) {
        rho += reflectance[b];
        tau += transmittance[b];
    }
    const float inv_bands = 1.0f / static_cast<float>(bands);
    sample_diffuse_transmitting(rho * inv_bands, tau * inv_bands, u, wi, pdf);
}

}  // namespace vora::embree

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

// Henyey-Greenstein phase of the RPV model for cos_phase = dot(wo, wi).
VORA_HD inline float rpv_phase(float theta, float cos_phase) {
    const float o = 1.0f + theta * theta + 2.0f * theta * cos_phase;
    return (1.0f - theta * theta) / (o * sqrtf(fmaxf(o, 1e-6f)));
}

// Tangent of a zenith angle from its cosine and sine; 0 on the horizon.
VORA_HD inline float rpv_tangent(float mu, float sine) { return fabsf(mu) < 1e-6f ? 0.0f : sine / mu; }

// Hot-spot factor of the RPV model from the two zenith tangents and the
// cosine of the relative azimuth (1 in backscatter).
VORA_HD inline float rpv_hot_spot(float rho_c, float tan_o, float tan_i, float cos_phi) {
    const float g = sqrtf(fmaxf(tan_o * tan_o + tan_i * tan_i - 2.0f * tan_o * tan_i * cos_phi, 0.0f));
    return 1.0f + (1.0f - rho_c) / (1.0f + g);
}

// Bidirectional reflectance factor of the RPV model: Minnaert term (mu_o mu_i)^(k-1)
// times Henyey-Greenstein phase times the hot-spot factor.
VORA_HD inline float rpv_reflectance_factor(float rho0, float k, float theta, float rho_c, float3 wo, float3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    const float minnaert = powf(mu_o, k - 1.0f) * powf(mu_i, k - 1.0f);
    const float phase = rpv_phase(theta, dot(wo, wi));

    const float sin_o = sqrtf(fmaxf(1.0f - mu_o * mu_o, 0.0f));
    const float sin_i = sqrtf(fmaxf(1.0f - mu_i * mu_i, 0.0f));
    float cos_phi = 0.0f;
    if (sin_o > 1e-6f && sin_i > 1e-6f) {
        cos_phi = (wo.x / sin_o) * (wi.x / sin_i) + (wo.y / sin_o) * (wi.y / sin_i);
        cos_phi = fminf(fmaxf(cos_phi, -1.0f), 1.0f);
    }
    const float hot_spot = rpv_hot_spot(rho_c, rpv_tangent(mu_o, sin_o), rpv_tangent(mu_i, sin_i), cos_phi);
    return fmaxf(0.0f, rho0 * minnaert * phase * hot_spot);
}

// Gauss-Legendre rules of the RPV albedo quadrature: the positive abscissae t
// and weights w on [-1, 1] in mu_i (half points each side), and in the
// relative azimuth the weights with sin(pi t / 2).
struct RpvFineRule {
    static constexpr int32_t mu_half = 6;
    static constexpr int32_t azimuth_half = 6;
    VORA_HD static float abscissa(int32_t i) {
        const float t[6] = {1.252334085e-01f, 3.678314990e-01f, 5.873179543e-01f,
                            7.699026742e-01f, 9.041172564e-01f, 9.815606342e-01f};
        return t[i];
    }
    VORA_HD static float weight(int32_t i) {
        const float w[6] = {2.491470458e-01f, 2.334925365e-01f, 2.031674267e-01f,
                            1.600783285e-01f, 1.069393260e-01f, 4.717533639e-02f};
        return w[i];
    }
    VORA_HD static float azimuth_weight(int32_t i) { return weight(i); }
    VORA_HD static float azimuth_sine(int32_t i) {
        const float s[6] = {1.954499013e-01f, 5.461726500e-01f, 7.971480303e-01f,
                            9.353899810e-01f, 9.886793974e-01f, 9.995805585e-01f};
        return s[i];
    }
};

struct RpvCoarseRule {
    static constexpr int32_t mu_half = 4;
    static constexpr int32_t azimuth_half = 3;
    VORA_HD static float abscissa(int32_t i) {
        const float t[4] = {1.834346425e-01f, 5.255324099e-01f, 7.966664774e-01f, 9.602898565e-01f};
        return t[i];
    }
    VORA_HD static float weight(int32_t i) {
        const float w[4] = {3.626837834e-01f, 3.137066459e-01f, 2.223810345e-01f, 1.012285363e-01f};
        return w[i];
    }
    VORA_HD static float azimuth_weight(int32_t i) {
        const float w[3] = {4.679139346e-01f, 3.607615730e-01f, 1.713244924e-01f};
        return w[i];
    }
    VORA_HD static float azimuth_sine(int32_t i) {
        const float s[3] = {3.661070241e-01f, 8.617074992e-01f, 9.943791469e-01f};
        return s[i];
    }
};

// The albedo quadrature of Rule: mu_i on [0, mu_o] and on [mu_o, 1] (an empty
// half skipped), each mapped by u^2 (3 - 2u) so that the horizon, the hot-spot
// cusp at mu_o and the pole fall on smoothed ends; the relative azimuth on
// [0, pi], the model being symmetric about backscatter.
template <typename Rule>
VORA_HD inline float rpv_albedo_quadrature(float rho0, float k, float theta, float rho_c, float mu_o) {
    if (!(mu_o > 0.0f)) {
        return 0.0f;
    }
    constexpr int32_t n = Rule::mu_half;
    constexpr int32_t a = Rule::azimuth_half;
    mu_o = fminf(mu_o, 1.0f);
    const float sin_o = sqrtf(fmaxf(1.0f - mu_o * mu_o, 0.0f));
    const float tan_o = rpv_tangent(mu_o, sin_o);
    float sum = 0.0f;
    for (int32_t segment = 0; segment < 2; ++segment) {
        const float start = segment == 0 ? 0.0f : mu_o;
        const float length = segment == 0 ? mu_o : 1.0f - mu_o;
        if (!(length > 0.0f)) {
            continue;
        }
        for (int32_t j = 0; j < 2 * n; ++j) {
            // Node u = (1 -+ t) / 2 on [0, 1], weight w / 2.
            const float t = j < n ? -Rule::abscissa(n - 1 - j) : Rule::abscissa(j - n);
            const float w = 0.5f * (j < n ? Rule::weight(n - 1 - j) : Rule::weight(j - n));
            const float u = 0.5f * (1.0f + t);
            const float mu_i = start + length * u * u * (3.0f - 2.0f * u);
            const float d_mu = length * 6.0f * u * (1.0f - u) * w;
            if (!(mu_i > 0.0f)) {
                continue;
            }
            const float sin_i = sqrtf(fmaxf(1.0f - mu_i * mu_i, 0.0f));
            const float tan_i = rpv_tangent(mu_i, sin_i);
            float azimuths = 0.0f;
            for (int32_t m = 0; m < 2 * a; ++m) {
                // Relative azimuth pi (1 + t) / 2, whose cosine is -sin(pi t / 2).
                const float cos_phi = m < a ? Rule::azimuth_sine(a - 1 - m) : -Rule::azimuth_sine(m - a);
                const float phase = rpv_phase(theta, mu_o * mu_i + sin_o * sin_i * cos_phi);
                const float value = rho0 * phase * rpv_hot_spot(rho_c, tan_o, tan_i, cos_phi);
                azimuths += (m < a ? Rule::azimuth_weight(a - 1 - m) : Rule::azimuth_weight(m - a)) *
                            fmaxf(value, 0.0f);
            }
            // The Minnaert term of mu_i times the cosine mu_i.
            sum += d_mu * powf(mu_i, k) * azimuths;
        }
    }
    // Over [0, pi] the azimuth weights sum to 2, so the 1 / pi of the full circle cancels.
    return powf(mu_o, k - 1.0f) * sum;
}

// Directional-hemispherical albedo of the RPV surface for light arriving at
// the cosine mu_o: the integral of its BSDF value (the reflectance factor over
// pi) times mu_i over the hemisphere, which is the mean weight that cosine
// sampling gives a reflected photon. 0 for mu_o <= 0, where the BSDF is 0.
// 12 points in mu_i on each half and 12 in the azimuth.
VORA_HD inline float rpv_albedo(float rho0, float k, float theta, float rho_c, float mu_o) {
    return rpv_albedo_quadrature<RpvFineRule>(rho0, k, theta, rho_c, mu_o);
}

// rpv_albedo() for rho0 = 1 by a coarser rule, for the thermal scale taken at
// every bounce: 8 points in mu_i on each half (none on an empty one) and 6 in
// the azimuth. Within 6e-4 of rpv_albedo() for k in [0.5, 1.5], Theta in
// [-0.5, 0.4], rho_c in [0, 1.5] and view zeniths up to 89 degrees.
VORA_HD inline float rpv_shape_albedo(float k, float theta, float rho_c, float mu_o) {
    return rpv_albedo_quadrature<RpvCoarseRule>(1.0f, k, theta, rho_c, mu_o);
}

// The last rpv_shape_albedo() of a loop over the bands at one hit, reused
// while mu_o, k, Theta and rho_c stay the same.
struct RpvShapeMemo {
    float mu_o = -1.0f;
    float k = 0.0f;
    float theta = 0.0f;
    float rho_c = 0.0f;
    float value = 0.0f;
};

VORA_HD inline float rpv_shape_albedo(float k, float theta, float rho_c, float mu_o, RpvShapeMemo& memo) {
    if (!(memo.mu_o == mu_o && memo.k == k && memo.theta == theta && memo.rho_c == rho_c)) {
        memo.mu_o = mu_o;
        memo.k = k;
        memo.theta = theta;
        memo.rho_c = rho_c;
        memo.value = rpv_shape_albedo(k, theta, rho_c, mu_o);
    }
    return memo.value;
}

// v clamped to [0, 1]; 0 for NaN.
VORA_HD inline float unit_interval(float v) { return !(v > 0.0f) ? 0.0f : (v < 1.0f ? v : 1.0f); }

// Transmittance of a thin leaf of emissivity eps in thermal mode: its
// parameter 2 clamped to [0, 1 - eps]; it reflects 1 - eps - tau on each face.
VORA_HD inline float thermal_leaf_transmittance(float tau, float eps) {
    const float most = 1.0f - eps;
    return !(tau > 0.0f) ? 0.0f : (tau < most ? tau : most);
}

// Value of one band in thermal mode for a surface of emissivity eps (in
// [0, 1]). Every surface reflects and transmits what it does not emit, seen
// from either side, so an enclosure at one temperature is uniformly bright
// (Kirchhoff): the diffuse surface reflects 1 - eps; the thin leaf transmits
// thermal_leaf_transmittance() and reflects the rest on both faces; the RPV
// surface keeps the angular shape of its k, Theta and rho_c, scaled to the
// albedo 1 - eps for the direction it is seen from; every other code
// reflects 1 - eps as a diffuse surface.
VORA_HD inline float evaluate_thermal_bsdf(MaterialType type, int32_t param_offset, int32_t band, float3 wo, float3 wi,
                                           const float* params, int32_t bands, float eps, RpvShapeMemo& memo) {
    const int32_t i = param_offset + band;
    const float albedo = 1.0f - eps;
    switch (type) {
    case MaterialType::DiffuseTransmitting: {
        if (wo.z <= 0.0f) {
            return 0.0f;
        }
        const float tau = thermal_leaf_transmittance(params[i + 2 * bands], eps);
        return (wi.z > 0.0f ? albedo - tau : tau) / pi_f;
    }
    case MaterialType::RPV: {
        if (wo.z <= 0.0f || wi.z <= 0.0f) {
            return 0.0f;
        }
        const float k = params[i + bands];
        const float theta = params[i + 2 * bands];
        const float rho_c = params[i + 3 * bands];
        const float shape_albedo = rpv_shape_albedo(k, theta, rho_c, wo.z, memo);
        if (!(shape_albedo > 0.0f)) {
            return albedo * inv_pi_f;
        }
        return rpv_reflectance_factor(1.0f, k, theta, rho_c, wo, wi) * inv_pi_f * (albedo / shape_albedo);
    }
    default:
        if (wo.z <= 0.0f || wi.z <= 0.0f) {
            return 0.0f;
        }
        return albedo * inv_pi_f;
    }
}

// Value of one band. params holds parameter j of band b at
// param_offset + j * bands + b. In thermal mode every material's parameter 0
// is its emissivity (see evaluate_thermal_bsdf).
VORA_HD inline float evaluate_bsdf(MaterialType type, int32_t param_offset, int32_t band, float3 wo, float3 wi,
                                   const float* params, int32_t bands, bool back_face, bool thermal) {
    const int32_t i = param_offset + band;
    if (thermal) {
        RpvShapeMemo memo;
        return evaluate_thermal_bsdf(type, param_offset, band, wo, wi, params, bands, unit_interval(params[i]), memo);
    }
    switch (type) {
    case MaterialType::Diffuse: {
        if (wo.z <= 0.0f || wi.z <= 0.0f) {
            return 0.0f;
        }
        return params[i] * inv_pi_f;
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
    pdf = (wi.z > 0.0f ? wi.z : 0.0f) / pi_f;  // fmaxf without its out-of-line call on the host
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
        pdf = (wi.z > 0.0f ? wi.z : 0.0f) * inv_pi_f;  // fmaxf without its out-of-line call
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

// The emissivity a surface or leaf emits and scatters with: off outside
// thermal mode (the optical parameters apply); in thermal mode an override
// (per primitive or per instance) for every band, else parameter 0 of each
// band; clamped to [0, 1].
struct ThermalEmissivity {
    bool thermal = false;
    bool overridden = false;
    float value = 0.0f;

    VORA_HD float of_band(const MaterialData& material, const float* params, int32_t band) const {
        return unit_interval(overridden ? value : params[material.param_offset + band]);
    }
};

// Value of one band with the emissivity of the mode; memo is shared by the
// bands of one hit and direction pair.
VORA_HD inline float evaluate_mode_bsdf(const MaterialData& material, int32_t band, float3 wo, float3 wi,
                                        const float* params, int32_t bands, bool back_face,
                                        const ThermalEmissivity& emissivity, RpvShapeMemo& memo) {
    if (emissivity.thermal) {
        return evaluate_thermal_bsdf(material.type, material.param_offset, band, wo, wi, params, bands,
                                     emissivity.of_band(material, params, band), memo);
    }
    return evaluate_bsdf(material.type, material.param_offset, band, wo, wi, params, bands, back_face, false);
}

// Direction sampling in thermal mode: a thin leaf chooses its lobe by its
// thermal reflectance and transmittance averaged over the bands; every other
// surface draws a cosine direction above it (u.x, u.y), as sample_bsdf does
// for the diffuse and RPV surfaces.
VORA_HD inline void sample_thermal_bsdf(const MaterialData& material, const float* params, int32_t bands,
                                        const ThermalEmissivity& emissivity, float3 u, float3& wi, float& pdf) {
    if (material.type != MaterialType::DiffuseTransmitting || bands < 1) {
        wi = sample_cosine_hemisphere(u.x, u.y);
        pdf = (wi.z > 0.0f ? wi.z : 0.0f) * inv_pi_f;  // fmaxf without its out-of-line call
        return;
    }
    float rho = 0.0f;
    float tau = 0.0f;
    for (int32_t b = 0; b < bands; ++b) {
        const float eps = emissivity.of_band(material, params, b);
        const float t = thermal_leaf_transmittance(params[material.param_offset + 2 * bands + b], eps);
        rho += 1.0f - eps - t;
        tau += t;
    }
    const float inv_bands = 1.0f / static_cast<float>(bands);
    sample_diffuse_transmitting(rho * inv_bands, tau * inv_bands, u, wi, pdf);
}

}  // namespace vora::embree

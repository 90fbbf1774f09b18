#pragma once

// Surface steps of a forward photon shared by the CPU walks and the GPU
// photon programs: the absorbed fraction of a hit, Russian roulette and BSDF
// scattering with the spectral weights carried along.

#include <math.h>
#include <stdint.h>

#include "physics/bsdf.h"
#include "physics/ray_offset.h"
#include "physics/rng.h"
#include "physics/shading_frame.h"
#include "platform/portability.h"

namespace vora::embree {

// One minus what the material reflects and transmits in one band for light
// arriving at the cosine mu_o to the shading normal (wo.z); not clamped. An
// RPV surface reflects its albedo for that incidence.
VORA_HD inline float absorbed_fraction(const MaterialData& material, const float* params, int32_t bands,
                                       bool back_face, int32_t band, float mu_o) {
    const int32_t i = material.param_offset + band;
    switch (material.type) {
    case MaterialType::Diffuse:
        return 1.0f - params[i];
    case MaterialType::RPV:
        return 1.0f - rpv_albedo(params[i], params[i + bands], params[i + 2 * bands], params[i + 3 * bands], mu_o);
    case MaterialType::DiffuseTransmitting: {
        const float reflectance = back_face ? params[i + bands] : params[i];
        return 1.0f - (reflectance + params[i + 2 * bands]);
    }
    default:
        return 1.0f;
    }
}

// Keeps the photon with probability q (its largest weight, which starts at 1;
// at most 0.95) and divides its weights by q.
VORA_HD inline bool survive_russian_roulette(double* weights, int32_t bands, RNG& rng) {
    float q = 0.0f;
    for (int32_t b = 0; b < bands; ++b) {
        q = fmaxf(q, static_cast<float>(weights[b]));
    }
    q = fminf(q, 0.95f);
    if (q <= 0.0f || rng.uniform() >= q) {
        return false;
    }
    for (int32_t b = 0; b < bands; ++b) {
        weights[b] /= q;
    }
    return true;
}

// Draws the next direction at a surface hit and carries the weights along.
// False when the photon ends: when every weight is 0 (a weight's size depends
// on the caller's unit of irradiance, so no other floor ends it).
VORA_HD inline bool scatter_photon(const MaterialData& material, const float* params, int32_t bands,
                                   const backend::RayHit& hit, const ShadingFrame& frame, float3 wo, int32_t depth,
                                   int32_t rr_depth, double* weights, RNG& rng, float3& origin, float3& direction) {
    const float first = rng.uniform();
    const float second = rng.uniform();
    const float third = rng.uniform();
    float3 wi{};
    float pdf = 0.0f;
    sample_bsdf(material, float3{third, second, first}, wi, pdf);
    if (pdf < 1e-8f || bands <= 0) {
        return false;
    }
    bool alive = false;
    for (int32_t b = 0; b < bands; ++b) {
        const float f = evaluate_bsdf(material.type, material.param_offset, b, wo, wi, params, bands,
                                      hit.is_back_face, false);
        weights[b] = weights[b] * f * fabsf(wi.z) / pdf;
        alive = alive || weights[b] > 0.0;
    }
    if (!alive || (depth >= rr_depth && !survive_russian_roulette(weights, bands, rng))) {
        return false;
    }
    direction = normalize(to_world(frame, wi));
    origin = offset_ray_origin(hit.position, hit.geometric_normal, direction);
    return true;
}

}  // namespace vora::embree

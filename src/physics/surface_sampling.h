#pragma once

// Direction sampling at a surface hit of the renderers that sample from a
// material's scalar lobe weights.

#include <stdint.h>

#include "physics/bsdf.h"
#include "platform/portability.h"

namespace vora::embree {

// A thin leaf without band-averaged reflectance and transmittance in its
// scalars would scatter only along its normal; it then chooses its lobe from
// its spectral values instead, as the band-averaged sampler does.
VORA_HD inline void sample_surface_bsdf(const MaterialData& material, const float* params, int32_t bands,
                                        bool back_face, float3 u, float3& wi, float& pdf) {
    const bool leaf_without_scalars = material.type == MaterialType::DiffuseTransmitting &&
                                      !(material.scalar_params[0] + material.scalar_params[1] >= 1e-8f);
    if (leaf_without_scalars) {
        sample_bsdf_band_averaged(material, params, bands, back_face, u, wi, pdf);
        return;
    }
    sample_bsdf(material, u, wi, pdf);
}

}  // namespace vora::embree

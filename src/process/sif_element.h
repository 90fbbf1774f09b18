#pragma once

// One element of SIF finalisation over raw arrays, shared by the CPU solver
// and the CUDA kernel: the element's yield and its absorbed spectra at the
// selected bands.

#include <cstdint>

#include "platform/portability.h"

namespace vora::physiology {

struct SifElementArrays {
    std::int32_t n_bands;
    std::int32_t n_selected_bands;
    const float* absorbed_top;                  // [n, n_bands]
    const float* absorbed_bottom;               // [n, n_bands]
    const std::int32_t* material_ids;           // [n], -1: no material
    const float* material_phi_f;                // [materials]
    const std::int32_t* selected_band_indices;  // [n_selected_bands]
    const float* element_phi_f;                 // [n], read only with has_element_phi_f
    std::int32_t has_element_phi_f;
    float* phi_f;            // [n]
    float* top;              // [n, n_selected_bands]
    float* bottom;           // [n, n_selected_bands]
};

VORA_HD inline void finalize_sif_element(const SifElementArrays& a, std::int64_t i) {
    const std::int32_t material = a.material_ids[i];
    a.phi_f[i] = a.has_element_phi_f != 0 ? a.element_phi_f[i]
                 : material >= 0          ? a.material_phi_f[material]
                                          : 0.0f;
    const std::int64_t bands = a.n_bands;
    const std::int64_t selected = a.n_selected_bands;
    for (std::int64_t j = 0; j < selected; ++j) {
        const std::int64_t band = a.selected_band_indices[j];
        a.top[i * selected + j] = a.absorbed_top[i * bands + band];
        a.bottom[i * selected + j] = a.absorbed_bottom[i * bands + band];
    }
}

}  // namespace vora::physiology

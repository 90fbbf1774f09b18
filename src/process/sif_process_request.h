#pragma once

// Request and result of SIF finalisation: a fluorescence yield per element and
// the absorbed spectra of a chosen subset of bands.

#include <cstdint>
#include <vector>

#include "core/native_execution_identity.h"
#include "process/request_checks.h"

namespace vora::backend {

// Non-owning. n = n_elements, b = n_bands, k = n_selected_bands, m = n_materials.
struct SifProcessRequestView {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t n_selected_bands = 0;
    std::int32_t n_materials = 0;
    RequestSpan<float> absorbed_top;     // [n, b], band fastest
    RequestSpan<float> absorbed_bottom;  // [n, b]
    RequestSpan<std::int32_t> material_ids;  // [n], -1: no material
    RequestSpan<float> material_phi_f;       // [m]
    RequestSpan<std::int32_t> selected_band_indices;  // [k], strictly increasing
    RequestSpan<float> element_phi_f;  // [n] or absent (null, count 0); replaces the material yield
};

inline bool has_element_phi_f(const SifProcessRequestView& view) {
    return view.element_phi_f.data != nullptr || view.element_phi_f.count != 0;
}

struct SifProcessResult {
    std::vector<float> phi_f;            // [n]
    std::vector<float> absorbed_top;     // [n, k], element-major
    std::vector<float> absorbed_bottom;  // [n, k]
    NativeExecutionIdentity identity;
};

// Throws std::invalid_argument at the first violation.
void validate_sif_process_request(const SifProcessRequestView& view);

}  // namespace vora::backend

#include "process/sif_process_request.h"

#include <stdexcept>

namespace vora::backend {
namespace {

bool in_unit_interval(float value) { return value >= 0.0f && value <= 1.0f; }

}  // namespace

void validate_sif_process_request(const SifProcessRequestView& view) {
    if (view.n_elements < 1) {
        throw std::invalid_argument("SIF n_elements must be positive");
    }
    if (view.n_bands < 1) {
        throw std::invalid_argument("SIF n_bands must be positive");
    }
    if (view.n_selected_bands < 1 || view.n_selected_bands > view.n_bands) {
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    }
    if (view.n_materials < 1) {
        throw std::invalid_argument("SIF n_materials must be positive");
    }
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    const std::uint64_t m = static_cast<std::uint64_t>(view.n_materials);
    const std::uint64_t k = static_cast<std::uint64_t>(view.n_selected_bands);
    const std::uint64_t spectrum =
        checked_product({n, static_cast<std::uint64_t>(view.n_bands)}, "SIF process spectrum");
    check_native_index(spectrum, "SIF process spectrum");

    check_buffer_length(view.absorbed_top, spectrum, "absorbed_top");
    check_buffer_length(view.absorbed_bottom, spectrum, "absorbed_bottom");
    check_buffer_length(view.material_ids, n, "material_ids");
    check_buffer_length(view.material_phi_f, m, "material_phi_f");
    check_buffer_length(view.selected_band_indices, k, "selected_band_indices");
    check_finite(view.absorbed_top.data, spectrum, "absorbed_top");
    check_finite(view.absorbed_bottom.data, spectrum, "absorbed_bottom");
    check_finite(view.material_phi_f.data, m, "material_phi_f");
    const bool override_present = has_element_phi_f(view);
    if (override_present) {
        check_buffer_length(view.element_phi_f, n, "element_phi_f");
        check_finite(view.element_phi_f.data, n, "element_phi_f");
    }

    for (std::uint64_t s = 0; s < spectrum; ++s) {
        if (view.absorbed_top.data[s] < 0.0f || view.absorbed_bottom.data[s] < 0.0f) {
            throw std::invalid_argument("SIF absorbed spectra cannot be negative");
        }
    }
    for (std::uint64_t j = 0; j < m; ++j) {
        if (!in_unit_interval(view.material_phi_f.data[j])) {
            throw std::invalid_argument("material_phi_f must be in [0, 1]");
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int32_t id = view.material_ids.data[i];
        if (id < -1 || id >= view.n_materials) {
            throw std::invalid_argument("material_ids is out of range");
        }
        if (override_present && !in_unit_interval(view.element_phi_f.data[i])) {
            throw std::invalid_argument("element_phi_f must be in [0, 1]");
        }
    }
    std::int32_t previous = -1;
    for (std::uint64_t j = 0; j < k; ++j) {
        const std::int32_t band = view.selected_band_indices.data[j];
        if (band < 0 || band >= view.n_bands || band <= previous) {
            throw std::invalid_argument("selected_band_indices must be strictly increasing and in range");
        }
        previous = band;
    }
}

}  // namespace vora::backend

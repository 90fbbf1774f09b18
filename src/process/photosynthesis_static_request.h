#pragma once

// Request and result of the static photosynthesis process: sunlit and shaded
// photosynthesis of every element from absorbed spectra and prescribed leaf
// temperatures; physiology parameters come from per-material tables.

#include <cstdint>
#include <vector>

#include "core/native_execution_identity.h"
#include "process/request_checks.h"

namespace vora::backend {

// Non-owning. n = n_elements, b = n_bands, m = n_materials.
struct PhotosynthesisProcessRequestView {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t n_materials = 0;
    RequestSpan<float> absorbed_top;     // [n, b], band fastest
    RequestSpan<float> absorbed_bottom;  // [n, b]
    RequestSpan<float> absorbed_direct;  // [n, b], direct beam of the sunlit part
    RequestSpan<float> wavelengths;      // [b], nm
    RequestSpan<float> sunlit_fraction;  // [n]
    RequestSpan<std::int32_t> material_ids;  // [n], -1: no material
    RequestSpan<std::uint8_t> material_active;       // [m]
    RequestSpan<std::uint8_t> material_fluorescent;  // [m]
    RequestSpan<float> element_temperature;         // [n], sunlit part, K
    RequestSpan<float> element_temperature_shaded;  // [n], K
    RequestSpan<float> vcmax25;  // [m]
    RequestSpan<float> jmax25;
    RequestSpan<float> rd25;
    RequestSpan<float> ball_berry_slope;
    RequestSpan<float> ball_berry_intercept;
    RequestSpan<float> quantum_yield;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    std::int32_t max_iterations = 0;
    // On the internal-CO2 step; below the float32 resolution of Ci (2^-22 of it)
    // it means "settled to that resolution" on every backend.
    float tolerance = 0.0f;
};

// Every vector holds n_elements entries, inactive elements included.
struct PhotosynthesisProcessResult {
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> converged;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    NativeExecutionIdentity identity;
};

// Throws std::invalid_argument at the first violation.
void validate_photosynthesis_static_request(const PhotosynthesisProcessRequestView& view);

}  // namespace vora::backend

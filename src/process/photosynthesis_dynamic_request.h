#pragma once

// Request and result of the dynamic photosynthesis process: every scene
// primitive is one element whose physiology and leaf temperature are coupled
// with longwave radiation runs over the scene.

#include <cstdint>
#include <vector>

#include "core/native_execution_identity.h"
#include "process/request_checks.h"

namespace vora::backend {

// Non-owning; every array is per element (element i is global primitive i).
struct DynamicPhotosynthesisProcessRequestView {
    std::int32_t n_elements = 0;
    RequestSpan<std::uint8_t> active;       // 0: keeps its temperature, zero physiology and heat fluxes
    RequestSpan<std::uint8_t> fluorescent;  // 0: phi_f is 0
    RequestSpan<float> apar;
    RequestSpan<float> absorbed_shortwave;
    RequestSpan<float> initial_temperature;
    RequestSpan<float> emissivity;  // (0, 1]; the physiology solve needs a radiating leaf
    RequestSpan<float> sidedness;
    RequestSpan<float> leaf_width;
    RequestSpan<float> stomata_sides;
    RequestSpan<float> vcmax25;
    RequestSpan<float> jmax25;
    RequestSpan<float> rd25;
    RequestSpan<float> ball_berry_slope;
    RequestSpan<float> ball_berry_intercept;
    RequestSpan<float> quantum_yield;
    bool conditional = false;
    // Read only when conditional.
    RequestSpan<float> sunlit_fraction;
    RequestSpan<float> apar_sunlit;
    RequestSpan<float> apar_shaded;
    RequestSpan<float> shortwave_sunlit;
    RequestSpan<float> shortwave_shaded;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    float pressure = 101.325f;  // kPa
    float wind = 0.0f;
    float sky_lw_radiance = 0.0f;
    std::int32_t n_samples = 0;
    std::int32_t max_iterations = 0;
    // Tolerances below the float32 resolution of their iterate (2^-22 of the
    // temperature or Ci) mean "settled to that resolution" on every backend.
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;
    std::int32_t physiology_max_iterations = 0;
    float physiology_tolerance = 0.0f;
};

// Inactive elements keep their initial temperature and report 0 for an, gs,
// ci, phi_f and the three heat fluxes, with or without the conditional split.
// The seven sunlit/shaded vectors are empty unless the request is conditional.
struct DynamicPhotosynthesisProcessResult {
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> element_converged;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    NativeExecutionIdentity identity;
};

// Throws std::invalid_argument at the first violation.
void validate_photosynthesis_dynamic_request(const DynamicPhotosynthesisProcessRequestView& view);

}  // namespace vora::backend

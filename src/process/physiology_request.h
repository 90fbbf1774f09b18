#pragma once

// Request and result of the physiology solve: independent leaf elements, every
// input given per element; shared by the three backends.

#include <cstdint>

#include "core/native_execution_identity.h"
#include "process/element_vector.h"
#include "process/request_checks.h"

namespace vora::backend {

// Non-owning; the spans point into arrays the caller keeps alive for the call.
struct PhysiologyRequestView {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    RequestSpan<float> apar;  // [element, band], band fastest; the model sums the bands
    RequestSpan<float> temperature;
    RequestSpan<float> co2;
    RequestSpan<float> relative_humidity;
    RequestSpan<float> vpd;
    RequestSpan<float> pressure;  // kPa
    RequestSpan<float> wind;
    RequestSpan<float> vcmax25;
    RequestSpan<float> jmax25;
    RequestSpan<float> rd25;
    RequestSpan<float> ball_berry_slope;
    RequestSpan<float> ball_berry_intercept;
    RequestSpan<float> quantum_yield;
    bool dynamic_energy_balance = false;
    bool solve_leaf_temperature = false;
    bool download = false;  // GPU backends only
    // Read only with dynamic_energy_balance; otherwise null with count 0.
    RequestSpan<float> absorbed_shortwave;
    RequestSpan<float> absorbed_longwave;
    RequestSpan<float> air_temperature;
    RequestSpan<float> vapor_pressure;
    RequestSpan<float> emissivity;
    RequestSpan<float> sidedness;
    RequestSpan<float> leaf_width;
    RequestSpan<float> stomata_sides;
    std::int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

struct PhysiologyResult {
    ElementVector<float> an;
    ElementVector<float> gs;
    ElementVector<float> ci;
    ElementVector<float> phi_f;
    ElementVector<std::uint8_t> converged;
    // Filled only with dynamic_energy_balance.
    ElementVector<float> temperature;
    ElementVector<float> net_radiation;
    ElementVector<float> sensible_heat;
    ElementVector<float> latent_heat;
    NativeExecutionIdentity identity;
};

// Throws std::invalid_argument at the first violation.
void validate_physiology_request(const PhysiologyRequestView& view);

}  // namespace vora::backend

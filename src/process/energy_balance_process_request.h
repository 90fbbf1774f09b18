#pragma once

// Request and result of the element energy-balance process: the surface energy
// balance of every triangle of a built scene, iterated with radiation renders.

#include <cstdint>
#include <vector>

#include "core/native_execution_identity.h"
#include "process/request_checks.h"

namespace vora::backend {

// Non-owning; the element spans hold one entry per scene primitive.
struct EnergyBalanceProcessRequestView {
    std::int32_t n_elements = 0;
    RequestSpan<std::uint8_t> active;
    RequestSpan<float> initial_temperature;  // K
    RequestSpan<float> emissivity;
    RequestSpan<float> sidedness;
    RequestSpan<float> sensible_derivative;  // W m-2 K-1
    RequestSpan<float> latent_coefficient;   // W m-2 Pa-1
    RequestSpan<float> ground_heat;          // W m-2
    RequestSpan<float> sw_albedo;
    bool precomputed_shortwave = false;
    // Read only with precomputed_shortwave.
    RequestSpan<float> absorbed_shortwave_top;
    RequestSpan<float> absorbed_shortwave_bottom;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;   // Pa
    float sky_lw_radiance = 0.0f;
    float sw_direct = 0.0f;
    float sw_diffuse_radiance = 0.0f;
    float sun_dir_x = 0.0f;
    float sun_dir_y = 0.0f;
    float sun_dir_z = 1.0f;
    std::int32_t n_samples = 0;
    std::int32_t max_iterations = 0;
    // Tolerances below the float32 resolution of the temperatures (2^-22 of
    // them) mean "settled to that resolution" on every backend.
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;
    std::int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;
};

struct EnergyBalanceProcessResult {
    std::vector<float> temperature;
    std::vector<float> absorbed_shortwave_top;
    std::vector<float> absorbed_shortwave_bottom;
    std::vector<float> absorbed_shortwave;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> ground_heat;
    std::vector<float> history;  // largest temperature change of each outer iteration, K
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> element_converged;
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    NativeExecutionIdentity identity;
};

// Throws std::invalid_argument at the first violation.
void validate_energy_balance_request(const EnergyBalanceProcessRequestView& view);

}  // namespace vora::backend

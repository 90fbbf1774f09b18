#pragma once

// One element of the physiology solve over raw arrays, shared by the CPU
// solver (host arrays) and the CUDA kernel (device arrays).

#include <cstdint>

#include "process/leaf_physiology_model.h"

namespace vora::physiology {

// The arrays of one request, one float per element except apar
// ([element, band], band fastest). The energy-balance arrays are read only
// when dynamic_energy_balance is set.
struct DevicePhysiologyRequest {
    std::int32_t n_elements;
    std::int32_t n_bands;
    const float* apar;
    const float* temperature;
    const float* co2;
    const float* relative_humidity;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    std::uint32_t dynamic_energy_balance;
    std::uint32_t solve_temperature;
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* air_temperature;
    const float* vapor_pressure;
    const float* pressure;
    const float* wind;
    const float* emissivity;
    const float* sidedness;
    const float* leaf_width;
    const float* stomata_sides;
    std::int32_t max_iterations;
    float tolerance;
};

struct PhysiologyElementOutputs {
    float an;
    float gs;
    float ci;
    float phi_f;
    bool converged;
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
};

VORA_HD inline PhysiologyElementOutputs solve_physiology_element(const DevicePhysiologyRequest& q, std::int64_t i) {
    const std::int64_t bands = q.n_bands;
    float apar = 0.0f;
    for (std::int64_t b = 0; b < bands; ++b) {
        apar += q.apar[i * bands + b];
    }
    const LeafParameters leaf{q.vcmax25[i], q.jmax25[i], q.rd25[i], q.ball_berry_slope[i],
                              q.ball_berry_intercept[i]};
    const float ca = q.co2[i];
    const float humidity = q.relative_humidity[i];
    float t = q.temperature[i];
    LeafEnvironment env{};
    if (q.dynamic_energy_balance != 0) {
        env = LeafEnvironment{q.absorbed_shortwave[i], q.absorbed_longwave[i], q.air_temperature[i],
                              q.vapor_pressure[i],     q.emissivity[i],        q.sidedness[i],
                              q.leaf_width[i],         q.stomata_sides[i],     q.pressure[i],
                              q.wind[i]};
    }

    LeafPhotosynthesis leaf_state{};
    bool converged = false;
    if (q.dynamic_energy_balance != 0 && q.solve_temperature != 0) {
        const LeafTemperature solved =
            solve_leaf_energy_balance(t, apar, ca, humidity, leaf, env, q.max_iterations, q.tolerance);
        t = solved.temperature;
        leaf_state = solve_leaf_photosynthesis(t, apar, ca, humidity, leaf, q.max_iterations, q.tolerance);
        converged = solved.converged && leaf_state.converged;
    } else {
        leaf_state = solve_leaf_photosynthesis(t, apar, ca, humidity, leaf, q.max_iterations, q.tolerance);
        converged = leaf_state.converged;
    }

    PhysiologyElementOutputs out{};
    out.an = leaf_state.an;
    out.gs = leaf_state.gs;
    out.ci = leaf_state.ci;
    out.phi_f = fluorescence_yield(q.quantum_yield[i], apar, leaf_state.an, leaf.jmax25);
    out.converged = converged;
    out.temperature = t;
    if (q.dynamic_energy_balance != 0) {
        const LeafFluxes fluxes = leaf_energy_fluxes(t, leaf_state.gs, env);
        out.net_radiation = fluxes.net_radiation;
        out.sensible_heat = fluxes.sensible_heat;
        out.latent_heat = fluxes.latent_heat;
    }
    return out;
}

}  // namespace vora::physiology

#version 460
// Physiology solve, one invocation per leaf element: a port of
// solve_element in src/process/physiology_elements.cpp.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128) in;

#include "leaf_physiology.glsl"

layout(set = 0, binding = 0) readonly buffer Apar { float apar[]; };
layout(set = 0, binding = 1) readonly buffer Temperature { float temperature_in[]; };
layout(set = 0, binding = 2) readonly buffer Co2 { float co2[]; };
layout(set = 0, binding = 3) readonly buffer Humidity { float relative_humidity[]; };
layout(set = 0, binding = 4) readonly buffer Vcmax { float vcmax25[]; };
layout(set = 0, binding = 5) readonly buffer Jmax { float jmax25[]; };
layout(set = 0, binding = 6) readonly buffer Rd { float rd25[]; };
layout(set = 0, binding = 7) readonly buffer Slope { float ball_berry_slope[]; };
layout(set = 0, binding = 8) readonly buffer Intercept { float ball_berry_intercept[]; };
layout(set = 0, binding = 9) readonly buffer QuantumYield { float quantum_yield[]; };
layout(set = 0, binding = 10) writeonly buffer An { float an_out[]; };
layout(set = 0, binding = 11) writeonly buffer Gs { float gs_out[]; };
layout(set = 0, binding = 12) writeonly buffer Ci { float ci_out[]; };
layout(set = 0, binding = 13) writeonly buffer PhiF { float phi_f_out[]; };
layout(set = 0, binding = 14) writeonly buffer Converged { uint converged_out[]; };
layout(set = 0, binding = 15) readonly buffer Shortwave { float absorbed_shortwave[]; };
layout(set = 0, binding = 16) readonly buffer Longwave { float absorbed_longwave[]; };
layout(set = 0, binding = 17) readonly buffer AirTemperature { float air_temperature[]; };
layout(set = 0, binding = 18) readonly buffer VaporPressure { float vapor_pressure[]; };
layout(set = 0, binding = 19) readonly buffer Pressure { float pressure[]; };
layout(set = 0, binding = 20) readonly buffer Wind { float wind[]; };
layout(set = 0, binding = 21) readonly buffer Emissivity { float emissivity[]; };
layout(set = 0, binding = 22) readonly buffer Sidedness { float sidedness[]; };
layout(set = 0, binding = 23) readonly buffer LeafWidth { float leaf_width[]; };
layout(set = 0, binding = 24) readonly buffer StomataSides { float stomata_sides[]; };
layout(set = 0, binding = 25) writeonly buffer LeafTemperatureOut { float temperature_out[]; };
layout(set = 0, binding = 26) writeonly buffer NetRadiation { float net_radiation_out[]; };
layout(set = 0, binding = 27) writeonly buffer Sensible { float sensible_heat_out[]; };
layout(set = 0, binding = 28) writeonly buffer Latent { float latent_heat_out[]; };

layout(push_constant) uniform Push {
    int n_elements;
    int n_bands;
    int max_iterations;
    float tolerance;
    uint dynamic_energy_balance;
    uint solve_temperature;
} pc;

LeafEnvironment leaf_environment(uint i) {
    return LeafEnvironment(absorbed_shortwave[i], absorbed_longwave[i], air_temperature[i], vapor_pressure[i],
                           emissivity[i], sidedness[i], leaf_width[i], stomata_sides[i], pressure[i], wind[i]);
}

void main() {
    uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (i >= uint(pc.n_elements)) {
        return;
    }
    uint bands = uint(pc.n_bands);
    float apar_sum = 0.0;
    for (uint b = 0; b < bands; ++b) {
        apar_sum += apar[i * bands + b];
    }
    LeafParameters leaf = LeafParameters(vcmax25[i], jmax25[i], rd25[i], ball_berry_slope[i],
                                         ball_berry_intercept[i]);
    float ca = co2[i];
    float humidity = relative_humidity[i];
    float t = temperature_in[i];
    bool dynamic = pc.dynamic_energy_balance != 0u;

    LeafPhotosynthesis leaf_state;
    bool converged = false;
    if (dynamic && pc.solve_temperature != 0u) {
        LeafTemperature solved = solve_leaf_energy_balance(t, apar_sum, ca, humidity, leaf, leaf_environment(i),
                                                           pc.max_iterations, pc.tolerance);
        t = solved.temperature;
        leaf_state = solve_leaf_photosynthesis(t, apar_sum, ca, humidity, leaf, pc.max_iterations, pc.tolerance);
        converged = solved.converged && leaf_state.converged;
    } else {
        leaf_state = solve_leaf_photosynthesis(t, apar_sum, ca, humidity, leaf, pc.max_iterations, pc.tolerance);
        converged = leaf_state.converged;
    }

    an_out[i] = leaf_state.an;
    gs_out[i] = leaf_state.gs;
    ci_out[i] = leaf_state.ci;
    phi_f_out[i] = fluorescence_yield(quantum_yield[i], apar_sum, leaf_state.an, leaf.jmax25);
    converged_out[i] = converged ? 1u : 0u;
    if (dynamic) {
        LeafFluxes fluxes = leaf_energy_fluxes(t, leaf_state.gs, leaf_environment(i));
        temperature_out[i] = t;
        net_radiation_out[i] = fluxes.net_radiation;
        sensible_heat_out[i] = fluxes.sensible_heat;
        latent_heat_out[i] = fluxes.latent_heat;
    }
}

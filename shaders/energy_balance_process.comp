#version 460
// One pass of the element energy balance, one invocation per element: a port
// of solve_energy_balance_elements in src/process/energy_balance_elements.cpp
// over solve_element_energy_balance of src/process/leaf_physiology_model.h.
// A Newton count of 0 evaluates the fluxes at the given temperatures.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128) in;

#include "leaf_physiology.glsl"

layout(set = 0, binding = 0) readonly buffer Active { uint active_flags[]; };
layout(set = 0, binding = 1) readonly buffer Temperature { float temperature_in[]; };
layout(set = 0, binding = 2) readonly buffer Shortwave { float absorbed_shortwave[]; };
layout(set = 0, binding = 3) readonly buffer Longwave { float absorbed_longwave[]; };
layout(set = 0, binding = 4) readonly buffer Emissivity { float emissivity[]; };
layout(set = 0, binding = 5) readonly buffer Sidedness { float sidedness[]; };
layout(set = 0, binding = 6) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(set = 0, binding = 7) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(set = 0, binding = 8) readonly buffer GroundHeat { float ground_heat[]; };
layout(set = 0, binding = 9) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(set = 0, binding = 10) writeonly buffer NetRadiation { float net_radiation_out[]; };
layout(set = 0, binding = 11) writeonly buffer Sensible { float sensible_heat_out[]; };
layout(set = 0, binding = 12) writeonly buffer Latent { float latent_heat_out[]; };
layout(set = 0, binding = 13) writeonly buffer Emitted { float emitted_longwave_out[]; };
layout(set = 0, binding = 14) writeonly buffer Converged { uint converged_out[]; };

layout(push_constant) uniform Push {
    int n_elements;
    int newton_max_iterations;
    float newton_tolerance;
    float air_temperature;
    float vapor_pressure;
} pc;

void main() {
    uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (i >= uint(pc.n_elements)) {
        return;
    }
    float t = temperature_in[i];
    if (active_flags[i] == 0u) {
        temperature_out[i] = t;
        net_radiation_out[i] = 0.0;
        sensible_heat_out[i] = 0.0;
        latent_heat_out[i] = 0.0;
        emitted_longwave_out[i] = 0.0;
        converged_out[i] = 0u;
        return;
    }
    ElementEnergyBalance b = solve_element_energy_balance(
        t, absorbed_shortwave[i] + absorbed_longwave[i], emissivity[i], sidedness[i], sensible_derivative[i],
        latent_coefficient[i], ground_heat[i], pc.air_temperature, pc.vapor_pressure, pc.newton_max_iterations,
        pc.newton_tolerance);
    temperature_out[i] = b.temperature;
    net_radiation_out[i] = b.net_radiation;
    sensible_heat_out[i] = b.sensible_heat;
    latent_heat_out[i] = b.latent_heat;
    emitted_longwave_out[i] = b.emitted_longwave;
    converged_out[i] = b.converged ? 1u : 0u;
}

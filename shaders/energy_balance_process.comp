#version 460
// One pass of the element energy balance, one invocation per element: a port
// of solve_energy_balance_elements in src/process/energy_balance_elements.cpp
// over solve_element_energy_balance of src/process/leaf_physiology_model.h.
// A Newton count of 0 evaluates the fluxes at the given temperatures.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128) in;

#include "leaf_physiology.glsl"

const float element_newton_step_limit = 20.0;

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
    float absorbed = absorbed_shortwave[i] + absorbed_longwave[i];
    float hs = sensible_derivative[i];
    float hl = latent_coefficient[i];
    float g = ground_heat[i];
    float emission = emissivity[i] * sidedness[i] * stefan_boltzmann;
    bool converged = false;
    for (int pass = 0; pass < pc.newton_max_iterations; ++pass) {
        float es = saturation_vapor_pressure(t);
        float t3 = t * t * t;
        float derivative = -hs - 4.0 * emission * t3 - hl * saturation_vapor_pressure_slope(t, es);
        float next = t;
        if (abs(derivative) > denominator_guard) {
            float residual = absorbed - emission * t3 * t - hs * (t - pc.air_temperature) -
                             hl * (es - pc.vapor_pressure) - g;
            next = t - clamp_float(residual / derivative, -element_newton_step_limit, element_newton_step_limit);
        }
        next = clamp_float(next, lowest_leaf_temperature, highest_leaf_temperature);
        bool settled = abs(next - t) < pc.newton_tolerance;
        t = next;
        if (settled) {
            converged = true;
            break;
        }
    }
    float emitted = emission * t * t * t * t;
    temperature_out[i] = t;
    net_radiation_out[i] = absorbed - emitted;
    sensible_heat_out[i] = (t - pc.air_temperature) * hs;
    latent_heat_out[i] = (saturation_vapor_pressure(t) - pc.vapor_pressure) * hl;
    emitted_longwave_out[i] = emitted;
    converged_out[i] = converged ? 1u : 0u;
}

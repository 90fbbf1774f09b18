#version 460
#extension GL_GOOGLE_include_directive : require
// Leaf energy balance of a turbid domain's sunlit and shaded branches,
// alternating with a longwave transport driven by the host. Line by line the
// twin of embree::solve_turbid_energy_balance_samples and
// backend::solve_turbid_leaf_temperature (turbid_embree_executors.cpp,
// turbid_energy_balance_state.cpp).
//
// Mode 1 (per owner): the owner's leaf-area weighted leaf emission becomes the
//   longwave radiance of its transport instance (a later owner of the same
//   instance wins).
// Mode 2 (per sample): absorbed longwave = (top + bottom) x emissivity.
// Mode 3 (per sample): damped Newton update of both temperatures; the largest
//   change and the all-converged flag are reduced into the status words.
// Mode 0 (per sample): state columns and convergence word at the current
//   temperatures; a sample has converged when both Newton solves settle and
//   move its temperatures by less than the convergence tolerance (or by no
//   more than their float32 resolution, see step_settled.glsl).

layout(local_size_x = 128) in;

// Columns: 0 p_sun, 1..14 sunlit fields, 15..28 shaded fields, 29 weight.
layout(std430, set = 0, binding = 0) readonly buffer Source { float source[]; };
layout(std430, set = 0, binding = 1) readonly buffer Offsets { uvec2 owner_offsets[]; };

struct Owner {
    int transport_medium_id;
    int transport_instance_id;
    uint is_active;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
};
layout(std430, set = 0, binding = 2) readonly buffer Owners { Owner owners[]; };
layout(std430, set = 0, binding = 3) buffer Longwave { float absorbed_longwave[]; };
layout(std430, set = 0, binding = 4) readonly buffer Top { float longwave_top[]; };
layout(std430, set = 0, binding = 5) readonly buffer Bottom { float longwave_bottom[]; };
layout(std430, set = 0, binding = 7) buffer Sunlit { float t_sunlit[]; };
layout(std430, set = 0, binding = 8) buffer Shaded { float t_shaded[]; };
layout(std430, set = 0, binding = 9) buffer Instances { float instance_radiance[]; };
layout(std430, set = 0, binding = 10) writeonly buffer Values { float values[]; };
layout(std430, set = 0, binding = 11) writeonly buffer Convergence { uint convergence[]; };
layout(std430, set = 0, binding = 13) coherent buffer Measure { uint largest_change_bits; };
layout(std430, set = 0, binding = 14) coherent buffer Flag { uint all_converged; };

layout(push_constant) uniform Push {
    uint n;
    uint owner_count;
    uint mode;
    float air_temperature;
    float vapor_pressure;
    int newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
} pc;

const float SIGMA = 5.6703744e-08;
const float SIGMA_EXACT = 5.670374419e-08;  // of the instance radiance sums
// Field columns within a branch (sunlit from 1, shaded from 15).
const uint ABSORBED_SW_DIRECT = 2;
const uint ABSORBED_LW_TOP = 4;
const uint ABSORBED_LW_BOTTOM = 5;
const uint TEMPERATURE = 6;
const uint SENSIBLE_HEAT = 11;
const uint LATENT_HEAT = 12;
const uint EMITTED_LONGWAVE = 13;

#include "turbid_owners.glsl"
#include "step_settled.glsl"

// Clamp where a NaN operand lands on the lower bound.
float clamp_low_nan(float x, float lo, float hi) {
    if (!(x >= lo)) return lo;
    return x > hi ? hi : x;
}

float saturation_pressure(float t) {
    const float c = t - 273.15;
    return 610.78 * exp(17.27 * c / (c + 237.3));
}

float saturation_slope(float t) {
    const float c = t - 273.15;
    return saturation_pressure(t) * 17.27 * 237.3 / ((c + 237.3) * (c + 237.3));
}

// Newton solve of S + L = e n sigma T^4 + H + LE + G from t; x the
// temperature, y 1 when settled.
vec2 leaf_temperature(Owner o, float shortwave, float longwave, float t) {
    const float radiative = o.emissivity * o.sidedness * SIGMA;
    vec2 out_t = vec2(t, 0.0);
    float last_step = no_step;
    for (int i = 0; i < pc.newton_max_iterations; ++i) {
        const float f = shortwave + longwave - radiative * t * t * t * t -
                        o.sensible_derivative * (t - pc.air_temperature) -
                        o.latent_coefficient * (saturation_pressure(t) - pc.vapor_pressure) - o.ground_heat;
        const float df = -4.0 * radiative * t * t * t - o.sensible_derivative -
                         o.latent_coefficient * saturation_slope(t);
        float unclamped = t;
        if (abs(df) > 1e-12) unclamped = t - clamp_low_nan(f / df, -20.0, 20.0);
        const float candidate = clamp_low_nan(unclamped, 200.0, 350.0);
        out_t.x = candidate;
        // A temperature the range holds has not balanced its energy.
        const bool settled = candidate == unclamped && step_settled(candidate, t, last_step, pc.newton_tolerance);
        last_step = abs(candidate - t);
        t = candidate;
        if (settled) {
            out_t.y = 1.0;
            break;
        }
    }
    return out_t;
}

// Sensible, latent and emitted flux of one branch at t into its columns.
void write_branch_fluxes(Owner o, uint base, uint s, float t) {
    const uint n = pc.n;
    values[(base + SENSIBLE_HEAT) * n + s] = o.sensible_derivative * (t - pc.air_temperature);
    values[(base + LATENT_HEAT) * n + s] = o.latent_coefficient * (saturation_pressure(t) - pc.vapor_pressure);
    values[(base + EMITTED_LONGWAVE) * n + s] = o.emissivity * o.sidedness * SIGMA * t * t * t * t;
}

void owner_radiance(uint owner) {
    const Owner o = owners[owner];
    const int instance = o.transport_instance_id;
    if (instance < 0 || uint(instance) >= uint(instance_radiance.length())) return;
    for (uint later = owner + 1; later < pc.owner_count; ++later) {
        if (owners[later].transport_instance_id == instance) return;
    }
    const uint n = pc.n;
    float weight = 0.0;
    float radiance = 0.0;
    for (uint s = owner_offsets[owner].x; s < owner_offsets[owner + 1].x; ++s) {
        const float w = source[29 * n + s];
        const float p = source[s];
        const float t0 = t_shaded[s];
        const float t1 = t_sunlit[s];
        weight += w;
        radiance += w * o.emissivity * SIGMA_EXACT * ((1.0 - p) * t0 * t0 * t0 * t0 + p * t1 * t1 * t1 * t1);
    }
    instance_radiance[instance] = weight > 0.0 ? radiance / weight / 3.14159265 : 0.0;
}

void update_temperatures(uint s, Owner o) {
    if (o.is_active == 0u) return;
    const uint n = pc.n;
    const float longwave = absorbed_longwave[s];
    const float old_sun = t_sunlit[s];
    const float old_shade = t_shaded[s];
    const vec2 sun = leaf_temperature(o, source[(1 + ABSORBED_SW_DIRECT) * n + s], longwave, old_sun);
    const vec2 shade = leaf_temperature(o, source[(15 + ABSORBED_SW_DIRECT) * n + s], longwave, old_shade);
    const float d = pc.damping;
    const float t1 = (1.0 - d) * old_sun + d * sun.x;
    const float t0 = (1.0 - d) * old_shade + d * shade.x;
    const float change = max(abs(t1 - old_sun), abs(t0 - old_shade));
    t_sunlit[s] = t1;
    t_shaded[s] = t0;
    // Non-negative floats order as their bits; a NaN change outranks every number.
    atomicMax(largest_change_bits, floatBitsToUint(change));
    const float tolerance = pc.convergence_tolerance;
    const bool steady =
        step_settled(t1, old_sun, no_step, tolerance) && step_settled(t0, old_shade, no_step, tolerance);
    if (!(sun.y > 0.0 && shade.y > 0.0 && steady)) atomicAnd(all_converged, 0u);
}

void write_state(uint s, Owner o) {
    const uint n = pc.n;
    values[s] = source[s];
    for (uint f = 0; f < 4; ++f) {
        values[(1 + f) * n + s] = source[(1 + f) * n + s];
        values[(15 + f) * n + s] = source[(15 + f) * n + s];
    }
    values[29 * n + s] = source[29 * n + s];
    const float longwave = absorbed_longwave[s];
    const float t1 = t_sunlit[s];
    const float t0 = t_shaded[s];
    values[(1 + TEMPERATURE) * n + s] = t1;
    values[(15 + TEMPERATURE) * n + s] = t0;
    values[(1 + ABSORBED_LW_TOP) * n + s] = longwave;
    values[(15 + ABSORBED_LW_TOP) * n + s] = longwave;
    values[(1 + ABSORBED_LW_BOTTOM) * n + s] = 0.0;
    values[(15 + ABSORBED_LW_BOTTOM) * n + s] = 0.0;
    bool converged = true;
    if (o.is_active != 0u) {
        const vec2 sun = leaf_temperature(o, source[(1 + ABSORBED_SW_DIRECT) * n + s], longwave, t1);
        const vec2 shade = leaf_temperature(o, source[(15 + ABSORBED_SW_DIRECT) * n + s], longwave, t0);
        converged = sun.y > 0.0 && shade.y > 0.0 && step_settled(sun.x, t1, no_step, pc.convergence_tolerance) &&
                    step_settled(shade.x, t0, no_step, pc.convergence_tolerance);
        write_branch_fluxes(o, 1, s, t1);
        write_branch_fluxes(o, 15, s, t0);
    } else {
        for (uint f = SENSIBLE_HEAT; f <= EMITTED_LONGWAVE; ++f) {
            values[(1 + f) * n + s] = 0.0;
            values[(15 + f) * n + s] = 0.0;
        }
    }
    convergence[s] = converged ? 3u : 0u;
}

void main() {
    const uint item = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
    if (pc.mode == 1u) {
        if (item < pc.owner_count) owner_radiance(item);
        return;
    }
    if (item >= pc.n) return;
    const uint owner = turbid_owner_of(item, pc.owner_count);
    const Owner o = owners[owner];
    if (pc.mode == 2u) {
        absorbed_longwave[item] = (longwave_top[item] + longwave_bottom[item]) * o.emissivity;
    } else if (pc.mode == 3u) {
        update_temperatures(item, o);
    } else {
        write_state(item, o);
    }
}

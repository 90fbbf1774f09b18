#version 460
// Joint thermo-physiology passes, one invocation per element. A port of the
// CPU joint stage, its C++ twin, in src/process/joint_thermo_physiology_stage.cpp
// (JointStage::map_joint_elements_to_scene, longwave_pass, solve_joint_branch
// and the element loop of run):
//   pass 0 publishes the element state into the transports' sources,
//   pass 1 takes the absorbed longwave from the transport outputs, solves the
//          sunlit and shaded branches of every dynamic element and raises the
//          status record,
//   pass 2 takes the absorbed longwave of the final state.
// The element state is 20 columns of n floats (push word 6 is the column
// count); the sunlit and shaded An and gs columns are the branch memories.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128) in;

#include "leaf_physiology.glsl"

struct Element {
    uint representation;  // 0 mesh primitive, 1 turbid owner, 2 terrain
    uint mode;            // 3 Farquhar and leaf energy balance, else element energy balance
    uint local_index;
    uint dynamic;
};

layout(std430, set = 0, binding = 0) readonly buffer Elements { Element elements[]; };
layout(std430, set = 0, binding = 1) readonly buffer Emissivity { float emissivity[]; };
layout(std430, set = 0, binding = 2) readonly buffer Sidedness { float sidedness[]; };
layout(std430, set = 0, binding = 3) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, set = 0, binding = 4) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, set = 0, binding = 5) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, set = 0, binding = 8) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, set = 0, binding = 9) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, set = 0, binding = 10) readonly buffer Vcmax { float vcmax25[]; };
layout(std430, set = 0, binding = 11) readonly buffer Jmax { float jmax25[]; };
layout(std430, set = 0, binding = 12) readonly buffer Rd { float rd25[]; };
layout(std430, set = 0, binding = 13) readonly buffer Slope { float ball_berry_slope[]; };
layout(std430, set = 0, binding = 14) readonly buffer Intercept { float ball_berry_intercept[]; };
layout(std430, set = 0, binding = 16) buffer State { float state[]; };
layout(std430, set = 0, binding = 17) readonly buffer SceneTop { float scene_top[]; };
layout(std430, set = 0, binding = 18) readonly buffer SceneBottom { float scene_bottom[]; };
layout(std430, set = 0, binding = 19) readonly buffer LeafTop { float leaf_top[]; };
layout(std430, set = 0, binding = 20) readonly buffer LeafBottom { float leaf_bottom[]; };
layout(std430, set = 0, binding = 21) readonly buffer Samples { uint sample_words[]; };  // 24 words each
layout(std430, set = 0, binding = 22) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 23) readonly buffer Terrain { uint terrain[]; };
layout(std430, set = 0, binding = 24) readonly buffer Areas { float areas[]; };
// The instance a turbid element publishes into, -1 when a later element publishes there.
layout(std430, set = 0, binding = 25) readonly buffer Instances { int transport_instance[]; };
layout(std430, set = 0, binding = 26) buffer PrimitiveTemperature { float primitive_temperature[]; };
layout(std430, set = 0, binding = 27) buffer PrimitiveEmissivity { float primitive_emissivity[]; };
layout(std430, set = 0, binding = 28) buffer InstanceRadiance { float instance_radiance[]; };
layout(std430, set = 0, binding = 29) buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 30) buffer InstanceSunlit { float instance_sunlit[]; };
layout(std430, set = 0, binding = 31) buffer InstanceShaded { float instance_shaded[]; };
layout(std430, set = 0, binding = 32) buffer InstanceFraction { float instance_fraction[]; };
// Largest temperature change, energy residual, physiology change (float bits,
// all non-negative, so their unsigned order is their order) and the
// all-converged flag.
layout(std430, set = 0, binding = 33) buffer Status { uint status[4]; };
layout(std430, set = 0, binding = 34) readonly buffer ShortwaveSunlit { float shortwave_sunlit[]; };
layout(std430, set = 0, binding = 35) readonly buffer ShortwaveShaded { float shortwave_shaded[]; };
layout(std430, set = 0, binding = 36) readonly buffer AparSunlit { float apar_sunlit[]; };
layout(std430, set = 0, binding = 37) readonly buffer AparShaded { float apar_shaded[]; };
// The one element that publishes into each primitive, -1 where none does.
layout(std430, set = 0, binding = 38) readonly buffer PrimitivePublishers { int primitive_publisher[]; };

layout(push_constant) uniform Push {
    uint pass_number;
    uint n;
    uint owners;
    uint terrain_count;
    uint primitives;
    uint instances;
    uint columns;
    uint zero0;
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    float zero1;
} pc;

const uint TEMPERATURE = 0u;
const uint AN = 1u;
const uint GS = 2u;
const uint ABSORBED_LONGWAVE = 3u;
const uint NET_RADIATION = 4u;
const uint SENSIBLE = 5u;
const uint LATENT = 6u;
const uint SUNLIT_FRACTION = 7u;
const uint T_SUNLIT = 8u;
const uint T_SHADED = 9u;
const uint AN_SUNLIT = 10u;
const uint AN_SHADED = 11u;
const uint GS_SUNLIT = 12u;
const uint GS_SHADED = 13u;
const uint NET_SUNLIT = 14u;
const uint NET_SHADED = 15u;
const uint SENSIBLE_SUNLIT = 16u;
const uint SENSIBLE_SHADED = 17u;
const uint LATENT_SUNLIT = 18u;
const uint LATENT_SHADED = 19u;

const int branch_passes = 20;
const float branch_tolerance = 0.01;

float column(uint c, uint i) { return state[c * pc.n + i]; }
void set_column(uint c, uint i, float v) { state[c * pc.n + i] = v; }

// The temperature that emits what the two branches emit together.
float radiative_mean(uint i) {
    float f = column(SUNLIT_FRACTION, i);
    float t1 = column(T_SUNLIT, i);
    float t0 = column(T_SHADED, i);
    return sqrt(sqrt((1.0 - f) * t0 * t0 * t0 * t0 + f * t1 * t1 * t1 * t1));
}

// Each primitive and instance has one publisher, so every slot has one writer.
void publish(uint i) {
    Element e = elements[i];
    if (e.representation == 0u) {
        if (e.local_index < pc.primitives && primitive_publisher[e.local_index] == int(i)) {
            primitive_temperature[e.local_index] = radiative_mean(i);
            primitive_emissivity[e.local_index] = emissivity[i];
        }
    } else if (e.representation == 2u) {
        float t = radiative_mean(i);
        for (uint k = 0u; k < pc.terrain_count; ++k) {
            uint p = terrain[k];
            if (p < pc.primitives && primitive_publisher[p] == int(i)) {
                primitive_temperature[p] = t;
                primitive_emissivity[p] = emissivity[i];
            }
        }
    } else if (e.representation == 1u && transport_instance[i] >= 0) {
        uint k = uint(transport_instance[i]);
        float f = column(SUNLIT_FRACTION, i);
        float t1 = column(T_SUNLIT, i);
        float t0 = column(T_SHADED, i);
        float fourth = (1.0 - f) * t0 * t0 * t0 * t0 + f * t1 * t1 * t1 * t1;
        instance_sunlit[k] = t1;
        instance_shaded[k] = t0;
        instance_fraction[k] = f;
        instance_emissivity[k] = emissivity[i];
        instance_radiance[k] = fourth * emissivity[i] * 5.6703744e-8 * 0.31830987;
    }
}

float absorbed_longwave(uint i) {
    Element e = elements[i];
    if (e.representation == 0u) {
        return emissivity[i] * (scene_top[e.local_index] + scene_bottom[e.local_index]);
    }
    if (e.representation == 2u) {
        float area = 0.0;
        float sum = 0.0;
        for (uint k = 0u; k < pc.terrain_count; ++k) {
            uint t = terrain[k];
            area += areas[t];
            sum += emissivity[i] * areas[t] * (scene_top[t] + scene_bottom[t]);
        }
        return area > 0.0 ? sum / area : 0.0;
    }
    uint o = e.local_index;
    if (o >= pc.owners) {
        return 0.0;
    }
    float weight = 0.0;
    float sum = 0.0;
    for (uint k = owner_offsets[o].x; k < owner_offsets[o + 1u].x; ++k) {
        float w = uintBitsToFloat(sample_words[24u * k + 8u]);
        weight += w;
        sum += w * (leaf_top[k] + leaf_bottom[k]);
    }
    return weight > 0.0 ? emissivity[i] * sum / weight : 0.0;
}

struct Branch {
    float temperature;
    float an;
    float gs;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float temperature_change;
    float energy_residual;
    float physiology_change;
    bool converged;
};

Branch solve_branch(uint i, float t0, float shortwave, float apar, float an_prev, float gs_prev, float longwave) {
    Branch r = Branch(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false);
    float ground = ground_heat[i];
    float t1 = t0;
    if (elements[i].mode == 3u) {
        LeafParameters p = LeafParameters(vcmax25[i], jmax25[i], rd25[i], ball_berry_slope[i],
                                          ball_berry_intercept[i]);
        LeafEnvironment env = LeafEnvironment(shortwave, longwave, pc.air_temperature, pc.vapor_pressure,
                                              emissivity[i], sidedness[i], leaf_width[i], stomata_sides[i],
                                              pc.pressure, pc.wind_speed);
        LeafTemperature leaf = solve_leaf_energy_balance(t0, apar, pc.co2, pc.relative_humidity, p, env,
                                                         branch_passes, branch_tolerance);
        t1 = leaf.temperature;
        LeafPhotosynthesis ph = solve_leaf_photosynthesis(t1, apar, pc.co2, pc.relative_humidity, p, branch_passes,
                                                          branch_tolerance);
        LeafFluxes f = leaf_energy_fluxes(t1, ph.gs, env);
        r.an = ph.an;
        r.gs = ph.gs;
        r.net_radiation = f.net_radiation;
        r.sensible_heat = f.sensible_heat;
        r.latent_heat = f.latent_heat;
        r.converged = leaf.converged && ph.converged;
        r.physiology_change =
            max(abs(r.gs - gs_prev) / max(max(abs(gs_prev), abs(r.gs)), 1e-6),
                abs(r.an - an_prev) / max(max(abs(an_prev), abs(r.an)), 1e-6));
    } else {
        ElementEnergyBalance b = solve_element_energy_balance(
            t0, shortwave + longwave, emissivity[i], sidedness[i], sensible_derivative[i], latent_coefficient[i],
            ground, pc.air_temperature, pc.vapor_pressure, branch_passes, branch_tolerance);
        t1 = b.temperature;
        r.net_radiation = b.net_radiation;
        r.sensible_heat = b.sensible_heat;
        r.latent_heat = b.latent_heat;
        r.converged = b.converged;
    }
    r.temperature = t0 + pc.damping * (t1 - t0);
    r.temperature_change = abs(r.temperature - t0);
    r.energy_residual = abs(r.net_radiation - r.sensible_heat - r.latent_heat - ground);
    return r;
}

void solve(uint i) {
    float lw = absorbed_longwave(i);
    set_column(ABSORBED_LONGWAVE, i, lw);
    if (elements[i].dynamic == 0u) {
        return;
    }
    Branch a = solve_branch(i, column(T_SUNLIT, i), shortwave_sunlit[i], apar_sunlit[i], column(AN_SUNLIT, i),
                            column(GS_SUNLIT, i), lw);
    Branch b = solve_branch(i, column(T_SHADED, i), shortwave_shaded[i], apar_shaded[i], column(AN_SHADED, i),
                            column(GS_SHADED, i), lw);
    float f = column(SUNLIT_FRACTION, i);
    set_column(T_SUNLIT, i, a.temperature);
    set_column(T_SHADED, i, b.temperature);
    set_column(AN_SUNLIT, i, a.an);
    set_column(AN_SHADED, i, b.an);
    set_column(GS_SUNLIT, i, a.gs);
    set_column(GS_SHADED, i, b.gs);
    set_column(NET_SUNLIT, i, a.net_radiation);
    set_column(NET_SHADED, i, b.net_radiation);
    set_column(SENSIBLE_SUNLIT, i, a.sensible_heat);
    set_column(SENSIBLE_SHADED, i, b.sensible_heat);
    set_column(LATENT_SUNLIT, i, a.latent_heat);
    set_column(LATENT_SHADED, i, b.latent_heat);
    set_column(TEMPERATURE, i, f * a.temperature + (1.0 - f) * b.temperature);
    set_column(AN, i, f * a.an + (1.0 - f) * b.an);
    set_column(GS, i, f * a.gs + (1.0 - f) * b.gs);
    set_column(NET_RADIATION, i, f * a.net_radiation + (1.0 - f) * b.net_radiation);
    set_column(SENSIBLE, i, f * a.sensible_heat + (1.0 - f) * b.sensible_heat);
    set_column(LATENT, i, f * a.latent_heat + (1.0 - f) * b.latent_heat);
    atomicMax(status[0], floatBitsToUint(max(a.temperature_change, b.temperature_change)));
    atomicMax(status[1], floatBitsToUint(max(a.energy_residual, b.energy_residual)));
    atomicMax(status[2], floatBitsToUint(max(a.physiology_change, b.physiology_change)));
    if (!(a.converged && b.converged)) {
        atomicAnd(status[3], 0u);
    }
}

void main() {
    uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (i >= pc.n || pc.columns != 20u) {
        return;
    }
    if (pc.pass_number == 0u) {
        publish(i);
    } else if (pc.pass_number == 1u) {
        solve(i);
    } else {
        set_column(ABSORBED_LONGWAVE, i, absorbed_longwave(i));
    }
}

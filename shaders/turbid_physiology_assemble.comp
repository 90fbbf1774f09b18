#version 460
#extension GL_GOOGLE_include_directive : require
// Static leaf physiology of a turbid domain: per sample, the sunlit and the
// shaded branch's photosynthesis, stomatal conductance, intercellular CO2 and
// fluorescence yield from the radiation state's absorbed PAR.

layout(local_size_x = 128) in;

layout(std430, set = 0, binding = 0) readonly buffer Source { float source[]; };  // 30 columns of n
layout(std430, set = 0, binding = 1) readonly buffer Offsets { uvec2 owner_offsets[]; };

struct Owner {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    uint is_active;
    uint fluorescent;
    float temperature_sunlit;
    float temperature_shaded;
};
layout(std430, set = 0, binding = 2) readonly buffer Owners { Owner owners[]; };
layout(std430, set = 0, binding = 3) readonly buffer Co2 { float co2[]; };
layout(std430, set = 0, binding = 4) readonly buffer Humidity { float humidity[]; };
layout(std430, set = 0, binding = 5) writeonly buffer Values { float values[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Convergence { uint convergence[]; };

layout(push_constant) uniform Push {
    uint n;
    uint owner_count;
    uint max_iterations;
    float tolerance;
} pc;

// Field columns within a branch (sunlit from 1, shaded from 15).
const uint TEMPERATURE = 6;
const uint AN = 7;
const uint GS = 8;
const uint CI = 9;
const uint PHI_F = 10;
const uint APAR = 3;

#include "turbid_owners.glsl"
#include "step_settled.glsl"

// Writes an, gs, ci and phi_f of one branch; returns whether ci settled.
bool photosynthesis(Owner o, float t, float i, float ca, float h, uint base, uint s) {
    const float dt = t - 298.15;
    const float rt = 2478.819 * t;
    const float high = 1.0 + exp((490.0 * t - 150000.0) / (8.314 * t));
    const float vcmax = o.vcmax25 * exp(65330.0 * dt / rt) * 1.2068106 / high;
    const float jmax = o.jmax25 * exp(43540.0 * dt / rt) * 1.2068106 / high;
    const float rd = o.rd25 * exp(46390.0 * dt / rt);
    const float kc = 404.9 * exp(79430.0 * dt / rt);
    const float ko = 278.4 * exp(36380.0 * dt / rt);
    const float k = kc * (1.0 + 209.0 / ko);
    const float gamma = 42.7 * exp(37830.0 * dt / rt);
    const float a = 0.3 * i;
    const float sum = a + jmax;
    const float j4 = 0.25 * (sum - sqrt(max(sum * sum - 2.8 * a * jmax, 0.0))) / 1.4;
    float ci = 0.7 * ca;
    float an = 0.0, gs = 0.0, ci_out = 0.0, a_plus = 0.0;
    bool converged = false;
    float last_step = no_step;
    for (uint iter = 0; iter < pc.max_iterations; ++iter) {
        const float wc = vcmax * (ci - gamma) / (ci + k + 1e-12);
        const float wj = j4 * (ci - gamma) / (ci + 2.0 * gamma + 1e-12);
        an = min(wc, wj) - rd;
        a_plus = max(an, 0.0);
        gs = max(o.ball_berry_intercept, o.ball_berry_intercept + o.ball_berry_slope * a_plus * h / (ca + 1e-12));
        const float next = min(ca, max(10.0, ca - 1.6 * a_plus / (gs + 1e-12)));
        ci_out = next;
        if (step_settled(next, ci, last_step, pc.tolerance)) {
            converged = true;
            break;
        }
        last_step = abs(next - ci);
        ci = next;
    }
    float phi_f = 0.0;
    const float q = o.fluorescent != 0u ? o.quantum_yield : 0.0;
    if (q > 0.0) {
        const float p = 0.425 * i;
        float y = 0.01;
        if (p >= 1e-6) {
            const float r = min(4.0 * a_plus / p, 0.8);
            const float cap = o.jmax25 / 0.8;
            const float z = max(p - cap, 0.0);
            y = 0.05 / (1.0 + 4.0 * r / 0.8 + 2.0 * z / (cap + z + 1e-12));
        }
        phi_f = (q / 0.03) * y;
    }
    const uint n = pc.n;
    values[(base + AN) * n + s] = an;
    values[(base + GS) * n + s] = gs;
    values[(base + CI) * n + s] = ci_out;
    values[(base + PHI_F) * n + s] = phi_f;
    return converged;
}

void main() {
    const uint s = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
    if (s >= pc.n) return;
    const uint n = pc.n;
    const uint owner = turbid_owner_of(s, pc.owner_count);
    const Owner o = owners[owner];
    // p_sun, the four shortwave columns of each branch and the leaf-area weight carry over.
    values[s] = source[s];
    for (uint f = 0; f < 4; ++f) {
        values[(1 + f) * n + s] = source[(1 + f) * n + s];
        values[(15 + f) * n + s] = source[(15 + f) * n + s];
    }
    values[29 * n + s] = source[29 * n + s];
    values[(1 + TEMPERATURE) * n + s] = o.temperature_sunlit;
    values[(15 + TEMPERATURE) * n + s] = o.temperature_shaded;
    uint word = 3u;
    if (o.is_active != 0u) {
        const bool sun = photosynthesis(o, o.temperature_sunlit, source[(1 + APAR) * n + s], co2[owner],
                                        humidity[owner], 1, s);
        const bool shade = photosynthesis(o, o.temperature_shaded, source[(15 + APAR) * n + s], co2[owner],
                                          humidity[owner], 15, s);
        word = (sun ? 1u : 0u) | (shade ? 2u : 0u);
    }
    convergence[s] = word;
}

#version 460
// Static photosynthesis process, one invocation per element: a port of
// solve_element in src/process/photosynthesis_static_elements.cpp.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128) in;

#include "leaf_physiology.glsl"

layout(set = 0, binding = 0) readonly buffer AbsorbedTop { float absorbed_top[]; };
layout(set = 0, binding = 1) readonly buffer AbsorbedBottom { float absorbed_bottom[]; };
layout(set = 0, binding = 2) readonly buffer AbsorbedDirect { float absorbed_direct[]; };
layout(set = 0, binding = 3) readonly buffer Wavelengths { float wavelengths[]; };
layout(set = 0, binding = 4) readonly buffer SunlitFraction { float sunlit_fraction[]; };
layout(set = 0, binding = 5) readonly buffer MaterialIds { int material_ids[]; };
layout(set = 0, binding = 6) readonly buffer MaterialActive { uint material_active[]; };
layout(set = 0, binding = 7) readonly buffer MaterialFluorescent { uint material_fluorescent[]; };
layout(set = 0, binding = 8) readonly buffer TemperatureSunlitIn { float temperature_sunlit_in[]; };
layout(set = 0, binding = 9) readonly buffer Vcmax { float vcmax25[]; };
layout(set = 0, binding = 10) readonly buffer Jmax { float jmax25[]; };
layout(set = 0, binding = 11) readonly buffer Rd { float rd25[]; };
layout(set = 0, binding = 12) readonly buffer Slope { float ball_berry_slope[]; };
layout(set = 0, binding = 13) readonly buffer Intercept { float ball_berry_intercept[]; };
layout(set = 0, binding = 14) readonly buffer QuantumYield { float quantum_yield[]; };
layout(set = 0, binding = 15) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(set = 0, binding = 16) writeonly buffer An { float an_out[]; };
layout(set = 0, binding = 17) writeonly buffer Gs { float gs_out[]; };
layout(set = 0, binding = 18) writeonly buffer PhiF { float phi_f_out[]; };
layout(set = 0, binding = 19) writeonly buffer AparOut { float apar_out[]; };
layout(set = 0, binding = 20) writeonly buffer Active { uint active_out[]; };
layout(set = 0, binding = 21) writeonly buffer Converged { uint converged_out[]; };
layout(set = 0, binding = 22) writeonly buffer TemperatureSunlitOut { float temperature_sunlit_out[]; };
layout(set = 0, binding = 23) writeonly buffer TemperatureShadedOut { float temperature_shaded_out[]; };
layout(set = 0, binding = 24) writeonly buffer SunlitFractionOut { float sunlit_fraction_out[]; };
layout(set = 0, binding = 25) writeonly buffer AparSunlit { float apar_sunlit_out[]; };
layout(set = 0, binding = 26) writeonly buffer AparShaded { float apar_shaded_out[]; };
layout(set = 0, binding = 27) writeonly buffer AnSunlit { float an_sunlit_out[]; };
layout(set = 0, binding = 28) writeonly buffer AnShaded { float an_shaded_out[]; };
layout(set = 0, binding = 29) readonly buffer TemperatureShadedIn { float temperature_shaded_in[]; };

layout(push_constant) uniform Push {
    int n_elements;
    int n_bands;
    int max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
} pc;

void main() {
    uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (i >= uint(pc.n_elements)) {
        return;
    }
    float f = sunlit_fraction[i];
    float t_sunlit = temperature_sunlit_in[i];
    float t_shaded = temperature_shaded_in[i];
    temperature_sunlit_out[i] = t_sunlit;
    temperature_shaded_out[i] = t_shaded;
    sunlit_fraction_out[i] = f;

    int k = material_ids[i];
    if (k < 0 || material_active[k] == 0u) {
        // Outputs were cleared by the host; only the mixed temperature is set.
        temperature_out[i] = (1.0 - f) * t_shaded + f * t_sunlit;
        return;
    }

    uint bands = uint(pc.n_bands);
    float apar = 0.0;
    float apar_direct = 0.0;
    for (uint b = 0; b < bands; ++b) {
        float photons = par_photon_factor(wavelengths[b]);
        if (photons == 0.0) {
            continue;
        }
        uint at = i * bands + b;
        apar += (absorbed_top[at] + absorbed_bottom[at]) * photons;
        apar_direct += absorbed_direct[at] * photons;
    }
    float apar_shaded = max_num(apar - f * apar_direct, 0.0);
    float apar_sunlit = apar_direct + apar_shaded;

    bool fluorescent = material_fluorescent[k] != 0u;
    float yield_k = fluorescent ? quantum_yield[k] : 0.0;
    LeafParameters leaf = LeafParameters(vcmax25[k], jmax25[k], rd25[k], ball_berry_slope[k], ball_berry_intercept[k]);
    LeafPhotosynthesis sunlit = solve_leaf_photosynthesis(t_sunlit, apar_sunlit, pc.co2, pc.relative_humidity, leaf,
                                                          pc.max_iterations, pc.tolerance);
    LeafPhotosynthesis shaded = solve_leaf_photosynthesis(t_shaded, apar_shaded, pc.co2, pc.relative_humidity, leaf,
                                                          pc.max_iterations, pc.tolerance);
    float phi_sunlit = fluorescence_yield(yield_k, apar_sunlit, sunlit.an, leaf.jmax25);
    float phi_shaded = fluorescence_yield(yield_k, apar_shaded, shaded.an, leaf.jmax25);

    temperature_out[i] = f * t_sunlit + (1.0 - f) * t_shaded;
    an_out[i] = f * sunlit.an + (1.0 - f) * shaded.an;
    gs_out[i] = f * sunlit.gs + (1.0 - f) * shaded.gs;
    phi_f_out[i] = fluorescent ? f * phi_sunlit + (1.0 - f) * phi_shaded : 0.0;
    apar_out[i] = apar;
    apar_sunlit_out[i] = apar_sunlit;
    apar_shaded_out[i] = apar_shaded;
    an_sunlit_out[i] = sunlit.an;
    an_shaded_out[i] = shaded.an;
    active_out[i] = 1u;
    converged_out[i] = sunlit.converged && shaded.converged ? 1u : 0u;
}

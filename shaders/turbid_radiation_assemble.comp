#version 460
#extension GL_GOOGLE_include_directive : require
// Radiation state of a turbid domain from the leaf transport's irradiances.
// Mode 1 (per sample): the radiation columns of the 30-column state, the
// convergence word and the absorbed direct / diffuse spectra (sample-major).
// Mode 2 (per owner and band): leaf-area weighted owner means.
// Mode 0 (per sample): the leaf transport's per-sample inputs from the
// domain's samples and the per-owner transport tables.

layout(local_size_x = 128) in;

layout(std430, set = 0, binding = 0) readonly buffer Samples { uint sample_words[]; };  // 24 words each
layout(std430, set = 0, binding = 1) readonly buffer Offsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 2) readonly buffer TotalTop { float total_top[]; };
layout(std430, set = 0, binding = 3) readonly buffer TotalBottom { float total_bottom[]; };
layout(std430, set = 0, binding = 4) readonly buffer DirectTop { float direct_top[]; };
layout(std430, set = 0, binding = 5) readonly buffer DirectBottom { float direct_bottom[]; };
layout(std430, set = 0, binding = 6) readonly buffer SunProbability { float p_sun[]; };
layout(std430, set = 0, binding = 7) readonly buffer Reflectance { float reflectance[]; };
layout(std430, set = 0, binding = 8) readonly buffer BackReflectance { float back_reflectance[]; };
layout(std430, set = 0, binding = 9) readonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = 10) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, set = 0, binding = 11) buffer Values { float values[]; };
layout(std430, set = 0, binding = 12) buffer Convergence { uint convergence[]; };
layout(std430, set = 0, binding = 13) buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, set = 0, binding = 14) buffer DiffuseSpectrum { float diffuse_spectrum[]; };

struct Accumulator {
    float leaf_area;
    float p_sun;
    float direct;
    float diffuse;
    uint support;
    uint unused;
};
layout(std430, set = 0, binding = 15) buffer Accumulators { Accumulator accumulators[]; };
layout(std430, set = 0, binding = 16) readonly buffer OwnerMedium { int owner_medium[]; };
layout(std430, set = 0, binding = 17) readonly buffer OwnerInstance { int owner_instance[]; };
layout(std430, set = 0, binding = 18) readonly buffer OwnerActiveOffsets { int owner_active_offsets[]; };
layout(std430, set = 0, binding = 19) readonly buffer OwnerActiveMedia { int owner_active_medium[]; };
layout(std430, set = 0, binding = 20) readonly buffer OwnerActiveInstances { int owner_active_instance[]; };
layout(std430, set = 0, binding = 21) writeonly buffer SamplePositions { vec4 sample_positions[]; };
layout(std430, set = 0, binding = 22) writeonly buffer SampleNormals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = 23) writeonly buffer SampleMedia { int sample_medium[]; };
layout(std430, set = 0, binding = 24) writeonly buffer SampleInstances { int sample_instance[]; };
layout(std430, set = 0, binding = 25) writeonly buffer SampleActiveOffsets { int sample_active_offsets[]; };
layout(std430, set = 0, binding = 26) writeonly buffer SampleActiveMedia { int sample_active_medium[]; };
layout(std430, set = 0, binding = 27) writeonly buffer SampleActiveInstances { int sample_active_instance[]; };

layout(push_constant) uniform Push {
    uint n;
    uint owners;
    uint bands;
    uint mode;
} pc;

float par_photon_factor(float wavelength_nm) {
    if (!(wavelength_nm >= 400.0 && wavelength_nm <= 700.0)) return 0.0;
    return wavelength_nm * 1e-9 / 0.11962656 * 1e6;
}

float sample_weight(uint s) { return uintBitsToFloat(sample_words[24 * s + 8]); }

#include "turbid_owners.glsl"

vec3 sample_vector(uint s, uint word) {
    const uint at = 24 * s + word;
    return vec3(uintBitsToFloat(sample_words[at]), uintBitsToFloat(sample_words[at + 1]),
                uintBitsToFloat(sample_words[at + 2]));
}

// Every sample of an owner carries the owner's active list; the lists follow
// each other in sample order.
void unpack_sample(uint s) {
    const uint o = turbid_owner_of(s, pc.owners);
    sample_positions[s] = vec4(sample_vector(s, 2), 0.0);
    sample_normals[s] = vec4(sample_vector(s, 5), 0.0);
    sample_medium[s] = owner_medium[o];
    sample_instance[s] = owner_instance[o];
    int start = 0;
    for (uint k = 0; k < o; ++k) {
        const int count = int(owner_offsets[k + 1].x - owner_offsets[k].x);
        start += count * (owner_active_offsets[k + 1] - owner_active_offsets[k]);
    }
    const int first = owner_active_offsets[o];
    const int length = owner_active_offsets[o + 1] - first;
    start += int(s - owner_offsets[o].x) * length;
    sample_active_offsets[s] = start;
    for (int j = 0; j < length; ++j) {
        sample_active_medium[start + j] = owner_active_medium[first + j];
        sample_active_instance[start + j] = owner_active_instance[first + j];
    }
    if (s + 1 == pc.n) sample_active_offsets[pc.n] = start + length;
}

void assemble_sample(uint s) {
    const uint n = pc.n;
    const uint o = turbid_owner_of(s, pc.owners);
    const float p = clamp(p_sun[s], 0.0, 1.0);
    float sun_top = 0.0, sun_bottom = 0.0, shade_top = 0.0, shade_bottom = 0.0, sun_par = 0.0, shade_par = 0.0;
    for (uint b = 0; b < pc.bands; ++b) {
        const uint k = o * pc.bands + b;
        const float af = max(1.0 - reflectance[k] - transmittance[k], 0.0);
        const float ab = max(1.0 - back_reflectance[k] - transmittance[k], 0.0);
        const uint at = s * pc.bands + b;
        const float dt = af * direct_top[at];
        const float db = ab * direct_bottom[at];
        const float ft = max(af * total_top[at] - p * dt, 0.0);
        const float fb = max(ab * total_bottom[at] - p * db, 0.0);
        const float st = dt + ft;
        const float sb = db + fb;
        direct_spectrum[at] = st + sb;
        diffuse_spectrum[at] = ft + fb;
        const float q = par_photon_factor(wavelengths[b]);
        sun_par += (st + sb) * q;
        shade_par += (ft + fb) * q;
        sun_top += st;
        sun_bottom += sb;
        shade_top += ft;
        shade_bottom += fb;
    }
    // Columns: 0 p_sun, 1..14 sunlit fields, 15..28 shaded fields, 29 weight.
    values[s] = p;
    values[1 * n + s] = sun_top;
    values[2 * n + s] = sun_bottom;
    values[3 * n + s] = sun_top + sun_bottom;
    values[4 * n + s] = sun_par;
    values[15 * n + s] = shade_top;
    values[16 * n + s] = shade_bottom;
    values[17 * n + s] = shade_top + shade_bottom;
    values[18 * n + s] = shade_par;
    values[29 * n + s] = sample_weight(s);
    convergence[s] = 3u;
}

void accumulate_owner_band(uint index) {
    const uint o = index / pc.bands;
    const uint b = index % pc.bands;
    const uint first = owner_offsets[o].x;
    const uint last = owner_offsets[o + 1].x;
    float area = 0.0;
    for (uint s = first; s < last; ++s) area += sample_weight(s);
    float sun = 0.0, direct = 0.0, diffuse = 0.0;
    if (last > first && area > 0.0) {
        for (uint s = first; s < last; ++s) {
            const float w = sample_weight(s) / area;
            sun += w * values[s];
            direct += w * direct_spectrum[s * pc.bands + b];
            diffuse += w * diffuse_spectrum[s * pc.bands + b];
        }
    }
    accumulators[index] = Accumulator(area, sun, direct, diffuse, last - first, 0u);
}

void main() {
    const uint index = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
    if (pc.mode == 0u && index < pc.n) {
        unpack_sample(index);
    } else if (pc.mode == 1u && index < pc.n) {
        assemble_sample(index);
    } else if (pc.mode == 2u && index < pc.owners * pc.bands) {
        accumulate_owner_band(index);
    }
}

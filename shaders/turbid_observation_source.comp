#version 460
#extension GL_GOOGLE_include_directive : require
// Front and back spectral sources of a thermal or SIF source field, one
// invocation per (cell, bin, band) element. Mode 0 averages the samples of
// every leaf cell; mode 1 at a level completes the cells of that depth from
// their children, each child's bin weighted by its leaf area.
// Host twin: turbid/state/turbid_source_spectra.h.

#include "turbid_field_grid.glsl"

layout(local_size_x = 128) in;

layout(std430, set = 0, binding = 0) readonly buffer Samples { uint sample_words[]; };  // 24 words each
layout(std430, set = 0, binding = 1) readonly buffer Values { float state_values[]; };
layout(std430, set = 0, binding = 2) readonly buffer Direct { float direct_spectrum[]; };
layout(std430, set = 0, binding = 3) readonly buffer Diffuse { float diffuse_spectrum[]; };
layout(std430, set = 0, binding = 4) readonly buffer Offsets { uvec2 owner_offsets[]; };
struct Cell {
    uvec2 morton;
    uint parent;
    uint owner;
    uint depth;
    uint sample_count;
};
layout(std430, set = 0, binding = 5) readonly buffer Cells { Cell cells[]; };
layout(std430, set = 0, binding = 6) readonly buffer Bounds { float bounds[]; };
layout(std430, set = 0, binding = 7) readonly buffer Bins { float bin_words[]; };  // 8 words per bin
layout(std430, set = 0, binding = 8) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, set = 0, binding = 9) readonly buffer First { float first_table[]; };
layout(std430, set = 0, binding = 10) readonly buffer Second { float second_table[]; };
layout(std430, set = 0, binding = 11) buffer Front { float front[]; };
layout(std430, set = 0, binding = 12) buffer Back { float back[]; };

layout(push_constant) uniform Push {
    uint mode;
    uint kind;
    uint sample_count;
    uint cell_count;
    uint band_count;
    uint excitation_count;
    uint level;
    uint zero;
} pc;

const uint temperature_field = 6u;
const uint phi_f_field = 10u;

// Spectral radiance per nm, W m^-2 sr^-1 nm^-1.
float planck_per_nm(float wavelength_nm, float temperature_k) {
    if (temperature_k <= 0.0 || wavelength_nm <= 0.0) return 0.0;
    const float lambda_um = wavelength_nm * 1e-3;
    const float x = 14387.768775039337 / (lambda_um * temperature_k);
    if (x > 80.0) return 0.0;
    const float em1 = x < 1e-2 ? x * (1.0 + x * (0.5 + x / 6.0)) : exp(x) - 1.0;
    const float lambda5 = lambda_um * lambda_um * lambda_um * lambda_um * lambda_um;
    return 1.1910429723971884e8 / (lambda5 * em1) * 1e-3;
}

float column(uint field, bool sunlit, uint s) {
    return state_values[((sunlit ? 1u : 15u) + field) * pc.sample_count + s];
}

// Front (x) and back (y) source of one sample in band k.
vec2 sample_source(uint s, uint k) {
    const float p = state_values[s];
    if (pc.kind != 2u) {
        const float w = wavelengths[k];
        const float value = (p * planck_per_nm(w, column(temperature_field, true, s)) +
                             (1.0 - p) * planck_per_nm(w, column(temperature_field, false, s))) * first_table[k];
        return vec2(value);
    }
    const uint e = pc.excitation_count;
    const float sunlit = p * column(phi_f_field, true, s);
    const float shaded = (1.0 - p) * column(phi_f_field, false, s);
    vec2 sum = vec2(0.0);
    for (uint j = 0u; j < e; ++j) {
        const float t = direct_spectrum[s * e + j] * sunlit + diffuse_spectrum[s * e + j] * shaded;
        sum += vec2(first_table[k * e + j], second_table[k * e + j]) * t;
    }
    return sum;
}

bool is_leaf(uint c) { return c + 1u >= pc.cell_count || cells[c + 1u].parent != c; }

void main() {
    const uint t = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
    const uint bands = pc.band_count;
    if (t >= pc.cell_count * 32u * bands) return;
    const uint c = t / (32u * bands);
    const uint b = (t / bands) % 32u;
    const uint k = t % bands;
    const Cell cell = cells[c];
    vec2 sum = vec2(0.0);
    float weight = 0.0;
    if (pc.mode == 0u) {
        // The first invocation of a leaf cell fills all its bins and bands in
        // one pass over the owner's samples; the bin weights are the assembly's.
        if (b != 0u || k != 0u || !is_leaf(c)) return;
        const uint first = c * 32u * bands;
        for (uint e = 0u; e < 32u * bands; ++e) {
            front[first + e] = 0.0;
            back[first + e] = 0.0;
        }
        const uint at = 8u * cell.owner;
        const vec3 lo = vec3(bounds[at], bounds[at + 1u], bounds[at + 2u]);
        const vec3 hi = vec3(bounds[at + 4u], bounds[at + 5u], bounds[at + 6u]);
        for (uint s = owner_offsets[cell.owner].x; s < owner_offsets[cell.owner + 1u].x; ++s) {
            const uint word = 24u * s;
            const vec3 position = vec3(uintBitsToFloat(sample_words[word + 2u]),
                                       uintBitsToFloat(sample_words[word + 3u]),
                                       uintBitsToFloat(sample_words[word + 4u]));
            if (prefix(octant_path(position, lo, hi), cell.depth) != cell.morton.x) continue;
            const vec3 normal = vec3(uintBitsToFloat(sample_words[word + 5u]),
                                     uintBitsToFloat(sample_words[word + 6u]),
                                     uintBitsToFloat(sample_words[word + 7u]));
            const uint slot = first + orientation_bin(normal) * bands;
            const float w = uintBitsToFloat(sample_words[word + 8u]);
            for (uint band = 0u; band < bands; ++band) {
                const vec2 value = w * sample_source(s, band);
                front[slot + band] += value.x;
                back[slot + band] += value.y;
            }
        }
        for (uint bin = 0u; bin < 32u; ++bin) {
            const float weight = bin_words[8u * (32u * c + bin)];
            for (uint band = 0u; band < bands; ++band) {
                const uint element = first + bin * bands + band;
                front[element] = weight > 0.0 ? front[element] / weight : 0.0;
                back[element] = weight > 0.0 ? back[element] / weight : 0.0;
            }
        }
        return;
    } else {
        if (cell.depth != pc.level || is_leaf(c)) return;
        for (uint j = c + 1u; j < pc.cell_count && cells[j].depth > cell.depth; ++j) {
            if (cells[j].parent != c) continue;
            const float w = bin_words[8u * (32u * j + b)];
            const uint element = (32u * j + b) * bands + k;
            weight += w;
            sum += w * vec2(front[element], back[element]);
        }
    }
    front[t] = weight > 0.0 ? sum.x / weight : 0.0;
    back[t] = weight > 0.0 ? sum.y / weight : 0.0;
}

#version 460
#extension GL_GOOGLE_include_directive : require
// One point-and-direction query of an assembled orientation field: the
// deepest cell of the owner on the point's path, then the first cell towards
// the root whose bin of the direction holds weight.
// Host twin: turbid/state/turbid_field_lookup.h.

#include "turbid_field_grid.glsl"

layout(local_size_x = 1) in;

struct Cell {
    uvec2 morton;
    uint parent;
    uint owner;
    uint depth;
    uint sample_count;
};
layout(std430, set = 0, binding = 0) readonly buffer Cells { Cell cells[]; };
layout(std430, set = 0, binding = 1) readonly buffer Bounds { float bounds[]; };
layout(std430, set = 0, binding = 2) readonly buffer Bins { float bin_words[]; };  // 8 words per bin
layout(std430, set = 0, binding = 3) writeonly buffer Result {
    float value;
    uint matched_depth;
    uint fallback_depth;
    uint found;
} result;

layout(push_constant) uniform Push {
    vec3 position;
    uint zero0;
    vec3 direction;
    uint zero1;
    uint owner_count;
    uint cell_count;
    uint kind;
    uint owner;
} pc;

void main() {
    const uint at = 8u * pc.owner;
    const uint path = octant_path(pc.position, vec3(bounds[at], bounds[at + 1u], bounds[at + 2u]),
                                  vec3(bounds[at + 4u], bounds[at + 5u], bounds[at + 6u]));
    uint match = 0xFFFFFFFFu;
    for (uint c = 0u; c < pc.cell_count; ++c) {
        const Cell cell = cells[c];
        if (cell.owner != pc.owner || cell.depth > max_depth || cell.morton.x != prefix(path, cell.depth)) continue;
        if (match == 0xFFFFFFFFu || cell.depth > cells[match].depth) match = c;
    }
    result.found = 0u;
    result.value = 0.0;
    result.matched_depth = 0u;
    result.fallback_depth = 0u;
    if (match == 0xFFFFFFFFu) return;
    const uint bin = orientation_bin(pc.direction);
    result.matched_depth = cells[match].depth;
    for (uint c = match; c != 0xFFFFFFFFu; c = cells[c].parent) {
        const uint word = 8u * (32u * c + bin);
        if (bin_words[word] > 0.0) {
            result.value = bin_words[word + 1u + pc.kind];
            result.fallback_depth = cells[c].depth;
            result.found = 1u;
            return;
        }
    }
}

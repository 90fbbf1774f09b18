#version 460
// Weighted per-owner moments of a turbid state: one invocation per
// (owner, field) record. Values are 30 columns of n floats: p_sun, 14 sunlit
// fields, 14 shaded fields, leaf-area weight.

layout(local_size_x = 128) in;

layout(std430, set = 0, binding = 0) readonly buffer Values { float values[]; };
layout(std430, set = 0, binding = 1) readonly buffer Flags { uint flags[]; };
layout(std430, set = 0, binding = 2) readonly buffer Offsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer Fields { uint field_codes[]; };

struct Record {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    uint support;
    uint converged;
    float p_sun;
};
layout(std430, set = 0, binding = 4) writeonly buffer Output { Record records[]; };

layout(push_constant) uniform Push {
    uint sample_count;
    uint owner_count;
    uint field_count;
    uint zero;
} pc;

void main() {
    const uint index = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
    if (index >= pc.owner_count * pc.field_count) {
        return;
    }
    const uint owner = index / pc.field_count;
    const uint field = field_codes[index % pc.field_count];
    const uint first = owner_offsets[owner].x;
    const uint last = owner_offsets[owner + 1].x;
    const uint n = pc.sample_count;
    float area = 0.0;
    for (uint i = first; i < last; ++i) {
        area += values[29 * n + i];
    }
    float p_sun = 0.0, mean = 0.0, second = 0.0, sunlit = 0.0, shaded = 0.0;
    uint converged = 0;
    for (uint i = first; i < last; ++i) {
        const float w = area > 0.0 ? values[29 * n + i] / area : 0.0;
        const float p = values[i];
        const float s = values[(1 + field) * n + i];
        const float h = values[(15 + field) * n + i];
        p_sun += w * p;
        mean += w * (p * s + (1.0 - p) * h);
        second += w * (p * s * s + (1.0 - p) * h * h);
        sunlit += w * p * s;
        shaded += w * (1.0 - p) * h;
        converged += flags[i] == 3u ? 1u : 0u;
    }
    if (p_sun > 0.0) sunlit /= p_sun;
    if (p_sun < 1.0) shaded /= 1.0 - p_sun;
    Record r;
    r.leaf_area = area;
    r.mean = mean;
    r.sunlit_mean = sunlit;
    r.shaded_mean = shaded;
    r.second_moment = second;
    r.support = last - first;
    r.converged = converged;
    r.p_sun = p_sun;
    records[index] = r;
}

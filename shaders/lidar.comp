#version 460
// Lidar pulses against the scene's surfaces. Ports the surface returns of the
// CPU renderer src/cpu/lidar_renderer.cpp (direct_pulse, trace_beam and
// add_surface_return); the host convolves the waveforms and finds the returns.
//
// Waveform mode: one invocation per pulse and beam sample, adding its return
// into the pulse's range bins. Direct mode: one invocation per pulse, one
// record per surface hit within the range gate.
#extension GL_EXT_ray_query : require

layout(local_size_x = 64) in;

struct MeshRecord { uint vertex_offset; uint normal_offset; uint triangle_offset; int material; };
struct InstanceRecord { vec4 normal_rows[3]; uint mesh_id; uint pad0; uint pad1; uint pad2; };
struct MaterialRecord { uint type; int offset; uint reserved; uint zero; float scalars[8]; };

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = 2) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 4) readonly buffer Meshes { MeshRecord meshes[]; };
layout(std430, set = 0, binding = 5) readonly buffer Instances { InstanceRecord instances[]; };
layout(std430, set = 0, binding = 6) readonly buffer Materials { MaterialRecord materials[]; };
layout(std430, set = 0, binding = 7) readonly buffer Params { float params[]; };
layout(std430, set = 0, binding = 8) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 9) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 10) readonly buffer BeamOffsets { vec4 beam_offsets[]; };
layout(std430, set = 0, binding = 11) readonly buffer BeamWeights { float beam_weights[]; };
layout(std430, set = 0, binding = 12) buffer Waveform { uint waveform[]; };
layout(std430, set = 0, binding = 13) buffer Records { float records[]; };
layout(std430, set = 0, binding = 14) buffer Counter { uint counter; };

layout(push_constant) uniform Push {
    int num_pulses; int beam_samples; int num_bins; int num_wavelengths;
    int bands; int material_count; uint groups_x; uint direct_mode;
    float beam_half_angle; float pulse_energy; float sensor_area; float range_resolution;
    float min_range; float max_range; int medium_count;
} pc;

const float PI = 3.14159265358979;

// Float addition by compare-and-swap on the value's bits.
void add_to_bin(uint index, float value) {
    uint old = waveform[index];
    while (true) {
        const uint desired = floatBitsToUint(uintBitsToFloat(old) + value);
        const uint seen = atomicCompSwap(waveform[index], old, desired);
        if (seen == old) break;
        old = seen;
    }
}

float spectral_at(int index) {
    return index < 0 || index >= int(params.length()) ? 0.0 : params[index];
}

void main() {
    const uint i = gl_WorkGroupID.y * pc.groups_x * 64u + gl_WorkGroupID.x * 64u + gl_LocalInvocationID.x;
    const uint samples = pc.direct_mode != 0u ? 1u : uint(pc.beam_samples);
    if (i >= uint(pc.num_pulses) * samples) return;
    const uint p = i / samples;
    const uint s = i % samples;
    const vec3 o = origins[p].xyz;
    const vec3 pulse = directions[p].xyz;  // unit length, made so by the host
    vec3 d = pulse;
    if (pc.direct_mode == 0u) {
        vec3 b;
        if (abs(pulse.x) > abs(pulse.y)) {
            const float inv = 1.0 / sqrt(pulse.x * pulse.x + pulse.z * pulse.z);
            b = vec3(pulse.z * inv, 0.0, -pulse.x * inv);
        } else {
            const float inv = 1.0 / sqrt(pulse.y * pulse.y + pulse.z * pulse.z);
            b = vec3(0.0, pulse.z * inv, -pulse.y * inv);
        }
        const vec3 t = cross(b, pulse);
        const vec2 offset = beam_offsets[s].xy;
        d = normalize(pulse + tan(pc.beam_half_angle) * (offset.x * t + offset.y * b));
    }

    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, o, 1e-4, d, 1e30);
    while (rayQueryProceedEXT(q)) {
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return;
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(q, true);
    const int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
    const vec2 uv = rayQueryGetIntersectionBarycentricsEXT(q, true);
    const InstanceRecord rec = instances[instance];
    const MeshRecord mesh = meshes[rec.mesh_id];
    const uvec4 tri = triangles[mesh.triangle_offset + uint(primitive)];
    const vec3 position = o + rayQueryGetIntersectionTEXT(q, true) * d;
    const mat3 normal_matrix = transpose(mat3(rec.normal_rows[0].xyz, rec.normal_rows[1].xyz, rec.normal_rows[2].xyz));
    const vec3 v0 = vertices[mesh.vertex_offset + tri.x].xyz;
    vec3 geometric = normal_matrix * cross(vertices[mesh.vertex_offset + tri.y].xyz - v0,
                                           vertices[mesh.vertex_offset + tri.z].xyz - v0);
    geometric = length(geometric) > 0.0 ? normalize(geometric) : vec3(0.0, 0.0, 1.0);
    vec3 normal = geometric;
    if (mesh.normal_offset != 0xFFFFFFFFu) {  // marks a mesh without normals
        const vec3 interpolated = (1.0 - uv.x - uv.y) * normals[mesh.normal_offset + tri.x].xyz +
                                  uv.x * normals[mesh.normal_offset + tri.y].xyz +
                                  uv.y * normals[mesh.normal_offset + tri.z].xyz;
        const vec3 shaded = normal_matrix * interpolated;
        if (length(shaded) > 0.0) normal = normalize(shaded);
    }
    const bool back_face = dot(d, geometric) > 0.0;
    const float range = length(position - o);
    if (range < pc.min_range || range > pc.max_range) return;
    const int material = mesh.material;
    const bool known = material >= 0 && material < pc.material_count;

    if (pc.direct_mode != 0u) {
        const float rho = known ? spectral_at(materials[material].offset) : 0.0;
        const float intensity = abs(dot(d, normal)) * (rho * pc.pulse_energy) * pc.sensor_area / (PI * range * range);
        const uint slot = atomicAdd(counter, 1u);
        if (slot >= uint(pc.num_pulses)) return;
        records[6u * slot + 0u] = position.x;
        records[6u * slot + 1u] = position.y;
        records[6u * slot + 2u] = position.z;
        records[6u * slot + 3u] = intensity;
        records[6u * slot + 4u] = float(p);
        records[6u * slot + 5u] = range;
        return;
    }
    const int bin = int((range - pc.min_range) / pc.range_resolution);
    if (bin < 0 || bin >= pc.num_bins) return;
    const float c = abs(dot(d, normal));
    if (c < 1e-6 || !known) return;
    const float a = beam_weights[s] * pc.pulse_energy * (pc.sensor_area / (range * range)) * c / PI;
    int offset = materials[material].offset;
    if (materials[material].type == 13u && back_face) offset += pc.bands;
    const uint base = (p * uint(pc.num_bins) + uint(bin)) * uint(pc.num_wavelengths);
    for (int w = 0; w < pc.num_wavelengths; ++w) {
        const float value = spectral_at(offset + w) * a;
        if (value > 0.0) add_to_bin(base + uint(w), value);
    }
}

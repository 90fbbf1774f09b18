#version 460
// Lidar pulses against the scene. Ports the CPU renderer
// src/cpu/lidar_renderer.cpp (direct_pulse, trace_beam, walk,
// medium_coefficients, add_surface_return and add_volume_return); the host
// convolves the waveforms and finds the returns.
//
// Waveform mode: one invocation per pulse and beam sample, adding its return
// into the pulse's range bins; among optical turbid media the beam walks
// through the medium boundaries to the first opaque surface and the leaves
// add a volume return. Direct mode: one invocation per pulse, one record per
// surface hit within the range gate.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_ARB_gpu_shader_fp64 : require
#extension GL_EXT_control_flow_attributes : require

layout(local_size_x = 64) in;

struct MeshRecord { uint vertex_offset; uint normal_offset; uint triangle_offset; int material; };
struct InstanceRecord { vec4 normal_rows[3]; uint mesh_id; uint pad0; int outward; int lattice; vec4 slabs[4]; };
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
    float scene_bottom; float scene_top;  // no medium reaches past these heights
    uint first_group;  // of this dispatch, in the whole run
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

struct Hit {
    bool hit;
    float t;
    vec3 position;
    vec3 normal;
    vec3 geometric_normal;  // of the face, for the reach past a crossing
    int material_id;
    int instance_id;
    int global_primitive_id;  // of a lattice event: the instance of the cell left, -1 for none
    int face;  // the built primitive index, as skip lists hold it
    bool back_face;
};

#define PRIMITIVE_ORDER_BINDING 17
#include "surface_hit.glsl"
#include "turbid_skip.glsl"
#define LATTICE_BINDING 18
#define LATTICE_CELL_BINDING 19
#include "turbid_lattice.glsl"

// The nearest face of the ray past the walk's skipped faces, lattice cells left out.
Hit trace_faces(vec3 o, vec3 d, float t_min, int walk) {
    Hit h;
    h.hit = false;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, walk_ray_flags(walk), SCENE_INSTANCES, o, t_min, d, 1e30);
    while (rayQueryProceedEXT(q)) {
        if (!skipped_candidate(q, walk)) rayQueryConfirmIntersectionEXT(q);
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return h;
    const int instance = hit_instance(q);
    const int primitive = hit_primitive(q);
    const vec2 uv = rayQueryGetIntersectionBarycentricsEXT(q, true);
    const InstanceRecord rec = instances[instance];
    const MeshRecord mesh = meshes[rec.mesh_id];
    const uvec4 tri = triangles[mesh.triangle_offset + uint(primitive)];
    h.hit = true;
    h.t = rayQueryGetIntersectionTEXT(q, true);
    h.position = o + h.t * d;
    const NormalTransform transform = normal_transform_of(rec.normal_rows);
    // The corners in a kept loop: lavapipe compiles each read of a buffer once per lane and value.
    const bool shaded = mesh.normal_offset != 0xFFFFFFFFu;  // false marks a mesh without normals
    vec3 corner[3];
    vec3 corner_normal[3];
    [[dont_unroll]] for (int k = 0; k < 3; ++k) {
        corner[k] = vertices[mesh.vertex_offset + tri[k]].xyz;
        if (shaded) corner_normal[k] = normals[mesh.normal_offset + tri[k]].xyz;
    }
    const vec3 geometric = world_face_normal(transform, winding_normal(corner[0], corner[1], corner[2]));
    h.normal = geometric;
    h.geometric_normal = geometric;
    if (shaded) {
        h.normal = world_shading_normal(transform, corner_normal[0], corner_normal[1], corner_normal[2], uv, geometric);
    }
    h.back_face = dot(d, geometric) > 0.0;
    h.material_id = mesh.material;
    h.instance_id = instance;
    h.global_primitive_id = -1;
    h.face = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
    return h;
}

// The single ray-query call site of the shader; the ray of a walk skips the
// faces on the walk's skip list (NO_SKIP: none) and meets the lattices' events.
Hit trace_ray(vec3 o, vec3 d, float t_min, int walk) {
    return turbid_lattice_merge(trace_faces(o, d, t_min, walk), o, d, t_min, 1e30, walk, false);
}

#define MEDIA_BINDING 15
#define MEDIUM_MAP_BINDING 16
#define MEDIUM_COUNT pc.medium_count
#define TURBID_TILE_X 0.0
#define TURBID_TILE_Y 0.0
#define MEDIUM_MAP_LENGTH int(medium_map.length())
#include "turbid_media.glsl"

const int MEMBERS = 0;  // pair set of the media the beam is inside
const float MIN_BIN_RANGE = 1e-6;

bool known_material(int material) { return material >= 0 && material < pc.material_count; }

// Backscatter share of the leaf-angle distribution for a beam of vertical cosine mu.
float leaf_orientation_factor(int leaf_angle_type, float mu) {
    if (leaf_angle_type == 0) return 1.0 / 3.0;
    if (leaf_angle_type == 1) return 0.625 * mu * mu + 0.125;
    if (leaf_angle_type == 2) return 0.375 - 0.125 * mu * mu;
    return 0.25 * mu * mu + 0.25;
}

// Backscatter coefficient of medium m at wavelength w (medium_coefficients).
float medium_backscatter(int m, float mu, int w) {
    const int material = media[m].material_id;
    if (!known_material(material)) return 0.0;
    const float k = leaf_orientation_factor(media[m].leaf_angle_type, mu) * media[m].leaf_area_density * 0.5;
    const int offset = materials[material].offset;
    if (materials[material].type == 13u) {
        return (spectral_at(offset + w) + spectral_at(offset + pc.bands + w)) * k / PI;
    }
    return 2.0 * spectral_at(offset + w) * k / PI;
}

// The medium bins of the walk so far: optical depth before the last bin
// reached, that bin and its extinction (the CPU's sigma_bins, streamed: the
// segments of a walk come in range order and share no bin).
float walk_depth;
float depth_before_last;
int last_bin;
float last_sigma;

// The bins whose centres lie in [u, v) inside the members: their volume
// return (add_volume_return) and their optical depth (accumulate).
void cross_segment(float u, float v, vec3 d, uint base, float weight) {
    if (!(u < v) || member_count[MEMBERS] == 0) return;
    const float dr = pc.range_resolution;
    const float first = ceil((u - pc.min_range) / dr - 0.5);
    const float end = ceil((v - pc.min_range) / dr - 0.5);
    const int k_lo = int(max(first, 0.0));
    const int k_hi = int(min(end, float(pc.num_bins)));
    const float mu = min(abs(d.z), 1.0);
    float sigma = 0.0;
    int extinguishing = 0;  // the members of positive extinction, a bit each
    for (int j = 0; j < member_count[MEMBERS]; ++j) {
        const float s = optical_turbid_extinction(member_medium[8 * MEMBERS + j], mu);
        if (s > 0.0) {
            sigma += s;
            extinguishing |= 1 << j;
        }
    }
    for (int k = k_lo; k < k_hi; ++k) {
        depth_before_last = walk_depth;
        last_bin = k;
        last_sigma = sigma;
        if (sigma > 0.0) {
            const float t = exp(-(walk_depth + 0.5 * sigma * dr));
            const float r = max(MIN_BIN_RANGE, pc.min_range + (float(k) + 0.5) * dr);
            const float c = weight * pc.pulse_energy * pc.sensor_area * dr * t / (r * r);
            if (c > 0.0) {
                for (int w = 0; w < pc.num_wavelengths; ++w) {
                    float beta = 0.0;
                    for (int j = 0; j < member_count[MEMBERS]; ++j) {
                        const int m = member_medium[8 * MEMBERS + j];
                        if (((extinguishing >> j) & 1) != 0) beta += medium_backscatter(m, mu, w);
                    }
                    if (beta > 0.0) add_to_bin(base + uint(k * pc.num_wavelengths + w), beta * c);
                }
            }
        }
        walk_depth += sigma * dr;
    }
}

// lidar_range_bin() of lidar_turbid_steps.h: a range within 10 ppm of a
// bin's start falls in that bin.
int lidar_range_bin(float range) {
    const float q = (range - pc.min_range) / pc.range_resolution;
    const float k = floor(q + 0.5);
    return int(k > q && k - q <= 1e-5 * k ? k : q);
}

// lidar_box_exit() of lidar_turbid_steps.h: the nearest point before limit
// where the beam leaves the box of a member other than hit_instance; its slot
// in exit_slot, -1 for none.
float lidar_box_exit(int hit_instance, vec3 origin, vec3 d, float start, float limit, out int exit_slot) {
    exit_slot = -1;
    float exit_t = limit;
    for (int k = 0; k < member_count[MEMBERS]; ++k) {
        const int instance = member_instance[8 * MEMBERS + k];
        if (instance == hit_instance) continue;
        const float t = turbid_box_exit_before(instance, origin, d, start, exit_t);
        if (t < 3.0e38) {
            exit_t = t;
            exit_slot = k;
        }
    }
    return exit_t;
}

void remove_lidar_member(int slot) {
    for (int j = slot + 1; j < member_count[MEMBERS]; ++j) {
        member_medium[8 * MEMBERS + j - 1] = member_medium[8 * MEMBERS + j];
        member_instance[8 * MEMBERS + j - 1] = member_instance[8 * MEMBERS + j];
        member_value[8 * MEMBERS + j - 1] = member_value[8 * MEMBERS + j];
    }
    member_count[MEMBERS] -= 1;
}

// add_surface_return(): the surface at range in the pulse's bins, attenuated
// by the media in front of it.
void add_surface_return(float range, vec3 normal, int material, bool back_face, vec3 d, uint base, float weight) {
    if (range < pc.min_range || range > pc.max_range) return;
    const int bin = lidar_range_bin(range);
    if (bin < 0 || bin >= pc.num_bins) return;
    float transmittance = 1.0;
    if (pc.medium_count > 0) {
        const float depth = last_bin == bin ? depth_before_last + 0.5 * last_sigma * pc.range_resolution : walk_depth;
        transmittance = exp(-max(depth, 0.0));
    }
    const float c = abs(dot(d, normal));
    if (c < 1e-6 || !known_material(material)) return;
    const float a = weight * pc.pulse_energy * (pc.sensor_area / (range * range)) * c / PI;
    int offset = materials[material].offset;
    if (materials[material].type == 13u && back_face) offset += pc.bands;
    for (int w = 0; w < pc.num_wavelengths; ++w) {
        const float value = spectral_at(offset + w) * a * transmittance;
        if (value > 0.0) add_to_bin(base + uint(bin * pc.num_wavelengths + w), value);
    }
}

void main() {
    const uint group = pc.first_group + gl_WorkGroupID.y * pc.groups_x + gl_WorkGroupID.x;
    const uint i = group * 64u + gl_LocalInvocationID.x;
    const bool direct = pc.direct_mode != 0u;
    const uint samples = direct ? 1u : uint(pc.beam_samples);
    if (i >= uint(pc.num_pulses) * samples) return;
    const uint p = i / samples;
    const uint s = i % samples;
    const vec3 o = origins[p].xyz;
    const vec3 pulse = directions[p].xyz;  // unit length, made so by the host
    vec3 d = pulse;
    if (!direct) {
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
    const uint base = p * uint(pc.num_bins) * uint(pc.num_wavelengths);
    const float weight = beam_weights[s];

    // walk(): among media the beam passes their boundaries, starting inside
    // the media that enclose the sensor.
    const bool among_media = !direct && pc.medium_count > 0;
    walk_depth = 0.0;
    depth_before_last = 0.0;
    last_bin = -1;
    last_sigma = 0.0;
    member_count[MEMBERS] = 0;
    clear_skip(MEMBERS);
    bool casting = among_media && o.z >= pc.scene_bottom && o.z <= pc.scene_top;
    if (casting) start_enclosing_cast(o, d, MEMBERS, 0.0);
    float origin_range = 0.0;  // range of the current ray's origin
    vec3 from = o;
    float start = 0.0;
    float pending = -1.0;  // range from which the members after a run of crossings at one point count
    int stalled = 0;
    while (true) {
        const Hit h = trace_ray(casting ? cast_origin : from, d, casting ? cast_t_min : (start > 0.0 ? 0.0 : 1e-4),
                                casting ? CAST_WALK : MEMBERS);
        if (casting) {
            casting = enclosing_cast_step(h);
            continue;
        }
        if (!h.hit) return;
        if (direct) {
            const float range = length(h.position - o);
            if (range < pc.min_range || range > pc.max_range) return;
            const float rho = known_material(h.material_id) ? spectral_at(materials[h.material_id].offset) : 0.0;
            const float intensity = abs(dot(d, h.normal)) * (rho * pc.pulse_energy) * pc.sensor_area / (PI * range * range);
            const uint slot = atomicAdd(counter, 1u);
            if (slot >= uint(pc.num_pulses)) return;
            records[6u * slot + 0u] = h.position.x;
            records[6u * slot + 1u] = h.position.y;
            records[6u * slot + 2u] = h.position.z;
            records[6u * slot + 3u] = intensity;
            records[6u * slot + 4u] = float(p);
            records[6u * slot + 5u] = range;
            return;
        }
        // The range is passed as computed: the compiler simplifies its square.
        if (!among_media) {
            add_surface_return(length(h.position - o), h.normal, h.material_id, h.back_face, d, base, weight);
            return;
        }
        // As the CPU walk: the members whose boxes the beam leaves before the face met count up to there, a segment
        // each round, then the segment up to the face.
        const float next = origin_range + h.t;
        int medium = -1;
        for (;;) {
            int exit_slot;
            const float exit_t = lidar_box_exit(h.instance_id, from, d, start, h.t, exit_slot);
            const float u = max(pc.min_range, pending >= 0.0 ? pending : origin_range + start);
            float v = min(pc.max_range, origin_range + exit_t);
            if (exit_slot < 0) {
                if (next > pc.max_range) {
                    v = pc.max_range;
                } else {
                    medium = medium_of_material(h.material_id);
                    // As the CPU walk (lidar_crossing_at_last): a crossing at the point of the last leaves the
                    // gaps between those faces to the members after them; a lattice event lies where it is,
                    // however near.
                    const bool at_last = medium >= 0 && !turbid_lattice_event(h) &&
                                         h.t - start <= turbid_event_reach(h.position);
                    pending = at_last ? u : -1.0;
                    v = at_last ? u : min(pc.max_range, next);  // none at the last point
                }
            }
            cross_segment(u, v, d, base, weight);
            if (exit_slot < 0) break;
            if (origin_range + exit_t > pc.max_range) return;
            remove_lidar_member(exit_slot);
            pending = origin_range + exit_t;
        }
        if (next > pc.max_range) return;
        if (medium < 0) {
            add_surface_return(next, h.normal, h.material_id, h.back_face, d, base, weight);
            return;
        }
        if (turbid_crossing_stalls(stalled, h.t, start, h.position)) return;
        cross_boundary_hit(MEMBERS, medium, h, d, -1);
        skip_crossed_face(MEMBERS, from, start, h.position, d, h.t, h.instance_id, h.face,
                          abs(dot(d, h.geometric_normal)));
        origin_range = next - start;
    }
}

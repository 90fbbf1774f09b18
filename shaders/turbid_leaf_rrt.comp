#version 460
// Reverse transport to virtual leaves inside optical turbid media, the device
// form of src/cpu/turbid_leaf_transport.cpp: one invocation traces one ray of
// one band of one sample (the upper and the lower face, and for ray 0 the sun
// march), with the generator stream of the CPU transport.
//
// Outputs are sample-major [n x B]; the rays of one (sample, band) are
// consecutive threads, summed in the workgroup before one atomic add.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_ARB_gpu_shader_fp64 : require
#extension GL_EXT_control_flow_attributes : require

layout(local_size_x = 64) in;

struct MeshRecord { uint vertex_offset; uint normal_offset; uint triangle_offset; int material; };
struct InstanceRecord { vec4 normal_rows[3]; uint mesh_id; uint primitive_offset; int outward; int lattice; vec4 slabs[4]; };
struct MaterialRecord { uint type; int offset; uint reserved; uint zero; float scalars[8]; };

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = 2) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 4) readonly buffer Meshes { MeshRecord meshes[]; };
layout(std430, set = 0, binding = 5) readonly buffer Instances { InstanceRecord instances[]; };
layout(std430, set = 0, binding = 6) readonly buffer Materials { MaterialRecord materials[]; };
layout(std430, set = 0, binding = 7) readonly buffer Params { float params[]; };
layout(std430, set = 0, binding = 10) readonly buffer Positions { vec4 sample_positions[]; };
layout(std430, set = 0, binding = 11) readonly buffer SampleNormals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = 12) readonly buffer SampleMedia { int sample_medium[]; };
layout(std430, set = 0, binding = 13) readonly buffer SampleInstances { int sample_instance[]; };
layout(std430, set = 0, binding = 14) readonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, set = 0, binding = 15) readonly buffer ActiveMedia { int active_medium[]; };
layout(std430, set = 0, binding = 16) readonly buffer ActiveInstances { int active_instance[]; };
layout(std430, set = 0, binding = 17) readonly buffer Reflectance { float medium_reflectance[]; };
layout(std430, set = 0, binding = 18) readonly buffer BackReflectance { float medium_back_reflectance[]; };
layout(std430, set = 0, binding = 19) readonly buffer Transmittance { float medium_transmittance[]; };
layout(std430, set = 0, binding = 20) readonly buffer Sun { float sun_irradiance[]; };
layout(std430, set = 0, binding = 21) readonly buffer Sky { float sky_radiance[]; };
layout(std430, set = 0, binding = 22) readonly buffer SkyTable { float sky_table[]; };
layout(std430, set = 0, binding = 23) buffer TotalTop { uint total_top[]; };
layout(std430, set = 0, binding = 24) buffer TotalBottom { uint total_bottom[]; };
layout(std430, set = 0, binding = 25) buffer DirectTop { float direct_top[]; };
layout(std430, set = 0, binding = 26) buffer DirectBottom { float direct_bottom[]; };
layout(std430, set = 0, binding = 27) buffer SunlitProbability { float sunlit_probability[]; };
layout(std430, set = 0, binding = 28) readonly buffer InstanceLongwave { float instance_lw[]; };
layout(std430, set = 0, binding = 29) readonly buffer InstanceEmissivity { float instance_eps[]; };
layout(std430, set = 0, binding = 30) readonly buffer PrimitiveTemperatures { float primitive_temperature[]; };
layout(std430, set = 0, binding = 31) readonly buffer PrimitiveEmissivities { float primitive_emissivity[]; };

layout(push_constant) uniform Push {
    uint samples;
    int bands;
    int rays;
    int max_depth;
    uint media_rows;
    uint material_count;
    uint table_count;
    uint has_table;
    float sun_x, sun_y, sun_z;
    uint groups_x;
    uint thermal;
    uint seed;
    uint first_group;  // of this dispatch, in the whole run
} p;

const float PI = 3.14159265358979;
const float INV_PI = 0.318309886183791;
const float RAY_T_MAX = 1e30;
const float MISS_DISTANCE = 1e16;
// An ordinary surface this close to a sample point is the sample's own face.
const float OWN_FACE_DISTANCE = 2e-4;
const float NEGLIGIBLE = 1e-6;
const float DEFAULT_EMISSIVITY = 0.98;
const float DEFAULT_LEAF_REFLECTANCE = 0.01999998;
const float STEFAN_BOLTZMANN = 5.670374419e-8;
const float FLOAT_MAX = 3.402823466e38;

#include "pcg32.glsl"
#include "shading_frame.glsl"
#define PRIMITIVE_ORDER_BINDING 32
#include "surface_hit.glsl"
#include "rpv.glsl"
#include "turbid_skip.glsl"

struct Hit {
    bool hit;
    float t;
    vec3 position;
    vec3 normal;
    vec3 geometric_normal;  // of the face, for the reach past a crossing
    int material_id;
    int global_primitive_id;
    int instance_id;
    int face;  // the built primitive index, as skip lists hold it
    bool back_face;
};

// The hit at t along the ray from origin of built face `face` of instance at
// barycentrics uv.
Hit hit_of(vec3 origin, vec3 direction, float t, int key, int face, vec2 uv) {
    Hit h;
    const int instance = key_instance(key);
    const uint block = primitive_order[instance];
    const int primitive = int(primitive_order[block + uint(face)]);
    const InstanceRecord rec = instances[instance];
    const MeshRecord mesh = meshes[rec.mesh_id];
    const uvec4 tri = triangles[mesh.triangle_offset + uint(primitive)];
    h.hit = true;
    h.t = t;
    h.position = origin + t * direction;
    h.material_id = mesh.material;
    h.global_primitive_id = int(rec.primitive_offset) + primitive;
    h.instance_id = key;
    h.face = face;
    const NormalTransform transform = normal_transform_of(rec.normal_rows);
    // The corners and their normals, read in one loop: each read is compiled once.
    vec3 v0, v1, v2, n0, n1, n2;
    [[dont_unroll]] for (int k = 0; k < 3; ++k) {
        const uint corner = k == 0 ? tri.x : (k == 1 ? tri.y : tri.z);
        const vec3 v = vertices[mesh.vertex_offset + corner].xyz;
        const vec3 n = normals[mesh.normal_offset + corner].xyz;
        if (k == 0) {
            v0 = v;
            n0 = n;
        } else if (k == 1) {
            v1 = v;
            n1 = n;
        } else {
            v2 = v;
            n2 = n;
        }
    }
    vec3 geometric = world_face_normal(transform, winding_normal(v0, v1, v2));
    // A mesh without normals carries zero normals: the shading normal falls back to the geometric one.
    vec3 shading = world_shading_normal(transform, n0, n1, n2, uv, geometric);
    orient_surface_normals(h.back_face, geometric, shading, direction);
    h.normal = shading;
    h.geometric_normal = geometric;
    return h;
}

#define LATTICE_BINDING 33
#define LATTICE_CELL_BINDING 34
#include "turbid_lattice.glsl"

// Every ray of the shader belongs to a walk that starts behind its event
// point, so rays are traced from distance 0, skipping the walk's faces and
// meeting the lattices' events.
Hit trace_ray(vec3 origin, vec3 direction, float t_max, int walk) {
    float t;
    int instance;
    int face;
    vec2 uv;
    Hit h;
    if (walk_query(walk, SCENE_INSTANCES, origin, direction, 0.0, t_max, true, t, instance, face, uv)) {
        h = hit_of(origin, direction, t, instance, face, uv);
    } else {
        h.hit = false;
        h.instance_id = -1;
        h.t = RAY_T_MAX;
    }
    return turbid_lattice_merge(h, origin, direction, 0.0, t_max, walk, false);
}

#define MEDIA_BINDING 8
#define MEDIUM_MAP_BINDING 9
#define MEDIUM_COUNT int(media.length())
#define TURBID_TILE_X 0.0
#define TURBID_TILE_Y 0.0
#define MEDIUM_MAP_LENGTH int(medium_map.length())
#include "turbid_media.glsl"
#define LEAF_NORMALS_ONLY 1
#include "turbid_leaves.glsl"

const int SAMPLE_SET = 0;  // media acting on the sample
const int WALK_SET = 1;    // media of the current walk
const int SUN_SET = 2;     // media of a sun march

// A scene without media binds one all-zero record, which no map entry names.
bool has_medium(int m) { return m >= 0 && m < int(media.length()) && medium_map.length() > 0; }

vec3 sun_direction() { return vec3(p.sun_x, p.sun_y, p.sun_z); }

struct LeafOptics { float rho; float tau; float alpha; };

float extinction(int set, vec3 d) {
    float sigma = 0.0;
    for (int i = 0; i < member_count[set]; ++i) {
        const int m = member_medium[8 * set + i];
        const float member = has_medium(m) ? optical_turbid_extinction(m, d.z) : 0.0;
        member_value[8 * set + i] = member;
        sigma += member;
    }
    return sigma;
}

float spectral(int index) {
    if (index < 0 || index >= int(params.length())) return 0.0;
    return params[index];
}

LeafOptics surface_optics(Hit h, vec3 d, int band) {
    LeafOptics optics = LeafOptics(0.0, 0.0, 1.0);
    const int id = h.material_id;
    if (id < 0 || uint(id) >= p.material_count) return optics;
    const MaterialRecord m = materials[id];
    // The host clears every offset when the scene has no spectral parameters.
    const bool spectral_material = m.offset >= 0;
    const int i = m.offset + band;
    if (m.type == 0u) {
        optics.rho = clamp(spectral_material ? spectral(i) : m.scalars[0], 0.0, 1.0);
    } else if (m.type == 1u) {
        // The albedo for the cosine at which the walk meets the surface.
        float q[4];
        for (int k = 0; k < 4; ++k) q[k] = spectral_material ? spectral(i + k * p.bands) : m.scalars[k];
        optics.rho = clamp(rpv_albedo(q[0], q[1], q[2], q[3], abs(dot(h.normal, d))), 0.0, 1.0);
    } else if (m.type == 13u) {
        const bool back_face = dot(h.normal, d) > 0.0;
        const float front = spectral_material ? spectral(back_face ? i + p.bands : i) : m.scalars[0];
        optics.rho = clamp(front, 0.0, 1.0);
        const float p2 = spectral_material ? spectral(i + 2 * p.bands) : m.scalars[1];
        optics.tau = min(1.0 - optics.rho, max(p2, 0.0));
    } else {
        return optics;
    }
    optics.alpha = max((1.0 - optics.rho) - optics.tau, 0.0);
    return optics;
}

bool instance_known(int instance) { return instance >= 0 && instance < int(instances.length()); }

LeafOptics surface_emission(Hit h, inout float acc) {
    const int instance = h.instance_id;
    float eps = DEFAULT_EMISSIVITY;
    if (instance_known(instance)) eps = clamp(instance_eps[instance], 0.0, 1.0);
    const bool has_instance_value = instance_known(instance);
    const float instance_value = has_instance_value ? instance_lw[instance] : 0.0;
    const int g = h.global_primitive_id;
    float emitted = instance_value;
    // A negative entry stands for a primitive the scene set no value for.
    if (!(has_instance_value && instance_value > 0.0) && g >= 0 && g < int(primitive_temperature.length()) &&
        primitive_temperature[g] >= 0.0) {
        const float t = primitive_temperature[g];
        if (g < int(primitive_emissivity.length()) && primitive_emissivity[g] >= 0.0) eps = primitive_emissivity[g];
        emitted = STEFAN_BOLTZMANN * eps * t * t * t * t / PI;
    }
    acc += emitted;
    return LeafOptics(1.0 - eps, 0.0, eps);
}

LeafOptics medium_emission(int key, inout float acc) {
    LeafOptics optics = LeafOptics(DEFAULT_LEAF_REFLECTANCE, 0.0, DEFAULT_EMISSIVITY);
    const int instance = key_instance(key);
    if (instance_known(instance)) {
        const float eps = clamp(instance_eps[instance], 0.0, 1.0);
        optics = LeafOptics(1.0 - eps, 0.0, eps);
        acc += instance_lw[instance];
    }
    return optics;
}

LeafOptics leaf_optics(int medium, bool lower_face, int band) {
    if (medium < 0 || uint(medium) >= p.media_rows) return LeafOptics(0.0, 0.0, 1.0);
    const int j = medium * p.bands + band;
    LeafOptics optics;
    const float r = lower_face ? medium_back_reflectance[j] : medium_reflectance[j];
    optics.rho = clamp(r, 0.0, 1.0);
    optics.tau = min(1.0 - optics.rho, max(medium_transmittance[j], 0.0));
    optics.alpha = max((1.0 - optics.rho) - optics.tau, 0.0);
    return optics;
}

float sky(int band, vec3 dir) {
    if (p.has_table == 0u) return sky_radiance[band];
    if (!(dir.z > 0.0)) return 0.0;
    const float v = acos(min(max(dir.z, 0.0), 1.0)) * 0.63661975 * 15.0;
    int i = int(v);
    float f = v;
    if (i > 14) {
        i = 14;
        f = v - 14.0;
    } else if (i > 0) {
        f = v - float(i);
    } else {
        i = 0;
    }
    float a = atan(dir.x, -dir.y);
    if (a < 0.0) a += 2.0 * PI;
    a *= 5.092958;
    const float j0 = floor(a);
    const float fa = a - j0;
    const int j = int(j0) % 32;
    const int j1 = (j + 1) % 32;
    const int row = 512 * band + 32 * i;
    const int next_row = row + 32;
    const float lo = sky_table[row + j] + (sky_table[row + j1] - sky_table[row + j]) * fa;
    const float hi = sky_table[next_row + j] + (sky_table[next_row + j1] - sky_table[next_row + j]) * fa;
    const float radiance = lo + (hi - lo) * f;
    return radiance < 0.0 ? 0.0 : radiance;
}

vec3 sample_cosine_direction(vec3 n) {
    const float u_phi = rng_uniform();
    const float u_r = rng_uniform();
    return to_world(shading_frame_of(n), sample_cosine_hemisphere(u_r, u_phi));
}

// The closest hit of the walk's ray from o (the event at start on it). From a
// sample point (from_sample), ordinary surfaces within OWN_FACE_DISTANCE of
// the point, such as the face a sample on a surface lies on, are passed over;
// medium faces are all met.
Hit next_hit(vec3 o, vec3 d, float start, float t_max, int walk, bool from_sample) {
    Hit h;
    for (int k = 0; k <= MAX_SKIPPED_FACES; ++k) {
        h = trace_ray(o, d, t_max, walk);
        if (!(from_sample && k < MAX_SKIPPED_FACES && h.hit && h.t <= start + OWN_FACE_DISTANCE &&
              (h.material_id < 0 || medium_of_material(h.material_id) < 0))) {
            break;
        }
        append_skip(walk, h.instance_id, h.face, h.t);
    }
    return h;
}

// Radiance reaching the leaf sample at x from direction d, by one random walk
// from the sample's media; x may lie on a surface, whose face the walk leaves.
// A walk event the sun lights marches a ray towards the sun from it (set
// SUN_SET) for the medium (tm) and surface (ts) transmittance, and whether a
// surface was crossed or blocked the ray (met). With direct, no walk: that
// march from the sample itself, with the sample's media. The walk's rays and
// the marches share one trace and one crossing, so their code is compiled once.
float trace_path(int band, vec3 x, vec3 d, bool direct, out float tm, out float ts, out bool met) {
    float acc = 0.0;
    copy_members(WALK_SET, SAMPLE_SET);
    vec3 o;
    float start;
    restart_turbid_ray(WALK_SET, o, start, x, d, -1, -1);
    // A boundary crossing spends no step; crossings without headway end the walk or the march
    // (turbid_crossing_stalls).
    int crossings = 0;
    bool from_sample = true;
    // The walk's event at x, kept through its march to the sun.
    LeafOptics optics;
    vec3 n_f;
    int instance = -1;
    int face = -1;
    float c = 0.0;
    float k = 0.0;
    int set = WALK_SET;
    bool sun_due = direct;
    for (int step = 0; direct || step < p.max_depth;) {
        if (sun_due) {
            sun_due = false;
            set = SUN_SET;
            copy_members(SUN_SET, direct ? SAMPLE_SET : WALK_SET);
            d = sun_direction();
            restart_from_surface(SUN_SET, o, start, x, d, instance, face, turbid_clear_departure(instance));
            tm = 1.0;
            ts = 1.0;
            met = false;
            crossings = 0;
        }
        const bool marching = set == SUN_SET;
        float free_path = FLOAT_MAX;
        // The trace leaves the ray's media as they are: the march's extinction is taken before it too.
        const float sigma = member_count[set] > 0 ? extinction(set, d) : 0.0;
        const bool in_media = !marching && member_count[WALK_SET] > 0;
        if (in_media) {
            const float u = rng_uniform();
            free_path = sigma > 0.0 ? -log(max(1.0 - u, 1e-7)) / sigma : FLOAT_MAX;
        }
        // Faces past the leaf the ray meets first do not matter: the query ends there.
        const float reach =
            !marching && start + free_path < MISS_DISTANCE ? max(start + free_path, 0.0) : RAY_T_MAX;
        const Hit h = next_hit(o, d, start, reach, set, from_sample);
        from_sample = false;
        const float t = h.hit ? h.t : MISS_DISTANCE;
        const bool collides = in_media && t - start > free_path;
        // The optics of an ordinary surface the march passes or the walk scatters at.
        const bool on_surface = h.hit && medium_of_material(h.material_id) < 0 &&
                                (marching ? h.material_id >= 0 : !collides && p.thermal == 0u);
        const LeafOptics surface = on_surface ? surface_optics(h, d, band) : LeafOptics(0.0, 0.0, 1.0);
        bool crossing = false;
        bool marched = false;  // the march ends
        if (marching) {
            marched = true;
            if (!h.hit) {
            } else if (turbid_crossing_stalls(crossings, t, start, h.position)) {
                tm = 0.0;
                ts = 0.0;
            } else if (member_count[SUN_SET] > 0 && (tm *= exp(-sigma * max(t - start, 0.0))) < NEGLIGIBLE) {
                tm = 0.0;
            } else if (h.material_id < 0) {
                met = true;
                ts = 0.0;
            } else if (medium_of_material(h.material_id) >= 0) {
                crossing = true;
            } else {
                met = true;
                if (!(surface.tau > 0.0)) {
                    ts = 0.0;
                } else if ((ts *= surface.tau) < NEGLIGIBLE) {
                    ts = 0.0;
                } else {
                    restart_from_surface(SUN_SET, o, start, h.position, d, h.instance_id, h.face,
                                         turbid_clear_departure(h.instance_id));
                    marched = false;
                }
            }
        } else if (collides) {
            x = o + (start + free_path) * d;
            float target = sigma * clamp(rng_uniform(), 0.0, 0.99999994);
            int chosen = member_count[WALK_SET] - 1;
            for (int i = 0; i < member_count[WALK_SET]; ++i) {
                target -= member_value[8 * WALK_SET + i];
                if (target <= 0.0) {
                    chosen = i;
                    break;
                }
            }
            const int medium = member_medium[8 * WALK_SET + chosen];
            if (!has_medium(medium)) return acc;
            const vec3 n_leaf = sample_met_leaf_normal(media[medium].leaf_angle_type, d);
            const bool lower_face = dot(-d, n_leaf) < 0.0;
            n_f = lower_face ? -n_leaf : n_leaf;
            instance = -1;
            face = -1;
            optics = p.thermal != 0u ? medium_emission(member_instance[8 * WALK_SET + chosen], acc)
                                     : leaf_optics(medium, lower_face, band);
        } else if (!h.hit) {
            return acc + sky(band, d);
        } else {
            x = h.position;
            if (medium_of_material(h.material_id) >= 0) {
                if (turbid_crossing_stalls(crossings, t, start, x)) return acc;
                crossing = true;
            } else {
                instance = h.instance_id;
                face = h.face;
                n_f = dot(h.normal, -d) < 0.0 ? -h.normal : h.normal;
                optics = p.thermal != 0u ? surface_emission(h, acc) : surface;
            }
        }
        if (crossing) {
            if (cross_boundary_hit_to_clear(set, medium_of_material(h.material_id), h, d,
                                            int(instances.length()))) {
                step_past(set, o, start, h.position, d);
            } else {
                skip_crossed_face(set, o, start, h.position, d, t, h.instance_id, h.face,
                                  abs(dot(d, h.geometric_normal)));
            }
            continue;
        }
        if (marching) {
            if (!marched) continue;
            if (direct) return 0.0;
            // The sun scattered at x by the face with facing normal n_f into the walk.
            acc += sun_irradiance[band] * (k * INV_PI) * abs(c) * (tm * ts);
            set = WALK_SET;
        } else {
            c = dot(sun_direction(), n_f);
            k = c < 0.0 ? optics.tau : optics.rho;
            if (sun_irradiance[band] > 0.0 && abs(c) > 0.0 && k > 0.0) {
                sun_due = true;
                continue;
            }
        }
        const float u = rng_uniform();
        if (u < optics.alpha) return acc;
        d = sample_cosine_direction(u < optics.alpha + optics.rho ? n_f : -n_f);
        restart_from_surface(WALK_SET, o, start, x, d, instance, face, turbid_clear_departure(instance));
        ++step;
        crossings = 0;
    }
    return acc;
}

void initial_media(int s) {
    member_count[SAMPLE_SET] = 0;
    const int first = active_offsets[s];
    const int end = active_offsets[s + 1];
    if (first < end) {
        const int count = min(end - first, MAX_MEMBERS);
        for (int k = 0; k < count; ++k) {
            member_medium[k] = active_medium[first + k];
            member_instance[k] = active_instance[first + k];
        }
        member_count[SAMPLE_SET] = count;
    } else if (sample_medium[s] >= 0) {
        member_medium[0] = sample_medium[s];
        member_instance[0] = sample_instance[s];
        member_count[SAMPLE_SET] = 1;
    }
}

void atomic_add(uint which, uint i, float value) {
    uint expected = which == 0u ? total_top[i] : total_bottom[i];
    for (;;) {
        const uint desired = floatBitsToUint(uintBitsToFloat(expected) + value);
        const uint found = which == 0u ? atomicCompSwap(total_top[i], expected, desired)
                                       : atomicCompSwap(total_bottom[i], expected, desired);
        if (found == expected) return;
        expected = found;
    }
}

shared uint group_key[64];
shared float group_top[64];
shared float group_bottom[64];

// 64-bit a * b + c on (low, high) words, for the stream keys.
uvec2 madd64(uint a, uint b, uvec2 c) {
    uint hi, lo;
    umulExtended(a, b, hi, lo);
    return add64(uvec2(lo, hi), c);
}

void main() {
    const uint local = gl_LocalInvocationID.x;
    const uint group = p.first_group + gl_WorkGroupID.y * p.groups_x + gl_WorkGroupID.x;
    const uint rays = uint(p.rays);
    const uint bands = uint(p.bands);
    // The host keeps rays * samples * bands below 2^32.
    const uvec2 index = madd64(group, 64u, uvec2(local, 0u));
    const bool live = index.y == 0u && index.x < rays * bands * p.samples;
    uint key = 0xFFFFFFFFu;
    float top = 0.0;
    float bottom = 0.0;
    if (live) {
        const uint r = index.x % rays;
        key = index.x / rays;
        const uint s = key / bands;
        const uint b = key % bands;
        const int band = int(b);
        initial_media(int(s));
        const vec3 position = sample_positions[s].xyz;
        const vec3 normal = normalize(sample_normals[s].xyz);
        const float scale = PI / float(p.rays);
        // The CPU stream: state (r + 1000003 s + 9176 b) ^ stream key, sequence 7919 s + 17.
        uvec2 state = madd64(1000003u, s, madd64(9176u, b, uvec2(r, 0u)));
        state.x ^= p.seed;
        rng_seed(state, madd64(7919u, s, uvec2(17u, 0u)));
        // One walk up, one down, then the sun's own transmittance to the sample (ray 0 of the sample): one call
        // site keeps the walk's code once in the compiled kernel.
        const bool sun_to_sample = r == 0u && sun_irradiance[band] > 0.0;
        float tm, ts;
        bool met;
        for (int side = 0; side < (sun_to_sample ? 3 : 2); ++side) {
            const bool direct = side == 2;
            vec3 d = sun_direction();
            if (!direct) d = sample_cosine_direction(side == 0 ? normal : -normal);
            const float walked = scale * trace_path(band, position, d, direct, tm, ts, met);
            if (side == 0) {
                top = walked;
            } else if (side == 1) {
                bottom = walked;
            }
        }
        if (sun_to_sample) {
            const vec3 sun = sun_direction();
            const float c = dot(sun, normal);
            const float direct = abs(c) * sun_irradiance[band] * ts;
            const float through = direct * tm;
            const uint at = s * bands + b;
            if (c >= 0.0) {
                top += through;
                if (!met) direct_top[at] = direct;
            } else {
                bottom += through;
                if (!met) direct_bottom[at] = direct;
            }
            if (b == 0u) sunlit_probability[s] = met ? 0.0 : tm;
        }
    }
    group_key[local] = key;
    group_top[local] = top;
    group_bottom[local] = bottom;
    barrier();
    // The first thread of each run of one key adds the run's sums.
    if (live && (local == 0u || group_key[local - 1u] != key)) {
        float sum_top = 0.0;
        float sum_bottom = 0.0;
        for (uint k = local; k < 64u && group_key[k] == key; ++k) {
            sum_top += group_top[k];
            sum_bottom += group_bottom[k];
        }
        const uint at = key;  // sample-major: s * bands + b
        atomic_add(0u, at, sum_top);
        atomic_add(1u, at, sum_bottom);
    }
}

#version 460
// Forward photon walk of the flux maps (mode 0) and the layered radiation
// grid (mode 1). Ports the CPU renderers src/cpu/flux_renderer.cpp and
// src/cpu/forward_renderer.cpp with src/cpu/photon_source.cpp,
// src/cpu/photon_walk.h and, for scenes with optical turbid media,
// src/cpu/turbid_photon_transport.cpp (PCG32 on uvec2 words, bsdf.h,
// sky_radiance.h, periodic_tile.h, grid_cells.h).
//
// An invocation carries photons of its workgroup one at a time, each in up
// to BAND_CHUNK bands (the workgroup row picks the chunk), with the CPU
// twin's random numbers, weights and Russian roulette; a scene of at most
// BAND_CHUNK bands walks the CPU's paths. The band count is read from the
// parameter block, so one pipeline serves every band count.
// Tallies are 64-bit fixed-point counters of two words each, band b's in
// units of 1 / tally_scales[b] (a power of two the host chooses from that
// band's power); the carry out of the low word goes into the high word, so
// the sums do not depend on the order of the additions. A sum or increment
// beyond 2^64 units sets tally_overflow[0].
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_ARB_gpu_shader_fp64 : require

layout(local_size_x = 64) in;
// 1 for scenes with optical turbid media.
layout(constant_id = 0) const int TURBID = 0;
// Bands carried per invocation.
const int BAND_CHUNK = 64;

struct MeshRecord { uint vertex_offset; uint normal_offset; uint triangle_offset; int material; };
struct InstanceRecord { vec4 normal_rows[3]; uint mesh_id; uint pad0; int outward; int lattice; vec4 slabs[4]; };
struct MaterialRecord { uint type; int offset; uint reserved; uint zero; float scalars[8]; };

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 2) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 3) readonly buffer Meshes { MeshRecord meshes[]; };
layout(std430, set = 0, binding = 4) readonly buffer Instances { InstanceRecord instances[]; };
layout(std430, set = 0, binding = 5) readonly buffer Materials { MaterialRecord materials[]; };
layout(std430, set = 0, binding = 6) readonly buffer Params { float params[]; };
layout(std430, set = 0, binding = 7) buffer Downwelling { uint downwelling[]; };
layout(std430, set = 0, binding = 8) buffer Upwelling { uint upwelling[]; };
layout(std430, set = 0, binding = 9) buffer DownwellingDirect { uint downwelling_direct[]; };
layout(std430, set = 0, binding = 10) buffer DownwellingDiffuse { uint downwelling_diffuse[]; };
layout(std430, set = 0, binding = 11) readonly buffer ForwardFluxParams {
    uint batch_photons; int bands; int nx; int ny;
    uint photon_offset; int max_depth; int rr_depth; int max_bounces;
    float extent_x; float extent_y; float plane_height; float area_per_photon;
    vec3 sun_direction; float reserved0;
    vec3 hw_sky_sun; float reserved1;
    float tile_x; float tile_y; float scene_top; float tile_count;
    int sun_offset; int sky_offset; int hw_sky_offset; uint decompose;
    float prob_sun; float reserved2; float device_tallies_totals; float reserved3;
    uint mode; int layers; int terrain_instance; uint per_leaf;
    uint primitive_count; int directional_sky_code; int medium_count; int medium_map_length;
    vec3 bounds_min; float reserved4;
    vec3 bounds_max; float reserved5;
    float tally_scales[];  // one per band, from byte 192
} p;
// Non-zero once a tally has overflowed (the host forms the absorbed grid from
// grid_direct and grid_diffuse).
layout(std430, set = 0, binding = 12) buffer TallyOverflow { uint tally_overflow[]; };
layout(std430, set = 0, binding = 13) buffer Leaf { uint leaf[]; };
layout(std430, set = 0, binding = 14) buffer Terrain { uint terrain[]; };
layout(std430, set = 0, binding = 15) readonly buffer Heights { float heights[]; };
layout(std430, set = 0, binding = 16) readonly buffer PrimitiveOffsets { uint primitive_offsets[]; };
layout(std430, set = 0, binding = 17) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = 20) buffer Escaped { uint escaped[]; };
layout(std430, set = 0, binding = 21) buffer Incident { uint incident[]; };
layout(std430, set = 0, binding = 22) buffer GridDirect { uint grid_direct[]; };
layout(std430, set = 0, binding = 23) buffer GridDiffuse { uint grid_diffuse[]; };

const float PI = 3.14159265358979;
const float INV_PI = 0.318309886183791;
const float START_OFFSET = 0.1;

// ---- fixed point ---------------------------------------------------------------
void tally_overflowed() { atomicOr(tally_overflow[0], 1u); }

// v in units of band's tally, rounded to the nearest unit, as (low, high)
// words; values are never negative. The scaling by a power of two and the
// split are exact, so an increment of 2^24 units or more is counted exactly.
uvec2 to_fixed(float v, int band) {
    float units = v * p.tally_scales[band];
    if (units >= 18446744073709551616.0) {  // 2^64
        tally_overflowed();
        units = uintBitsToFloat(0x5F7FFFFFu);
    }
    const float high = floor(units * (1.0 / 4294967296.0));
    return uvec2(uint(roundEven(units - high * 4294967296.0)), uint(high));
}
// Adds VALUE of band BAND to counter INDEX of ARRAY; a high word that wraps
// marks the overflow.
#define ADD_FIXED(ARRAY, INDEX, VALUE, BAND)                                    \
    {                                                                           \
        const uvec2 f_ = to_fixed(VALUE, BAND);                                 \
        const uint i_ = 2u * uint(INDEX);                                       \
        const uint old_ = atomicAdd(ARRAY[i_], f_.x);                           \
        const uint carry_ = old_ + f_.x < old_ ? 1u : 0u;                       \
        const uint high_ = f_.y + carry_;                                       \
        if (high_ < carry_) tally_overflowed();                                 \
        if (high_ != 0u && atomicAdd(ARRAY[i_ + 1u], high_) + high_ < high_)    \
            tally_overflowed();                                                 \
    }

#include "pcg32.glsl"

#include "shading_frame.glsl"
#define PRIMITIVE_ORDER_BINDING 24
#include "surface_hit.glsl"
#include "ray_offset.glsl"

// ---- hemisphere sampling and bsdf.h ----------------------------------------
#include "rpv.glsl"

float evaluate_bsdf(uint type, int offset, int band, vec3 wo, vec3 wi, bool back_face) {
    const int i = offset + band;
    const int n = p.bands;
    if (type == 0u) {
        if (wo.z <= 0.0 || wi.z <= 0.0) return 0.0;
        return params[i] * INV_PI;
    }
    if (type == 13u) {
        if (wo.z <= 0.0) return 0.0;
        if (wi.z > 0.0) return (back_face ? params[i + n] : params[i]) / PI;
        return params[i + 2 * n] / PI;
    }
    if (type == 1u) {
        if (wo.z <= 0.0 || wi.z <= 0.0) return 0.0;
        return rpv_reflectance_factor(params[i], params[i + n], params[i + 2 * n], params[i + 3 * n], wo, wi) * INV_PI;
    }
    return 0.0;
}

// One minus what the material reflects and transmits for light arriving at the
// cosine mu_o (wo.z); unknown materials absorb all.
float absorbed_fraction(int material, bool back_face, int band, float mu_o) {
    if (material < 0 || material >= int(materials.length())) return 1.0;
    const MaterialRecord m = materials[material];
    const int i = m.offset + band;
    if (m.type == 0u) return 1.0 - params[i];
    if (m.type == 1u) return 1.0 - rpv_albedo(params[i], params[i + p.bands], params[i + 2 * p.bands], params[i + 3 * p.bands], mu_o);
    if (m.type == 13u) return 1.0 - ((back_face ? params[i + p.bands] : params[i]) + params[i + 2 * p.bands]);
    return 1.0;
}

void sample_diffuse_transmitting(float rho, float tau, vec3 u, out vec3 wi, out float pdf) {
    if (rho + tau < 1e-8) {
        wi = vec3(0.0, 0.0, 1.0);
        pdf = 1.0;
        return;
    }
    const float p_reflect = rho / (rho + tau);
    wi = sample_cosine_hemisphere(u.y, u.z);
    pdf = max(wi.z, 0.0) / PI;
    if (u.x >= p_reflect) {
        wi.z = -wi.z;
        pdf *= 1.0 - p_reflect;
    } else {
        pdf *= p_reflect;
    }
}

void sample_bsdf(MaterialRecord m, vec3 u, out vec3 wi, out float pdf) {
    if (m.type == 0u || m.type == 1u) {
        wi = sample_cosine_hemisphere(u.x, u.y);
        pdf = max(wi.z, 0.0) * INV_PI;
    } else if (m.type == 13u) {
        sample_diffuse_transmitting(m.scalars[0], m.scalars[1], u, wi, pdf);
    } else {
        wi = vec3(0.0, 0.0, 1.0);
        pdf = 1.0;
    }
}

#include "periodic_tile.glsl"
#include "turbid_leaves.glsl"

// ---- sky_radiance.h --------------------------------------------------------
float hw_sky_radiance(int offset, vec3 dir, int band, vec3 sun) {
    const int o = offset + 10 * band;
    if (params[o + 9] <= 0.0) return 0.0;
    const float c = max(0.001, dir.z);
    const float cos_g = min(max(dot(dir, sun), -1.0), 1.0);
    const float g = acos(cos_g);
    const float shape = (1.0 + params[o] * exp(params[o + 1] / c)) *
                        (1.0 + params[o + 2] * exp(params[o + 3] * g) + params[o + 4] * cos_g * cos_g +
                         params[o + 5] * exp(params[o + 6] * g * g) + params[o + 7] * sqrt(c) + params[o + 8]);
    const float ts = acos(min(max(sun.z, 0.0), 1.0));
    const float cos_ts = cos(ts);
    const float zenith = (1.0 + params[o] * exp(params[o + 1])) *
                         (1.0 + params[o + 2] * exp(params[o + 3] * ts) + params[o + 4] * cos_ts * cos_ts +
                          params[o + 5] * exp(params[o + 6] * ts * ts) + params[o + 7] + params[o + 8]);
    const float radiance = params[o + 9] * shape / max(0.001, zenith);
    return radiance < 0.0 ? 0.0 : radiance;
}

float directional_sky_radiance(int offset, vec3 dir, int band) {
    if (offset < 0 || !(dir.z > 0.0)) return 0.0;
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
    const int row = offset + 512 * band + 32 * i;
    const int next_row = row + 32;
    const float lo = params[row + j] + (params[row + j1] - params[row + j]) * fa;
    const float hi = params[next_row + j] + (params[next_row + j1] - params[next_row + j]) * fa;
    const float radiance = lo + (hi - lo) * f;
    return radiance < 0.0 ? 0.0 : radiance;
}

float sky_radiance(vec3 v, int band) {
    if (!(v.z > 0.0)) return 0.0;
    if (p.directional_sky_code > 0) return directional_sky_radiance(p.directional_sky_code - 1, v, band);
    if (p.hw_sky_offset >= 0) return hw_sky_radiance(p.hw_sky_offset, v, band, p.hw_sky_sun);
    if (p.sky_offset >= 0) return params[p.sky_offset + band];
    return 0.0;
}

// ---- photon_source.cpp -----------------------------------------------------
// Bands of the invocation's chunk: weights[k] belongs to band band_first + k.
int band_first;
int band_count;
float weights[BAND_CHUNK];
// Loops over the chunk's bands.
#define FOR_BANDS(K) for (int K = 0; K < band_count; ++K)

struct Photon {
    vec3 origin;
    vec3 direction;
    float scale;
    bool direct;
    bool periodic;
    int periodic_count;
    int crossings;  // counted tile crossings the walk starts with
};
Photon ph;

float wrap_into_tile(float v, float size) {
    v -= size * floor(v / size);
    return v >= size || v < 0.0 ? 0.0 : v;
}
// A periodic photon's start in the tile: grid position u moved by shift, the
// shift taken into the tile first (a long one keeps u's resolution).
float shifted_in_tile(float u, float shift, float size) {
    return wrap_into_tile(u + wrap_into_tile(shift, size), size);
}

// Start of a photon of direction d that enters the scene box through the face
// point q (inward normal n): START_OFFSET outside the face, on the ray through
// q, so that the face is lit where it was sampled.
vec3 start_before_face(vec3 q, vec3 d, vec3 n) {
    const float along = dot(d, n);
    return along > 1e-6 ? q - (START_OFFSET / along) * d : q - START_OFFSET * n;
}

// Box area seen from the sources per unit of the grid area that the photons
// share (area_per_photon x photons); 0 for a box without footprint.
float box_ratio(vec3 size, float total) {
    const float footprint = size.x * size.y;
    const float grid = p.extent_x * p.extent_y;
    return footprint > 0.0 && grid > 0.0 ? total / grid : 0.0;
}

// Just above the top of the scene, or above the measurement plane where that
// lies within START_OFFSET over the top.
float periodic_start_height() {
    const float top = min(max(p.plane_height, p.bounds_max.z), p.bounds_max.z + START_OFFSET);
    return top + max(START_OFFSET, 1e-6 * abs(top));
}

// The measurement plane, or the start where the plane lies above it (the grid
// is the tile).
float periodic_aim_height(float start) { return min(p.plane_height, start); }

void emit_sun_photon(vec3 sun) {
    ph.direct = true;
    ph.direction = -sun;
    const float u1 = rng_uniform();
    const float u2 = rng_uniform();
    float factor = 0.0;
    if (ph.periodic) {
        const float h0 = periodic_start_height();
        const float t = (h0 - periodic_aim_height(h0)) / sun.z;
        ph.origin = vec3(shifted_in_tile(u1 * p.extent_x, t * sun.x, p.tile_x),
                         shifted_in_tile(u2 * p.extent_y, t * sun.y, p.tile_y), h0);
        factor = sun.z;
    } else {
        const vec3 lo = p.bounds_min;
        const vec3 hi = p.bounds_max;
        const vec3 size = hi - lo;
        const float a_top = abs(sun.z) * size.x * size.y;
        const float a_x = abs(sun.x) * size.y * size.z;
        const float a_y = abs(sun.y) * size.x * size.z;
        const float total = a_top + a_x + a_y;
        const float u3 = rng_uniform();
        vec3 q;
        vec3 n;
        if (a_top > u3 * total || total <= 0.0) {
            q = vec3(lo.x + u2 * size.x, lo.y + u1 * size.y, hi.z);
            n = vec3(0.0, 0.0, -1.0);
        } else if (a_top + a_x > u3 * total) {
            q = vec3(sun.x > 0.0 ? hi.x : lo.x, lo.y + u2 * size.y, lo.z + u1 * size.z);
            n = vec3(sun.x > 0.0 ? -1.0 : 1.0, 0.0, 0.0);
        } else {
            q = vec3(lo.x + u2 * size.x, sun.y > 0.0 ? hi.y : lo.y, lo.z + u1 * size.z);
            n = vec3(0.0, sun.y > 0.0 ? -1.0 : 1.0, 0.0);
        }
        ph.origin = start_before_face(q, ph.direction, n);
        factor = box_ratio(size, total);
    }
    FOR_BANDS(k) weights[k] = params[p.sun_offset + band_first + k] * factor;
}

bool emit_sky_photon() {
    ph.direct = false;
    const float u1 = rng_uniform();
    const float u2 = rng_uniform();
    const float u3 = rng_uniform();
    const float u4 = rng_uniform();
    float factor = PI;
    if (ph.periodic) {
        const vec3 c = sample_cosine_hemisphere(u1, u2);
        if (!(c.z > 0.0)) return false;
        ph.direction = vec3(c.x, c.y, -c.z);
        const float h0 = periodic_start_height();
        const float t = (h0 - periodic_aim_height(h0)) / c.z;
        ph.origin = vec3(shifted_in_tile(u3 * p.extent_x, -t * c.x, p.tile_x),
                         shifted_in_tile(u4 * p.extent_y, -t * c.y, p.tile_y), h0);
    } else {
        const float u5 = rng_uniform();
        const vec3 lo = p.bounds_min;
        const vec3 hi = p.bounds_max;
        const vec3 size = hi - lo;
        const float top = size.x * size.y;
        const float side_x = size.y * size.z;
        const float side_y = size.x * size.z;
        const float total = top + 2.0 * side_x + 2.0 * side_y;
        const float s = u5 * total;
        vec3 q;
        vec3 n;
        if (top > s || total <= 0.0) {
            q = vec3(lo.x + u4 * size.x, lo.y + u3 * size.y, hi.z);
            n = vec3(0.0, 0.0, -1.0);
        } else if (top + side_x > s) {
            q = vec3(lo.x, lo.y + u4 * size.y, lo.z + u3 * size.z);
            n = vec3(1.0, 0.0, 0.0);
        } else if (top + 2.0 * side_x > s) {
            q = vec3(hi.x, lo.y + u4 * size.y, lo.z + u3 * size.z);
            n = vec3(-1.0, 0.0, 0.0);
        } else if (top + 2.0 * side_x + side_y > s) {
            q = vec3(lo.x + u4 * size.x, lo.y, lo.z + u3 * size.z);
            n = vec3(0.0, 1.0, 0.0);
        } else {
            q = vec3(lo.x + u4 * size.x, hi.y, lo.z + u3 * size.z);
            n = vec3(0.0, -1.0, 0.0);
        }
        ph.direction = normalize(to_world(shading_frame_of(n), sample_cosine_hemisphere(u2, u1)));
        ph.origin = start_before_face(q, ph.direction, n);
        factor *= box_ratio(size, total);
    }
    FOR_BANDS(k) weights[k] = sky_radiance(-ph.direction, band_first + k) * factor;
    return true;
}

// photon_emission.h: the largest weight starts at 1, the scale takes the rest.
void fold_largest_weight_into_scale() {
    float largest = 0.0;
    FOR_BANDS(k) largest = max(largest, weights[k]);
    if (!(largest > 0.0)) return;
    FOR_BANDS(k) weights[k] /= largest;
    ph.scale *= largest;
}

// start_crossings(): a periodic photon that would spend its repetition count
// above the scene starts with it spent.
int start_crossings() {
    const vec2 tile = vec2(p.tile_x, p.tile_y);
    return ph.periodic && photon_spends_count_above_top(ph.origin, ph.direction, ph.periodic_count, tile,
                                                        p.bounds_min, p.bounds_max)
               ? ph.periodic_count
               : 0;
}

bool emit_source_photon(uint index) {
    ph.origin = vec3(0.0);
    ph.direction = vec3(0.0, 0.0, -1.0);
    ph.scale = 0.0;
    ph.direct = false;
    FOR_BANDS(k) weights[k] = 0.0;
    const vec3 sun = p.sun_direction;
    // Seeds of the CPU twin: (index + 1000003, 7919 index + 1) in 64 bits.
    uint carry;
    const uint state_lo = uaddCarry(index, 1000003u, carry);
    uint seq_hi, seq_lo;
    umulExtended(index, 7919u, seq_hi, seq_lo);
    uint carry2;
    seq_lo = uaddCarry(seq_lo, 1u, carry2);
    rng_seed(uvec2(state_lo, carry), uvec2(seq_lo, seq_hi + carry2));
    ph.periodic = int(p.tile_count) > 0 && p.tile_x > 0.0 && p.tile_y > 0.0;
    ph.periodic_count = int(p.tile_count);
    const bool sky = p.directional_sky_code > 0 || p.hw_sky_offset >= 0 || p.sky_offset >= 0;
    const bool sun_photon = !sky || rng_uniform() < p.prob_sun;
    if (sun_photon) {
        if (sun.z <= 0.0 || p.prob_sun <= 0.0) return false;
        emit_sun_photon(sun);
        ph.scale = sky ? p.area_per_photon / p.prob_sun : p.area_per_photon;
        fold_largest_weight_into_scale();
        ph.crossings = start_crossings();
        return true;
    }
    if (p.prob_sun >= 1.0) return false;
    if (!emit_sky_photon()) return false;
    ph.scale = p.area_per_photon / (1.0 - p.prob_sun);
    fold_largest_weight_into_scale();
    ph.crossings = start_crossings();
    return true;
}

// ---- ray queries and periodic_tile.h ---------------------------------------
#define SPARSE_BOX_BINDING 27
#include "turbid_skip.glsl"
#include "tile_height_bands.glsl"

struct Hit {
    bool hit;
    float t;
    vec3 position;
    vec3 normal;
    vec3 geometric_normal;
    int material_id;
    int instance_id;
    int global_primitive_id;
    int face;  // the built primitive index, as skip lists hold it
    bool back_face;
    // RayHit's plane (of a surface: a medium's box built in world coordinates
    // shows its mesh's).
    float plane_offset;
    float plane_rounding;
};

#define LATTICE_BINDING 25
#define LATTICE_CELL_BINDING 26
#define LATTICES_CONSTANT_ID 1
#include "turbid_lattice.glsl"

// The nearest face of the ray past the walk's skipped faces, lattice cells left out.
Hit trace_faces(vec3 origin, vec3 direction, float t_min, float t_max, int walk) {
    Hit h;
    h.hit = false;
    if (passes_sparse_boxes(origin, direction, t_min, t_max)) return h;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, walk_ray_flags(walk), TILED_SCENE, origin, t_min, direction, t_max);
    while (rayQueryProceedEXT(q)) {
        if (!skipped_candidate(q, walk)) rayQueryConfirmIntersectionEXT(q);
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
        return h;
    }
    const int instance = hit_instance(q);
    const int primitive = hit_primitive(q);
    const vec2 uv = rayQueryGetIntersectionBarycentricsEXT(q, true);
    const InstanceRecord rec = instances[instance];
    const MeshRecord mesh = meshes[rec.mesh_id];
    const uvec4 tri = triangles[mesh.triangle_offset + uint(primitive)];
    h.hit = true;
    h.t = rayQueryGetIntersectionTEXT(q, true);
    h.position = origin + h.t * direction;
    h.material_id = mesh.material;
    h.instance_id = hit_key(q);
    h.face = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
    h.global_primitive_id = int(primitive_offsets[instance]) + primitive;
    const NormalTransform transform = normal_transform_of(rec.normal_rows);
    vec3 geometric = world_face_normal(transform, winding_normal(vertices[mesh.vertex_offset + tri.x].xyz,
                                                                 vertices[mesh.vertex_offset + tri.y].xyz,
                                                                 vertices[mesh.vertex_offset + tri.z].xyz));
    vec3 shading = world_shading_normal(transform, normals[mesh.normal_offset + tri.x].xyz,
                                        normals[mesh.normal_offset + tri.y].xyz,
                                        normals[mesh.normal_offset + tri.z].xyz, uv, geometric);
    orient_surface_normals(h.back_face, geometric, shading, direction);
    h.geometric_normal = geometric;
    h.normal = shading;
    // set_surface_plane()
    const mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(q, true);
    const vec3 v = vertices[mesh.vertex_offset + tri.x].xyz;
    const vec3 w = m * vec4(v, 1.0);
    h.plane_offset = geometric.x * w.x + geometric.y * w.y + geometric.z * w.z;
    const vec3 terms = abs(m[0] * v.x) + abs(m[1] * v.y) + abs(m[2] * v.z) + abs(m[3]);
    h.plane_rounding = 4.0 * 1.1920929e-7 * dot(abs(geometric), terms);
    return h;
}

// The single ray-query call site of the shader; the ray of a walk skips the
// faces on the walk's skip list (NO_SKIP: none) and meets the lattices' events.
Hit trace_ray(vec3 origin, vec3 direction, float t_min, float t_max, int walk) {
    const Hit h = trace_faces(origin, direction, t_min, t_max, walk);
    // Lattices are made of optical turbid media: a scene without media has none.
    if (TURBID == 0) return h;
    return turbid_lattice_merge(h, origin, direction, t_min, t_max, walk, true);
}

bool leaves_height_range(vec3 o, vec3 d) {
    const float z_min = p.bounds_min.z;
    const float z_max = p.bounds_max.z;
    const float margin = height_range_margin(z_min, z_max);
    return (d.z >= 0.0 && o.z > z_max + margin) || (d.z <= 0.0 && o.z < z_min - margin);
}

#define MEDIA_BINDING 18
#define MEDIUM_MAP_BINDING 19
#define MEDIUM_COUNT p.medium_count
#define TURBID_TILE_X (int(p.tile_count) > 0 ? p.tile_x : 0.0)
#define TURBID_TILE_Y (int(p.tile_count) > 0 ? p.tile_y : 0.0)
#define MEDIUM_MAP_LENGTH p.medium_map_length
#define TURBID_COLLISION_DRAW
#include "turbid_media.glsl"
#include "turbid_tile_face.glsl"

// ---- grid_cells.h and the layered grid of forward_renderer.cpp --------------
int world_to_cell(float coordinate, float extent, int cells) {
    if (cells <= 0 || !(extent >= 1.17549435e-38)) return -1;
    if (!(abs(coordinate) <= 3.40282347e38)) return -1;
    const float tol = extent * 9.5367431640625e-7;
    if (coordinate < -tol || coordinate > extent + tol) return -1;
    coordinate = min(max(coordinate, 0.0), extent);
    const float cell_count = float(cells);
    const float quotient = coordinate / extent * cell_count;
    int c = quotient >= cell_count ? cells : int(quotient);
    if (c >= cells) {
        c = cells - 1;
        if (cells > 1 && float(cells - 1) * extent / cell_count > coordinate) c = cells - 2;
    } else if (c > 0 && float(c) * extent / cell_count > coordinate) {
        c = c - 1;
    } else if (c < cells - 1 && coordinate == float(c + 1) * extent / cell_count) {
        c = c + 1;
    }
    return c > 0 ? c : 0;
}

int flux_cell(vec3 q) {
    const int ix = world_to_cell(q.x, p.extent_x, p.nx);
    const int iy = world_to_cell(q.y, p.extent_y, p.ny);
    return ix < 0 || iy < 0 ? -1 : iy * p.nx + ix;
}

int grid_column(float coordinate, float cell, int cells) {
    const float q = coordinate / cell;
    if (q >= float(cells)) return cells - 1;
    return q >= 1.0 ? int(q) : 0;
}

// The layered grid's cell of q; -1 beside the grid of a scene without a tile.
int radiation_cell(vec3 q) {
    if (!ph.periodic && flux_cell(q) < 0) return -1;
    int layer = q.z < heights[0] ? 0 : p.layers - 1;
    for (int k = 0; k < p.layers; ++k) {
        if (heights[k] <= q.z && q.z < heights[k + 1]) {
            layer = k;
            break;
        }
    }
    const int ix = grid_column(q.x, p.extent_x / float(p.nx), p.nx);
    const int iy = grid_column(q.y, p.extent_y / float(p.ny), p.ny);
    return (layer * p.ny + iy) * p.nx + ix;
}

// ---- surface_hit_cells.h and ForwardGrid::surface_element -------------------
float onto_cell_boundary(float coordinate, float extent, int cells, float rounding) {
    if (cells <= 0 || !(extent >= 1.17549435e-38) || extent > 3.40282347e38 || !(abs(coordinate) <= 3.40282347e38)) {
        return coordinate;
    }
    const float cell_count = float(cells);
    const float boundary = floor(coordinate / extent * cell_count + 0.5) * extent / cell_count;
    return abs(coordinate - boundary) <= rounding ? boundary : coordinate;
}

bool lies_across(float normal_component) { return abs(normal_component) >= 0.9999995; }

vec3 surface_point(Hit h) {
    vec3 q = h.position;
    const vec3 n = h.geometric_normal;
    const float d = h.plane_offset;
    if (lies_across(n.x)) {
        q.x = (d - n.y * q.y - n.z * q.z) / n.x;
    } else if (lies_across(n.y)) {
        q.y = (d - n.x * q.x - n.z * q.z) / n.y;
    } else if (lies_across(n.z)) {
        q.z = (d - n.x * q.x - n.y * q.y) / n.z;
    }
    return q;
}

// The hit's point as the flux cells place it.
vec3 flux_surface_point(Hit h) {
    vec3 q = surface_point(h);
    if (lies_across(h.geometric_normal.x)) {
        q.x = onto_cell_boundary(q.x, p.extent_x, p.nx, h.plane_rounding);
    } else if (lies_across(h.geometric_normal.y)) {
        q.y = onto_cell_boundary(q.y, p.extent_y, p.ny, h.plane_rounding);
    }
    return q;
}

// radiation_cell() of a surface hit's point; a surface lying in a cell
// boundary (within its placement's rounding below it) counts in the cell above it.
int radiation_surface_cell(Hit h) {
    const vec3 q = surface_point(h);
    if (!ph.periodic && flux_cell(q) < 0) return -1;
    int layer = q.z < heights[0] ? 0 : p.layers - 1;
    for (int k = 0; k < p.layers; ++k) {
        if (heights[k] <= q.z && q.z < heights[k + 1]) {
            layer = k;
            break;
        }
    }
    const float cell_x = p.extent_x / float(p.nx);
    const float cell_y = p.extent_y / float(p.ny);
    int ix = grid_column(q.x, cell_x, p.nx);
    int iy = grid_column(q.y, cell_y, p.ny);
    const vec3 n = h.geometric_normal;
    const float rounding = h.plane_rounding;
    if (lies_across(n.z)) {
        if (layer + 1 < p.layers && heights[layer + 1] - q.z <= rounding) ++layer;
    } else if (lies_across(n.x)) {
        if (ix + 1 < p.nx && float(ix + 1) * cell_x - q.x <= rounding) ++ix;
    } else if (lies_across(n.y)) {
        if (iy + 1 < p.ny && float(iy + 1) * cell_y - q.y <= rounding) ++iy;
    }
    return (layer * p.ny + iy) * p.nx + ix;
}

// ---- photon walk -------------------------------------------------------------
// The photon's path: the turbid walk's TurbidPhotonPath, the plain walk's
// origin, direction, depth and tile crossings.
vec3 path_origin;
vec3 path_direction;
float path_start;  // the turbid walk's event point lies this far along its ray
int scatterings;
int crossings;
bool from_tile_face;  // the path's next ray comes in through a tile face
int boundaries;
const int ACTIVE = 0;  // pair set of the media enclosing the photon
// Which arrivals of the photon the flux maps have recorded (ArrivalRecord).
int recorded;
int previous_cell;

// Adds the photon's energy in every band of the chunk at element base + band.
#define ADD_PHOTON_ENERGY(ARRAY, BASE)                                          \
    FOR_BANDS(k_) {                                                             \
        const int b_ = band_first + k_;                                         \
        const float e_ = weights[k_] * ph.scale;                                \
        if (e_ > 0.0) ADD_FIXED(ARRAY, uint(BASE) + uint(b_), e_, b_);          \
    }

// A photon arriving in cell (or outside the grid, -1); energy that came from
// another cell leaves that cell upwards.
void arrive(int cell) {
    if (cell < 0) {
        previous_cell = -1;
        return;
    }
    if (p.max_bounces == 0 || recorded < p.max_bounces) {
        const uint element = uint(cell) * uint(p.bands);
        ADD_PHOTON_ENERGY(downwelling, element);
        if (p.decompose != 0u) {
            if (ph.direct) {
                ADD_PHOTON_ENERGY(downwelling_direct, element);
            } else {
                ADD_PHOTON_ENERGY(downwelling_diffuse, element);
            }
        }
        if (previous_cell >= 0 && previous_cell != cell) ADD_PHOTON_ENERGY(upwelling, uint(previous_cell) * uint(p.bands));
        ++recorded;
    }
    previous_cell = cell;
}

// A photon leaving the scene: a scattered one leaves its last cell upwards.
void escape() {
    if (p.mode == 0u && scatterings > 0 && previous_cell >= 0) {
        ADD_PHOTON_ENERGY(upwelling, uint(previous_cell) * uint(p.bands));
    }
    if (p.device_tallies_totals != 0.0) ADD_PHOTON_ENERGY(escaped, 0u);
}

// Absorption of a surface hit: terrain, grid cell (by source) and triangle.
void absorb_at_surface(Hit h) {
    bool terrain_hit;
    int cell;
    if (p.mode == 0u) {
        terrain_hit = h.instance_id == 0;
        cell = flux_cell(flux_surface_point(h));
    } else {
        terrain_hit = p.terrain_instance >= 0 && h.instance_id == p.terrain_instance;
        cell = radiation_surface_cell(h);
    }
    // The flux maps keep nothing of a hit beside the grid; the radiation grid
    // still gives the triangle its share.
    if (!terrain_hit && cell < 0 && p.mode == 0u) return;
    const bool triangle = p.per_leaf != 0u && h.global_primitive_id >= 0 && uint(h.global_primitive_id) < p.primitive_count;
    const float mu_o = to_local(shading_frame_of(h.normal), -path_direction).z;
    FOR_BANDS(k) {
        const int band = band_first + k;
        const float v = max(absorbed_fraction(h.material_id, h.back_face, band, mu_o), 0.0) * weights[k] * ph.scale;
        if (!(v > 0.0)) continue;
        if (terrain_hit) {
            ADD_FIXED(terrain, band, v, band);
            continue;
        }
        // The host forms the absorbed grid as the sum of its direct and diffuse parts.
        if (cell >= 0) {
            const uint element = uint(cell) * uint(p.bands) + uint(band);
            if (ph.direct) {
                ADD_FIXED(grid_direct, element, v, band);
            } else {
                ADD_FIXED(grid_diffuse, element, v, band);
            }
        }
        if (triangle) ADD_FIXED(leaf, uint(h.global_primitive_id) * uint(p.bands) + uint(band), v, band);
    }
}

// photon_steps.h: the weights after a scattering of BSDF value f(band) (cosine
// over pdf folded in), then Russian roulette from rr_depth scatterings on.
// False when the photon ends (every weight 0).
bool carry_weights(MaterialRecord m, bool back_face, vec3 wo, vec3 wi, float pdf) {
    bool alive = false;
    float largest = 0.0;
    FOR_BANDS(k) {
        const float f = evaluate_bsdf(m.type, m.offset, band_first + k, wo, wi, back_face);
        weights[k] = weights[k] * f * abs(wi.z) / pdf;
        alive = alive || weights[k] > 0.0;
        largest = max(largest, weights[k]);
    }
    if (!alive) return false;
    if (scatterings >= p.rr_depth) {
        const float q = min(largest, 0.95);
        if (q <= 0.0 || rng_uniform() >= q) return false;
        FOR_BANDS(k) weights[k] /= q;
    }
    return true;
}

// scatter_photon(): the next direction at a surface hit.
bool scatter_at_surface(Hit h) {
    const int id = h.material_id;
    if (id < 0 || id >= int(materials.length())) return false;
    const MaterialRecord m = materials[id];
    const Frame frame = shading_frame_of(h.normal);
    const vec3 wo = to_local(frame, -path_direction);
    const float first = rng_uniform();
    const float second = rng_uniform();
    const float third = rng_uniform();
    vec3 wi;
    float pdf;
    sample_bsdf(m, vec3(third, second, first), wi, pdf);
    if (pdf < 1e-8) return false;
    if (!carry_weights(m, h.back_face, wo, wi, pdf)) return false;
    path_direction = normalize(to_world(frame, wi));
    path_origin = offset_ray_origin(h.position, h.geometric_normal, path_direction);
    return true;
}

// A surface hit of either walk: arrival, absorption and scattering.
bool meet_surface(Hit h) {
    if (p.mode == 0u) arrive(flux_cell(flux_surface_point(h)));
    absorb_at_surface(h);
    if (!scatter_at_surface(h)) return false;
    ++scatterings;
    return true;
}

// The straight stretch the walk wraps along.
TileStretch path_stretch;
bool on_stretch;  // the walk has wrapped along path_stretch and not turned since
vec3 line_origin;  // where the turbid walk's line began: its start, or its last turn
// The plain walk's crossing rules along its direction, worked out again
// whenever it may have turned (not on_stretch).
StretchCrossings path_rules;

// Whether the tile face the path's ray crosses next counts against the
// repetition count.
bool tile_crossing_counts() {
    if (TURBID == 0) {
        if (!on_stretch) {
            path_rules =
                stretch_crossings(path_direction, vec2(p.tile_x, p.tile_y), p.bounds_min.z, p.bounds_max.z, 0.0);
        }
        return stretch_photon_counts(path_rules, path_origin.z);
    }
    // turbid_photon_crossing_counts(): with the extinction of the media held along the path.
    float extinction = 0.0;
    for (int j = 0; j < member_count[ACTIVE]; ++j) {
        extinction += optical_turbid_extinction(member_medium[8 * ACTIVE + j], path_direction.z);
    }
    return photon_tile_crossing_counts(path_origin, path_direction, vec2(p.tile_x, p.tile_y), p.bounds_min.z,
                                       p.bounds_max.z, extinction);
}

// Whether the tile face the path's ray crosses next counts, worked out once a
// step for both the segment and the wrap: across the device's lanes each test
// runs whenever one lane needs it.
bool face_counts;

// The path's next segment: up to the tile face while the photon wraps.
TileSegment next_tile_segment() {
    return tile_segment(path_origin, path_direction,
                        ph.periodic && tile_crossing_allowed(face_counts, crossings, ph.periodic_count),
                        from_tile_face);
}

// One step of the plain walk (trace_photon_ray and the walk of the CPU
// renderers), given the hit of the path's segment. False when the photon ends.
bool plain_step(Hit h, TileSegment segment) {
    if (h.hit) {
        on_stretch = false;
        return meet_surface(h);
    }
    // A periodic photon's ray goes on from the opposite tile face, past the tiles where it meets nothing at once.
    if (segment.axis >= 0) {
        if (!on_stretch) path_stretch = tile_stretch(path_origin);
        if (cross_empty_tiles(path_stretch, path_direction, path_rules, true, path_origin.z, crossings,
                              ph.periodic_count, vec2(p.tile_x, p.tile_y)) != EMPTY_TILES_RAN_OUT) {
            crossings += face_counts ? 1 : 0;
            path_origin = tile_stretch_next(path_stretch, path_direction, vec2(p.tile_x, p.tile_y));
            on_stretch = true;
            from_tile_face = true;
            if (!leaves_height_range(path_origin, path_direction)) return true;
        }
    }
    escape();
    return false;
}

// ---- turbid_photon_transport.cpp ---------------------------------------------
bool casting;  // an enclosing-media cast into ACTIVE is under way
// A look past a tile face is under way (tile_face_look_begin), for the segment look_segment.
bool looking = false;
TileSegment look_segment;

// Where the turbid walk's next stretch starts: the walk goes on behind each
// medium face it crosses from a point rounded off its line (at). Where that
// rounding moves the path across the tile by more than TRACE_ORIGIN_SHARE of
// it, the stretch starts where the line began, as the CPU walk's does: from a
// side face 3 km up, the paths would land on a lattice 7e-4 m apart.
vec3 turbid_stretch_origin(vec3 at, vec3 d, vec2 tile) {
    const dvec3 w = dvec3(at) - dvec3(line_origin);
    const dvec2 shift = w.xy * double(d.z) - w.z * dvec2(d.xy);
    const bool moved = abs(shift.x) + abs(shift.y) > double(TRACE_ORIGIN_SHARE * min(tile.x, tile.y) * abs(d.z));
    return moved ? line_origin : at;
}

// A leaf collision at position in medium: absorption tallies, then the leaf
// scattering (scatter_off_leaf). False when the photon ends.
bool collide(int medium, vec3 position) {
    if (medium < 0 || medium >= p.medium_count) return false;
    const int material = media[medium].material_id;
    if (material < 0 || material >= int(materials.length())) return false;
    const vec3 d = path_direction;
    int cell;
    if (p.mode == 0u) {
        cell = flux_cell(position);
        arrive(cell);
    } else {
        cell = radiation_cell(position);
    }
    // sample_leaf_normal(): the normal faces the incoming photon.
    vec3 normal = sample_met_leaf_normal(media[medium].leaf_angle_type, d);
    const bool back = dot(normal, -d) < 0.0;
    if (back) normal = -normal;
    // The flux maps keep nothing of a collision beside the grid; the radiation
    // grid still gives the medium its share.
    if (cell >= 0 || p.mode != 0u) {
        const uint entry = (p.primitive_count + uint(medium)) * uint(p.bands);
        FOR_BANDS(k) {
            const int band = band_first + k;
            const float v = max(absorbed_fraction(material, back, band, dot(normal, -d)), 0.0) * weights[k] * ph.scale;
            if (!(v > 0.0)) continue;
            if (cell >= 0) {
                const uint element = uint(cell) * uint(p.bands) + uint(band);
                if (ph.direct) {
                    ADD_FIXED(grid_direct, element, v, band);
                } else {
                    ADD_FIXED(grid_diffuse, element, v, band);
                }
            }
            if (p.per_leaf != 0u) ADD_FIXED(leaf, entry + uint(band), v, band);
        }
    }
    const MaterialRecord m = materials[material];
    const Frame frame = shading_frame_of(normal);
    const vec3 wo = to_local(frame, -d);
    const float first = rng_uniform();
    const float second = rng_uniform();
    const float third = rng_uniform();
    vec3 wi;
    float pdf;
    sample_bsdf_band_averaged(m, back, vec3(third, second, first), wi, pdf);
    if (pdf < 1e-8 || !(abs(wi.z) > 0.0)) return false;
    if (!carry_weights(m, back, wo, wi, pdf)) return false;
    path_direction = normalize(to_world(frame, wi));
    restart_turbid_ray(ACTIVE, path_origin, path_start, position, path_direction, -1, -1);
    boundaries = 0;
    on_stretch = false;
    line_origin = path_origin;
    ++scatterings;
    return true;
}

// One step of the turbid walk (next_turbid_photon_event and its handling),
// given the hit of the path's segment. False when the photon ends.
bool turbid_step(Hit h, TileSegment tile) {
    const vec3 d = path_direction;
    const int look = looking ? tile_face_look_next(h)
                             : tile_face_look_begin(tile, ACTIVE, h, h.hit ? medium_of_material(h.material_id) : -1);
    looking = look == LOOK_TRACE;
    if (looking) {
        look_segment = tile;
        return true;
    }
    h = look_hit;
    const int hit_medium = look_medium;
    const bool tile_pending = look == LOOK_WRAPS;
    float segment = tile_pending ? tile.exit_distance : (h.hit ? h.t : NO_HIT_DISTANCE);
    const int count = member_count[ACTIVE];
    // No held instance is kept past its box: the ray leaves it there at the latest
    // (a face of the instance met first lies in the box).
    int left = -1;
    for (int j = 0; j < count; ++j) {
        if (h.hit && h.instance_id == member_instance[8 * ACTIVE + j]) continue;
        const float exit_t = turbid_box_exit_before(member_instance[8 * ACTIVE + j], path_origin, d, path_start,
                                                    segment);
        if (exit_t < 3.0e38) {
            segment = exit_t;
            left = j;
        }
    }
    // The leaf met, if any: both draws end in one call of collide(), which lavapipe inlines where it is called.
    bool collides = false;
    int collision_medium = -1;
    vec3 collision = vec3(0.0);
    if (count > 0 && turbid_any_varied(ACTIVE)) {
        const int slot = draw_turbid_collision(ACTIVE, path_origin, d, path_start, segment);
        if (slot >= 0) {
            member_medium[8 * ACTIVE + slot] = drawn_medium;
            member_instance[8 * ACTIVE + slot] = drawn_instance;
            collides = true;
            collision_medium = drawn_medium;
            collision = path_origin + drawn_distance * d;
        }
    } else if (count > 0) {
        // The distance draw is made whether or not a leaf is met.
        const float distance_sample = rng_uniform();
        float sigma_total = 0.0;
        for (int j = 0; j < count; ++j) sigma_total += optical_turbid_extinction(member_medium[8 * ACTIVE + j], d.z);
        if (sigma_total > 0.0) {
            const float distance = -log(max(1.0 - distance_sample, 1e-7)) / sigma_total;
            if (path_start + distance < segment) {
                // The medium that stops the photon, in proportion to its extinction.
                float r = min(max(rng_uniform(), 0.0), 0.99999994) * sigma_total;
                int slot = count - 1;
                for (int j = 0; j < count; ++j) {
                    r -= optical_turbid_extinction(member_medium[8 * ACTIVE + j], d.z);
                    if (r <= 0.0) {
                        slot = j;
                        break;
                    }
                }
                collides = true;
                collision_medium = member_medium[8 * ACTIVE + slot];
                collision = path_origin + (path_start + distance) * d;
            }
        }
    }
    if (collides) return collide(collision_medium, collision);
    if (left >= 0) {
        // Past the box of an instance whose faces the ray passed between: on along the same ray.
        cross_member(ACTIVE, member_medium[8 * ACTIVE + left], member_instance[8 * ACTIVE + left], true, -1);
        path_start = segment;
        return true;
    }
    if (tile_pending) {
        // cross_tile_face(): on from the opposite face, among the media enclosing it there.
        crossings += face_counts ? 1 : 0;
        turbid_tile_crossing_gets_on(boundaries, tile.exit_distance, path_start,
                                     path_origin + tile.exit_distance * d);
        const vec2 tile_size = vec2(p.tile_x, p.tile_y);
        path_origin = wrap_along_stretch(path_stretch, on_stretch,
                                         on_stretch ? path_origin : turbid_stretch_origin(path_origin, d, tile_size), d,
                                         tile_size);
        on_stretch = true;
        // Out of the scene's heights for good: nothing more to meet.
        if (leaves_height_range(path_origin, d)) {
            escape();
            return false;
        }
        path_start = 0.0;
        clear_skip(ACTIVE);
        start_enclosing_cast(path_origin, d, ACTIVE, 0.0);
        casting = true;
        from_tile_face = true;
        return true;
    }
    if (!h.hit) {
        escape();
        return false;
    }
    if (hit_medium < 0) {
        if (!meet_surface(h)) return false;
        restart_turbid_ray(ACTIVE, path_origin, path_start, h.position, path_direction, h.instance_id, h.face);
        boundaries = 0;
        on_stretch = false;
        line_origin = path_origin;
        return true;
    }
    // cross_medium_boundary(): a photon stuck crossing faces at one point leaves the scene.
    if (turbid_crossing_stalls(boundaries, h.t, path_start, h.position)) {
        escape();
        return false;
    }
    cross_boundary_hit(ACTIVE, hit_medium, h, d, -1);
    skip_crossed_face(ACTIVE, path_origin, path_start, h.position, d, h.t, h.instance_id, h.face,
                      abs(dot(d, h.geometric_normal)));
    return true;
}

// Photons of the workgroup not yet started: a lane whose photon has ended
// takes the next one, so that lanes of one subgroup keep tracing together.
// Each photon's path depends on its index only.
shared uint next_slot;

// Starts the photon of batch index; false when it carries nothing.
bool start_photon(uint index) {
    if (!emit_source_photon(p.photon_offset + index)) return false;
    if (p.device_tallies_totals != 0.0) ADD_PHOTON_ENERGY(incident, 0u);
    path_origin = ph.origin;
    path_direction = ph.direction;
    scatterings = 0;
    crossings = ph.crossings;
    from_tile_face = false;
    boundaries = 0;
    on_stretch = false;
    line_origin = path_origin;
    recorded = 0;
    previous_cell = -1;
    casting = false;
    path_start = 0.0;
    if (TURBID != 0) {
        // start_turbid_photon_path(): the media enclosing the starting point;
        // none reaches above the scene's top.
        member_count[ACTIVE] = 0;
        clear_skip(ACTIVE);
        // The photon's walk crosses a lattice's touching cells as one.
        whole_lattices[ACTIVE] = true;
        start_enclosing_cast(path_origin, path_direction, ACTIVE, 0.0);
        casting = path_origin.z <= p.scene_top;
    }
    return true;
}

void main() {
    if (gl_LocalInvocationIndex == 0u) next_slot = 0u;
    barrier();
    band_first = int(gl_WorkGroupID.y) * BAND_CHUNK;
    if (band_first >= p.bands) return;
    band_count = min(BAND_CHUNK, p.bands - band_first);
    const uint group_first = gl_WorkGroupID.x * gl_WorkGroupSize.x;
    bool alive = false;
    for (;;) {
        bool exhausted = false;
        while (!alive && !exhausted) {
            const uint slot = atomicAdd(next_slot, 1u);
            exhausted = slot >= gl_WorkGroupSize.x || group_first + slot >= p.batch_photons;
            if (!exhausted) alive = start_photon(group_first + slot);
        }
        if (exhausted) break;
        // A plain walk never casts: said here, so that the enclosing cast is not compiled into it.
        if (TURBID == 0) casting = false;
        if (!looking) face_counts = ph.periodic && tile_crossing_counts();
        const TileSegment segment = looking ? look_segment : next_tile_segment();
        // The turbid walk traces from distance 0: its rays start behind their event point. The plain walk
        // traces a tile it came into through a face from its stretch's trace origin.
        const bool from_stretch = !casting && TURBID == 0 && from_tile_face;
        const float entry = from_stretch ? path_stretch.trace_entry : 0.0;
        Hit h = trace_ray(casting ? cast_origin : (from_stretch ? path_stretch.trace_origin : path_origin),
                          casting ? cast_direction : path_direction,
                          casting ? cast_t_min : (looking ? look_from : (TURBID != 0 ? 0.0 : segment.t_min + entry)),
                          casting ? 1e30 : segment.t_max + entry,
                          casting ? CAST_WALK : (TURBID != 0 ? ACTIVE : NO_SKIP));
        h.t -= entry;
        if (casting) {
            casting = enclosing_cast_step(h);
        } else {
            from_tile_face = false;
            alive = TURBID != 0 ? turbid_step(h, segment) : plain_step(h, segment);
        }
        if (alive && !casting && !looking && scatterings >= p.max_depth) alive = false;
    }
}

#version 460
// Backward optical path tracer. Ports, line by line, the CPU backward
// renderer: src/cpu/backward_path.cpp and src/cpu/backward_path_tracer.cpp,
// with the physics of src/physics/rng.h (PCG32 on uvec2 words), sensor_model.h,
// shading_frame.h, ray_offset.h, bsdf.h, surface_sampling.h, sky_radiance.h,
// periodic_tile.h, planck.h and optical_products.h. The turbid entry point
// (built with TURBID_ENTRY) ports src/cpu/turbid_backward_tracer.cpp and
// turbid_media_queries.cpp with src/physics/optical_turbid_medium.h,
// turbid_membership.h, leaf_normal_sampling.h, leaf_sif_source.h and
// periodic_tile.h.
//
// One invocation renders one pixel, all bands (at most BAND_CAPACITY), for
// batch_samples samples, and folds each sample into the running per-element
// mean (binding 8) and sum of squared deviations (binding 16).
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_ARB_gpu_shader_fp64 : require

#ifndef BAND_CAPACITY
#define BAND_CAPACITY 4
#endif
#ifndef GROUP_X
#define GROUP_X 8
#endif
#ifndef GROUP_Y
#define GROUP_Y 8
#endif

layout(local_size_x = GROUP_X, local_size_y = GROUP_Y) in;
// Constant 0: the emission mode (0 reflected light, 1 thermal, 2 SIF), set by
// the host to EMISSION_MODE, so each pipeline holds only its own mode's code.
layout(constant_id = 0) const uint EMISSION_MODE = 0u;
// The plain entry point's build for scenes that do not repeat in tiles
// (UNTILED) holds no tile walk: the build folds it away.
#ifdef UNTILED
const bool TILED_KERNEL = false;
#else
const bool TILED_KERNEL = true;
#endif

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
layout(std430, set = 0, binding = 8) buffer Mean { float mean_image[]; };
layout(std430, set = 0, binding = 9) readonly buffer OpticalParams {
    int width; int height; int bands; int batch_samples;
    float ortho_width; float ortho_height; float fov; float sensor_reserved;
    int sensor_type; int projection; uint terrain_following; int directional_sky_offset;
    float camera[16];
    vec3 sun_direction; float reserved0;
    vec3 hw_sky_sun; float reserved1;
    float tile_x; float tile_y; float scene_top; float tile_count;
    uint emission_mode; int wavelength_offset; uint has_primitive_temperatures; uint instance_count;
    uint has_primitive_sif; uint primitive_count; int sif_bands; uint source_flags;
    int sun_offset; int sky_offset; int max_depth; int hw_sky_offset;
    uint sample_offset; int total_samples; uint row_start; uint row_count;
    int rr_depth; int medium_count; int medium_map_length; uint keeps_crossings;
    uint product_flags; int max_output_order; uint order_slots; float scene_bottom;
} p;
layout(std430, set = 0, binding = 10) readonly buffer PrimitiveOffsets { uint primitive_offsets[]; };
layout(std430, set = 0, binding = 11) readonly buffer Temperatures { float primitive_temperatures[]; };
layout(std430, set = 0, binding = 12) readonly buffer PrimitiveSif { float primitive_sif[]; };
layout(std430, set = 0, binding = 16) buffer SquaredDeviations { float m2_image[]; };
layout(std430, set = 0, binding = 17) buffer Events { float event_image[]; };
layout(std430, set = 0, binding = 18) buffer Orders { float order_image[]; };

const float PI = 3.14159265358979;
const float INV_PI = 0.318309886183791;
const float TRACE_T_MIN = 1e-4;
const float TRACE_T_MAX = 1e30;
const float PERIODIC_RAY_LENGTH = 1e16;
// 0.999989 rounded to single precision, written out: constant expressions
// fold in double precision, and the cone must be the one the CPU tests.
const float SUN_CONE_COSINE = 0.99998897314071655;
// The detection cone's solid angle, 2 pi (1 - SUN_CONE_COSINE), folded as the
// CPU folds it: the disk's radiance is the irradiance over it.
const float SUN_CONE_SOLID_ANGLE = 6.928380023409268e-05;
const float MIN_THROUGHPUT = 1e-6;

#include "pcg32.glsl"

// ---- sensor_model.h --------------------------------------------------------
bool fisheye_polar_angle(int projection_type, float r, float h, out float theta) {
    if (projection_type == 0) {
        const float s = 2.0 * r * sin(0.5 * h);
        theta = 2.0 * asin(clamp(s, -1.0, 1.0));
        return !(s > 1.0);
    } else if (projection_type == 1) {
        theta = 2.0 * r * h;
        return true;
    } else if (projection_type == 2) {
        const float s = 2.0 * r * sin(h);
        theta = asin(clamp(s, -1.0, 1.0));
        return !(s > 1.0);
    }
    theta = 2.0 * atan(2.0 * r * tan(0.5 * h));
    return true;
}

bool generate_primary_ray(int x, int y, float jx, float jy, out vec3 origin, out vec3 direction) {
    origin = vec3(0.0);
    direction = vec3(0.0);
    const float w = float(p.width);
    const float hgt = float(p.height);
    const float px = (float(x) + jx) / w - 0.5;
    const float py = (float(y) + jy) / hgt - 0.5;
    const vec3 translation = vec3(p.camera[3], p.camera[7], p.camera[11]);
    vec3 local = vec3(0.0, 0.0, -1.0);
    if (p.sensor_type == 0) {
        const float u = px * p.ortho_width;
        const float v = py * p.ortho_height;
        origin = vec3(p.camera[0] * u + p.camera[1] * v + p.camera[3], p.camera[4] * u + p.camera[5] * v + p.camera[7],
                      p.camera[8] * u + p.camera[9] * v + p.camera[11]);
        const vec3 d = vec3(-p.camera[2], -p.camera[6], -p.camera[10]);
        direction = d * (1.0 / sqrt(dot(d, d)));
        return dot(direction, direction) > 0.5;
    } else if (p.sensor_type == 1) {
        const float s = tan(0.5 * p.fov);
        const float cx = 2.0 * px * s * (w / hgt);
        const float cy = 2.0 * py * s;
        local = vec3(cx, cy, -1.0) * (1.0 / sqrt(cx * cx + cy * cy + 1.0));
        origin = translation;
    } else if (p.sensor_type == 3) {
        const float v = py * p.ortho_height;
        const float q = tan(px * p.fov);
        local = vec3(q, 0.0, -1.0) * (1.0 / sqrt(q * q + 1.0));
        origin = vec3(p.camera[1] * v + p.camera[3], p.camera[5] * v + p.camera[7], p.camera[9] * v + p.camera[11]);
    } else if (p.sensor_type == 4) {
        const float r = sqrt(px * px + py * py);
        const float h = 0.5 * p.fov;
        float theta = 0.0;
        if (!fisheye_polar_angle(p.projection, r, h, theta) || theta > h) {
            return false;
        }
        const float phi = atan(py, px);
        const float sin_theta = sin(theta);
        local = vec3(sin_theta * cos(phi), sin_theta * sin(phi), -cos(theta));
        origin = translation;
    } else {
        return false;
    }
    const vec3 d = vec3(p.camera[0] * local.x + p.camera[1] * local.y + p.camera[2] * local.z,
                        p.camera[4] * local.x + p.camera[5] * local.y + p.camera[6] * local.z,
                        p.camera[8] * local.x + p.camera[9] * local.y + p.camera[10] * local.z);
    direction = d * (1.0 / sqrt(dot(d, d)));
    return dot(direction, direction) > 0.5;
}

#include "shading_frame.glsl"
#define PRIMITIVE_ORDER_BINDING 30
#include "surface_hit.glsl"
#include "ray_offset.glsl"

// ---- hemisphere sampling and bsdf.h ----------------------------------------
#include "rpv.glsl"

float unit_interval(float v) { return !(v > 0.0) ? 0.0 : (v < 1.0 ? v : 1.0); }

float thermal_leaf_transmittance(float tau, float eps) {
    const float most = 1.0 - eps;
    return !(tau > 0.0) ? 0.0 : (tau < most ? tau : most);
}

// Thermal mode: every surface reflects and transmits what it does not emit.
float evaluate_thermal_bsdf(uint type, int offset, int band, vec3 wo, vec3 wi, float eps, inout RpvShapeMemo memo) {
    const int i = offset + band;
    const int n = p.bands;
    const float albedo = 1.0 - eps;
    if (type == 13u) {
        if (wo.z <= 0.0) return 0.0;
        const float tau = thermal_leaf_transmittance(params[i + 2 * n], eps);
        return (wi.z > 0.0 ? albedo - tau : tau) / PI;
    }
    if (wo.z <= 0.0 || wi.z <= 0.0) return 0.0;
    if (type == 1u) {
        const float k = params[i + n];
        const float theta = params[i + 2 * n];
        const float rho_c = params[i + 3 * n];
        const float shape_albedo = rpv_shape_albedo(k, theta, rho_c, wo.z, memo);
        if (!(shape_albedo > 0.0)) return albedo * INV_PI;
        return rpv_reflectance_factor(1.0, k, theta, rho_c, wo, wi) * INV_PI * (albedo / shape_albedo);
    }
    return albedo * INV_PI;
}

float evaluate_bsdf(uint type, int offset, int band, vec3 wo, vec3 wi, bool back_face, bool thermal) {
    const int i = offset + band;
    const int n = p.bands;
    if (thermal) {
        RpvShapeMemo memo = rpv_shape_memo();
        return evaluate_thermal_bsdf(type, offset, band, wo, wi, unit_interval(params[i]), memo);
    }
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

void sample_surface_bsdf(MaterialRecord m, bool back_face, vec3 u, out vec3 wi, out float pdf) {
    if (m.type == 13u && !(m.scalars[0] + m.scalars[1] >= 1e-8)) {
        // Band-averaged reflectance of the face hit and transmittance.
        float rho = 0.0;
        float tau = 0.0;
        for (int b = 0; b < p.bands; ++b) {
            rho += params[m.offset + (back_face ? p.bands : 0) + b];
            tau += params[m.offset + 2 * p.bands + b];
        }
        const float inv_bands = 1.0 / float(p.bands);
        sample_diffuse_transmitting(rho * inv_bands, tau * inv_bands, u, wi, pdf);
        return;
    }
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

// The emissivity a surface or leaf emits and scatters with in thermal mode:
// an override for every band, else parameter 0 of each band.
struct ThermalEmissivity { bool thermal; bool overridden; float value; };

float emissivity_of_band(ThermalEmissivity e, MaterialRecord m, int band) {
    return unit_interval(e.overridden ? e.value : params[m.offset + band]);
}

float evaluate_mode_bsdf(MaterialRecord m, int band, vec3 wo, vec3 wi, bool back_face, ThermalEmissivity e,
                         inout RpvShapeMemo memo) {
    if (e.thermal) return evaluate_thermal_bsdf(m.type, m.offset, band, wo, wi, emissivity_of_band(e, m, band), memo);
    return evaluate_bsdf(m.type, m.offset, band, wo, wi, back_face, false);
}

void sample_thermal_bsdf(MaterialRecord m, ThermalEmissivity e, vec3 u, out vec3 wi, out float pdf) {
    if (m.type != 13u || p.bands < 1) {
        wi = sample_cosine_hemisphere(u.x, u.y);
        pdf = max(wi.z, 0.0) * INV_PI;
        return;
    }
    float rho = 0.0;
    float tau = 0.0;
    for (int b = 0; b < p.bands; ++b) {
        const float eps = emissivity_of_band(e, m, b);
        const float t = thermal_leaf_transmittance(params[m.offset + 2 * p.bands + b], eps);
        rho += 1.0 - eps - t;
        tau += t;
    }
    const float inv_bands = 1.0 / float(p.bands);
    sample_diffuse_transmitting(rho * inv_bands, tau * inv_bands, u, wi, pdf);
}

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

// ---- planck.h --------------------------------------------------------------
float planck_radiance(float wavelength_nm, float temperature_k) {
    if (temperature_k <= 0.0) return 0.0;
    // Split so that every intermediate stays within single precision.
    const float lambda_um = wavelength_nm * 1e-3;
    const float x = 14387.768775039337 / (lambda_um * temperature_k);
    if (x > 80.0) return 0.0;
    const float lambda5 = lambda_um * lambda_um * lambda_um * lambda_um * lambda_um;
    // c1 = 1.1910429723971884e8 W um^4 m^-2 sr^-1; result per nm.
    return 1.1910429723971884e8 / (lambda5 * (exp(x) - 1.0)) * 1e-3;
}

// ---- ray queries -----------------------------------------------------------
#ifdef TURBID_ENTRY
#define CROSSING_CACHE
#endif
#define SPARSE_BOX_BINDING 33
#include "turbid_skip.glsl"

struct Hit {
    bool hit;
    float t;
    vec3 position;
    vec3 normal;
    vec3 geometric_normal;
    int material_id;
    int global_primitive_id;
    int instance_id;
    int face;  // the built primitive index, as skip lists hold it
    bool back_face;
};

#define LATTICE_BINDING 31
#define LATTICE_CELL_BINDING 32
#define LATTICES_CONSTANT_ID 1
#include "turbid_lattice.glsl"

#ifdef TURBID_ENTRY
int medium_of_material(int material_id);  // turbid_media.glsl
#endif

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
    h.global_primitive_id = int(primitive_offsets[instance]) + primitive;
    h.instance_id = key;
    h.face = face;
    const NormalTransform transform = normal_transform_of(rec.normal_rows);
    vec3 geometric = world_face_normal(transform, winding_normal(vertices[mesh.vertex_offset + tri.x].xyz,
                                                                 vertices[mesh.vertex_offset + tri.y].xyz,
                                                                 vertices[mesh.vertex_offset + tri.z].xyz));
    // Every mesh of an optical scene carries one normal per vertex. A turbid
    // walk reads no shading normal at a medium face: it crosses it.
    vec3 shading = geometric;
#ifdef TURBID_ENTRY
    if (medium_of_material(mesh.material) < 0)
#endif
    {
        shading = world_shading_normal(transform, normals[mesh.normal_offset + tri.x].xyz,
                                       normals[mesh.normal_offset + tri.y].xyz,
                                       normals[mesh.normal_offset + tri.z].xyz, uv, geometric);
    }
    orient_surface_normals(h.back_face, geometric, shading, direction);
    h.geometric_normal = geometric;
    h.normal = shading;
    return h;
}

// The ray of a turbid walk skips the faces on the walk's skip list (NO_SKIP: none).
Hit trace_ray(vec3 origin, vec3 direction, float t_min, float t_max, int walk) {
    float t;
    int instance;
    int face;
    vec2 uv;
    // Clear exits are used only where the scene does not repeat.
    const bool clear_exits = !(TILED_KERNEL && p.tile_count >= 1.0 && p.tile_x > 0.0 && p.tile_y > 0.0);
    Hit h;
    if (walk_query(walk, TILED_SCENE, origin, direction, t_min, t_max, clear_exits, t, instance, face, uv)) {
        h = hit_of(origin, direction, t, instance, face, uv);
    } else {
        h.hit = false;
        h.instance_id = -1;
        h.t = t_max;
    }
#ifdef TURBID_ENTRY
    return turbid_lattice_merge(h, origin, direction, t_min, t_max, walk, true);
#else
    // Lattices are made of optical turbid media: a scene without media has none.
    return h;
#endif
}

bool trace_shadow(vec3 origin, vec3 direction, float t_min, float t_max) {
    if (passes_sparse_boxes(origin, direction, t_min, t_max)) return false;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, TILED_SCENE, origin,
                          t_min, direction, t_max);
    while (rayQueryProceedEXT(q)) {
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT) return true;
#ifdef TURBID_ENTRY
    // The scene's lattice cells are none of its triangles: any event of theirs occludes.
    Hit none;
    none.hit = false;
    return turbid_lattice_merge(none, origin, direction, t_min, t_max, NO_SKIP, true).hit;
#else
    return false;
#endif
}

#include "periodic_tile.glsl"
#include "tile_height_bands.glsl"

// Whether a ray from o along d stays above (below) the scene's heights for good.
bool leaves_height_range(vec3 o, vec3 d) {
    const float margin = height_range_margin(p.scene_bottom, p.scene_top);
    return (d.z >= 0.0 && o.z > p.scene_top + margin) || (d.z <= 0.0 && o.z < p.scene_bottom - margin);
}

// The CPU twin traces the first shadow ray before the tile loop; here the
// loop's first pass traces it, so the shader holds one shadow query. Each
// wrapped ray starts on the face it came in through and is traced from there.
bool occluded_periodic(vec3 origin, vec3 d) {
    const bool tiled = TILED_KERNEL && int(p.tile_count) >= 1 && p.tile_x > 0.0 && p.tile_y > 0.0;
    const int count = tiled ? int(p.tile_count) : 0;
    const bool moves_x = abs(d.x) > 1e-8;
    const bool moves_y = abs(d.y) > 1e-8;
    vec3 o = origin;
    TileStretch stretch = tile_stretch(origin);
    const StretchCrossings rules = stretch_crossings(d, vec2(p.tile_x, p.tile_y), p.scene_bottom, p.scene_top, 0.0);
    float t_min = TRACE_T_MIN;
    float remaining = PERIODIC_RAY_LENGTH;
    int crossings = 0;
    const ivec2 round = closed_round(d, count, vec2(p.tile_x, p.tile_y));
    for (bool first = true;; first = false) {
        if (!first) {
            if (count < 1 || (!moves_x && !moves_y)) return false;
            // Past the count only crossings that do not count go on; short of it, whether this one counts
            // matters only to a ray that stays within the heights.
            if (crossings >= count && stretch_counts(rules, o.z)) return false;
            skip_closed_rounds(stretch, d, round, crossings, count, vec2(p.tile_x, p.tile_y));
            if (cross_empty_tiles(stretch, d, rules, false, o.z, crossings, count, vec2(p.tile_x, p.tile_y)) ==
                EMPTY_TILES_RAN_OUT) {
                return false;
            }
            crossings += crossings < count && stretch_counts(rules, o.z) ? 1 : 0;
            o = tile_stretch_next(stretch, d, vec2(p.tile_x, p.tile_y));
            remaining = PERIODIC_RAY_LENGTH - stretch.t;
            t_min = 0.0;
            if (remaining <= 0.0 || leaves_height_range(o, d)) return false;
        }
        const float entry = first ? 0.0 : stretch.trace_entry;
        if (trace_shadow(first ? o : stretch.trace_origin, d, t_min + entry, remaining + entry)) return true;
    }
    return false;
}



// ---- backward_path.cpp -----------------------------------------------------
// Arrays of at least 64 entries stay in memory; smaller ones would be split
// into registers with every dynamic index expanded, which makes lavapipe's
// shader compile many times slower.
#if BAND_CAPACITY < 64
#define BAND_STORAGE 64
#else
#define BAND_STORAGE BAND_CAPACITY
#endif
float throughput[BAND_STORAGE];
float radiance[BAND_STORAGE];
uint element_base;       // first element of the pixel
uint image_values;       // width x height x bands
float sample_weight;     // 1 / sample number, for the running means of the products
int path_hits;

void add_path_light(int band, float value, uint component) {
    radiance[band] += value;
    if ((p.product_flags & 2u) != 0u) {
        event_image[component * image_values + element_base + uint(band)] += value * sample_weight;
    }
    if ((p.product_flags & 4u) != 0u) {
        const int last = p.max_output_order + 1;
        const int bin = path_hits < last ? path_hits : last;
        order_image[uint(bin) * image_values + element_base + uint(band)] += value * sample_weight;
    }
}

bool sees_sun_disk(vec3 d, vec3 sun) {
    const vec3 c = cross(d, sun);
    const float lengths = dot(d, d) * dot(sun, sun);
    const float max_sine_squared = 1.0 - SUN_CONE_COSINE * SUN_CONE_COSINE;
    return dot(d, sun) > 0.0 && dot(c, c) <= max_sine_squared * lengths;
}

// True when the ray now starts on a tile face, where it leaves no surface.
bool enter_tile(inout vec3 o, vec3 d) {
    const float tx = p.tile_x;
    const float ty = p.tile_y;
    const float top = p.scene_top;
    vec3 reference = o;
    if (o.z > top && d.z < -1e-8) reference = o + ((top - o.z) / d.z) * d;
    if (reference.x > tx) {
        o.x -= trunc(reference.x / tx) * tx;
    } else if (reference.x < 0.0) {
        o.x += trunc((tx - reference.x) / tx) * tx;
    }
    if (reference.y > ty) {
        o.y -= trunc(reference.y / ty) * ty;
    } else if (reference.y < 0.0) {
        o.y += trunc((ty - reference.y) / ty) * ty;
    }
    float advance = 0.0;
    bool found = false;
    for (int axis = 0; axis < 2; ++axis) {
        const float origin = axis == 0 ? o.x : o.y;
        const float direction = axis == 0 ? d.x : d.y;
        const float size = axis == 0 ? tx : ty;
        float distance = -1.0;
        if (origin > size && direction < -1e-8) {
            distance = (size - origin) / direction;
        } else if (origin < 0.0 && direction > 1e-8) {
            distance = -origin / direction;
        }
        if (distance > 0.0) {
            advance = found ? max(advance, distance) : distance;
            found = true;
        }
    }
    if (found) {
        o = o + advance * d;
        // tile_face_margin(0, size): a few float steps of the tile.
        const float mx = 4.0 * 1.1920929e-7 * tx;
        const float my = 4.0 * 1.1920929e-7 * ty;
        o.x = clamp(o.x, mx, tx - mx);
        o.y = clamp(o.y, my, ty - my);
    }
    return found;
}

void escape_backward_path(vec3 d, int bounces) {
    const bool has_sun = p.sun_offset >= 0 && p.sun_direction != vec3(0.0);
    if (bounces == 0 && EMISSION_MODE == 0u && has_sun && sees_sun_disk(d, p.sun_direction)) {
        // camera_ray_entry.h: sun_disk_radiance().
        for (int b = 0; b < p.bands; ++b) {
            add_path_light(b, params[p.sun_offset + b] / SUN_CONE_SOLID_ANGLE * throughput[b], 2u);
        }
        return;
    }
    if (EMISSION_MODE == 2u) return;
    for (int b = 0; b < p.bands; ++b) {
        float sky = 0.0;
        if (p.directional_sky_offset >= 0) {
            sky = directional_sky_radiance(p.directional_sky_offset, d, b);
        } else if (p.hw_sky_offset >= 0) {
            sky = hw_sky_radiance(p.hw_sky_offset, d, b, p.hw_sky_sun);
        } else if (p.sky_offset >= 0) {
            sky = params[p.sky_offset + b];
        } else {
            return;
        }
        add_path_light(b, sky * throughput[b], 2u);
    }
}

// The emissivity of a surface hit: its primitive's override (stored after
// the band wavelengths, source flag 8) when there is one.
ThermalEmissivity surface_emissivity(bool thermal, int g) {
    ThermalEmissivity e = ThermalEmissivity(thermal, false, 0.0);
    if (thermal && g >= 0 && (p.source_flags & 8u) != 0u) {
        e.overridden = true;
        e.value = params[p.wavelength_offset + p.bands + g];
    }
    return e;
}

void add_surface_emission(Hit h, MaterialRecord m, bool sun_occluded) {
    const int g = h.global_primitive_id;
    const int n_primitives = int(p.primitive_count);
    if (EMISSION_MODE == 2u) {
        if (p.has_primitive_sif != 0u && g >= 0 && g < n_primitives) {
            for (int b = 0; b < p.bands; ++b) {
                add_path_light(b, primitive_sif[b * n_primitives + g] * throughput[b], 3u);
            }
        }
        return;
    }
    if (EMISSION_MODE != 1u) return;
    float temperature = 0.0;
    if (g >= 0 && p.has_primitive_temperatures != 0u) {
        temperature = primitive_temperatures[g];
    } else if (m.scalars[3] > 0.0 && m.scalars[4] > 0.0) {
        temperature = sun_occluded ? m.scalars[4] : m.scalars[3];
    } else {
        temperature = m.scalars[2];
    }
    if (!(temperature > 0.0) || p.wavelength_offset < 0) return;
    const ThermalEmissivity thermal = surface_emissivity(true, g);
    for (int b = 0; b < p.bands; ++b) {
        const float emissivity = emissivity_of_band(thermal, m, b);
        add_path_light(b, planck_radiance(params[p.wavelength_offset + b], temperature) * emissivity * throughput[b], 3u);
    }
}

// One sample of a pixel: products are running means, so their old means are
// scaled before this sample adds value / n; the RNG is seeded as the CPU
// renderer seeds it: (q + 1000003 pass, 7919 pass + 1).
void begin_sample(uint q, uint pass) {
    const float n = float(pass + 1u);
    sample_weight = 1.0 / n;
    if ((p.product_flags & 2u) != 0u) {
        for (uint c = 0u; c < 4u; ++c)
            for (int b = 0; b < p.bands; ++b) event_image[c * image_values + element_base + uint(b)] *= (n - 1.0) / n;
    }
    if ((p.product_flags & 4u) != 0u) {
        for (int o = 0; o < int(p.order_slots); ++o)
            for (int b = 0; b < p.bands; ++b) order_image[uint(o) * image_values + element_base + uint(b)] *= (n - 1.0) / n;
    }
    for (int b = 0; b < p.bands; ++b) {
        throughput[b] = 1.0;
        radiance[b] = 0.0;
    }
    path_hits = 0;
    rng_seed(add64(uvec2(q, 0u), mul64(uvec2(1000003u, 0u), uvec2(pass, 0u))),
             add64(mul64(uvec2(7919u, 0u), uvec2(pass, 0u)), uvec2(1u, 0u)));
}

// finish_backward_path(): Welford update of mean and squared deviations.
void finish_sample(uint pass) {
    const float n = float(pass + 1u);
    for (int b = 0; b < p.bands; ++b) {
        const uint j = element_base + uint(b);
        const float old_mean = pass == 0u ? 0.0 : mean_image[j];
        const float delta = radiance[b] - old_mean;
        const float new_mean = old_mean + delta / n;
        mean_image[j] = new_mean;
        if ((p.product_flags & 1u) != 0u) {
            const float old_m2 = pass == 0u ? 0.0 : m2_image[j];
            m2_image[j] = old_m2 + delta * (radiance[b] - new_mean);
        }
    }
}

#ifndef TURBID_ENTRY
void main() {
    const int x = int(gl_GlobalInvocationID.x);
    const int y = int(p.row_start + gl_GlobalInvocationID.y);
    if (x >= p.width || gl_GlobalInvocationID.y >= p.row_count || y >= p.height) return;
    const uint q = uint(y) * uint(p.width) + uint(x);
    image_values = uint(p.width) * uint(p.height) * uint(p.bands);
    element_base = q * uint(p.bands);
    const bool tiled = TILED_KERNEL && p.tile_count >= 1.0 && p.tile_x > 0.0 && p.tile_y > 0.0;
    const bool has_sun = p.sun_offset >= 0 && p.sun_direction != vec3(0.0);
    const bool thermal = EMISSION_MODE == 1u;

    for (int s = 0; s < p.batch_samples; ++s) {
        const uint pass = p.sample_offset + uint(s);
        begin_sample(q, pass);
        const float jx = rng_uniform();
        const float jy = rng_uniform();
        vec3 origin;
        vec3 direction;
        if (generate_primary_ray(x, y, jx, jy, origin, direction)) {
            // Terrain following: the first query of the loop is the probe
            // straight down from where the camera ray crosses z = 0.
            const float ground = -origin.z / direction.z;
            bool probing = p.terrain_following != 0u && p.sensor_type == 0 && !isinf(ground) && !isnan(ground);
            const vec3 probe = vec3(origin.x + ground * direction.x, origin.y + ground * direction.y, origin.z);
            bool from_tile_face = !probing && tiled && enter_tile(origin, direction);
            int bounces = 0;
            int tile_crossings = 0;
            // The straight stretch the path wraps along, while it does, and the crossing rules along its
            // direction.
            TileStretch stretch = tile_stretch(origin);
            StretchCrossings rules =
                stretch_crossings(direction, vec2(p.tile_x, p.tile_y), p.scene_bottom, p.scene_top, 0.0);
            while (p.max_depth >= 1) {
                // The part of the path's next ray that lies in the tile while the path wraps.
                const bool counts = tiled && stretch_counts(rules, origin.z);
                const TileSegment segment = tile_segment(
                    origin, direction, tiled && tile_crossing_allowed(counts, tile_crossings, int(p.tile_count)),
                    from_tile_face);
                // A path that came in through a tile face is traced from its stretch's trace origin.
                const float entry = !probing && from_tile_face ? stretch.trace_entry : 0.0;
                Hit h = trace_ray(probing ? probe : (from_tile_face ? stretch.trace_origin : origin),
                                  probing ? vec3(0.0, 0.0, -1.0) : direction,
                                  probing ? TRACE_T_MIN : segment.t_min + entry,
                                  probing ? TRACE_T_MAX : segment.t_max + entry, NO_SKIP);
                h.t -= entry;
                const bool on_stretch = from_tile_face;
                from_tile_face = false;
                if (probing) {
                    probing = false;
                    if (h.hit) origin = vec3(probe.x, probe.y, origin.z - h.t) - 100000.0 * direction;
                    from_tile_face = tiled && enter_tile(origin, direction);
                    stretch = tile_stretch(origin);
                    continue;
                }
                if (!h.hit) {
                    if (segment.axis >= 0) {
                        // wrap_ray_walk(): the tiles where the path meets nothing crossed at once.
                        if (!on_stretch) stretch = tile_stretch(origin);
                        if (cross_empty_tiles(stretch, direction, rules, false, origin.z, tile_crossings,
                                              int(p.tile_count), vec2(p.tile_x, p.tile_y)) != EMPTY_TILES_RAN_OUT) {
                            origin = tile_stretch_next(stretch, direction, vec2(p.tile_x, p.tile_y));
                            tile_crossings += counts ? 1 : 0;
                            from_tile_face = true;
                            // Above (below) the scene heading up (down): no later tile holds anything.
                            if (!leaves_height_range(origin, direction)) continue;
                        }
                    }
                    escape_backward_path(direction, bounces);
                    break;
                }
                // interact()
                path_hits += 1;
                if (h.material_id < 0) break;
                const MaterialRecord m = materials[h.material_id];
                const Frame frame = shading_frame_of(h.normal);
                const vec3 wo = to_local(frame, -direction);
                const vec3 wi_sun = to_local(frame, p.sun_direction);
                const int g = h.global_primitive_id;
                const bool thermal_sun_test = EMISSION_MODE == 1u && !(g >= 0 && p.has_primitive_temperatures != 0u) &&
                                              m.scalars[3] > 0.0 && m.scalars[4] > 0.0;
                const bool sun_light = EMISSION_MODE == 0u && has_sun && (wi_sun.z > 0.0 || m.type == 13u);
                // One shadow test serves the thermal sunlit choice and the sun light.
                bool sun_occluded = false;
                if (thermal_sun_test || sun_light) {
                    const vec3 o = shadow_ray_origin(h.position, h.geometric_normal, p.sun_direction,
                                                     tiled ? vec2(p.tile_x, p.tile_y) : vec2(0.0));
                    sun_occluded = occluded_periodic(o, p.sun_direction);
                }
                add_surface_emission(h, m, sun_occluded);
                if (sun_light && !sun_occluded) {
                    const float cosine = abs(wi_sun.z);
                    for (int b = 0; b < p.bands; ++b) {
                        const float f = evaluate_bsdf(m.type, m.offset, b, wo, wi_sun, h.back_face, false);
                        add_path_light(b, f * throughput[b] * params[p.sun_offset + b] * cosine, 0u);
                    }
                }
                // scatter_at_surface()
                const float u2 = rng_uniform();
                const float u1 = rng_uniform();
                const float u0 = rng_uniform();
                vec3 wi;
                float pdf;
                const ThermalEmissivity emissivity = surface_emissivity(thermal, g);
                if (thermal) {
                    sample_thermal_bsdf(m, emissivity, vec3(u0, u1, u2), wi, pdf);
                } else {
                    sample_surface_bsdf(m, h.back_face, vec3(u0, u1, u2), wi, pdf);
                }
                if (pdf < 1e-8 || wi.z == 0.0) break;
                const float cosine = abs(wi.z);
                float largest = 0.0;
                RpvShapeMemo memo = rpv_shape_memo();
                for (int b = 0; b < p.bands; ++b) {
                    const float f = evaluate_mode_bsdf(m, b, wo, wi, h.back_face, emissivity, memo);
                    throughput[b] = throughput[b] * f * cosine / pdf;
                    largest = max(largest, throughput[b]);
                }
                if (largest <= MIN_THROUGHPUT) break;
                if (bounces >= p.rr_depth) {
                    const float survive = min(largest, 0.95);
                    if (rng_uniform() >= survive) break;
                    for (int b = 0; b < p.bands; ++b) throughput[b] *= 1.0 / survive;
                }
                direction = normalize(to_world(frame, wi));
                rules = stretch_crossings(direction, vec2(p.tile_x, p.tile_y), p.scene_bottom, p.scene_top, 0.0);
                origin = offset_ray_origin(h.position, h.geometric_normal, direction);
                bounces += 1;
                if (bounces >= p.max_depth) break;
            }
        }
        finish_sample(pass);
    }
}
#endif

#ifdef TURBID_ENTRY
// ---- turbid entry point ----------------------------------------------------
// Every ray of a turbid path (the path itself, the enclosing-media casts and
// the optical depth of sun segments) goes through the single trace_ray call
// of main(): the nested loops of the CPU twin become stages of one loop, so
// that the shader holds one closest-hit query.
layout(std430, set = 0, binding = 19) readonly buffer SunlitTemperatures { float instance_sunlit[]; };
layout(std430, set = 0, binding = 20) readonly buffer ShadedTemperatures { float instance_shaded[]; };
layout(std430, set = 0, binding = 21) readonly buffer SunlitFractions { float instance_sunlit_fraction[]; };
layout(std430, set = 0, binding = 22) readonly buffer Emissivities { float instance_emissivity[]; };
layout(std430, set = 0, binding = 23) readonly buffer InstanceSif { float instance_sif[]; };
// Resident turbid source fields (source_flags bit 2): cells, owner bounds,
// bins, front and back sources, and the owner of each instance.
struct ObservationCell { uvec2 morton; uint parent; uint owner; uint depth; uint sample_count; };
layout(std430, set = 0, binding = 24) readonly buffer ObservationCells { ObservationCell observation_cells[]; };
layout(std430, set = 0, binding = 25) readonly buffer ObservationBounds { float observation_bounds[]; };
layout(std430, set = 0, binding = 26) readonly buffer ObservationBins { float observation_bins[]; };
layout(std430, set = 0, binding = 27) readonly buffer ObservationFront { float observation_front[]; };
layout(std430, set = 0, binding = 28) readonly buffer ObservationBack { float observation_back[]; };
layout(std430, set = 0, binding = 29) readonly buffer ObservationMap { uint observation_map[]; };

#define MEDIA_BINDING 13
#define MEDIUM_MAP_BINDING 14
#define MEDIUM_COUNT p.medium_count
#define TURBID_TILE_X (int(p.tile_count) >= 1 ? p.tile_x : 0.0)
#define TURBID_TILE_Y (int(p.tile_count) >= 1 ? p.tile_y : 0.0)
#define MEDIUM_MAP_LENGTH p.medium_map_length
#define TURBID_COLLISION_DRAW
#include "turbid_media.glsl"
#include "turbid_tile_face.glsl"
#include "turbid_leaves.glsl"

// Sets of pairs of the turbid path.
const int ACTIVE = 0;  // media enclosing the current point
const int CAMERA = 1;  // media the camera ray met, with its length inside each
const int DEPTH = 2;   // media enclosing the point of an optical-depth segment
const int FOUND = 3;   // media an enclosing-media cast collects
const int SHARED_LENGTH = 4;
const int SHARED_DEPTH = 5;
const int SHARED_OFFSET = 6;  // where each camera slot's shared stretch begins

// Only the top of the scene is known here: a ray below it heading down goes
// on crossing empty tiles, which changes no result.
bool ray_leaves_scene_top(vec3 o, vec3 d) {
    const float margin = 1e-4 * (1.0 + abs(p.scene_top));
    return d.z >= 0.0 && o.z > p.scene_top + margin;
}

// ---- turbid_backward_tracer.cpp --------------------------------------------
// Stages of the loop in main(): the first four trace one ray each, the rest
// are the steps that follow without a ray. Every step is written once, so
// that lavapipe inlines each one once.
const int STAGE_PROBE = 0;
const int STAGE_PATH = 1;
const int STAGE_DEPTH = 2;
const int STAGE_ENCLOSE = 3;
const int STAGE_DONE = 4;
const int STAGE_CAST_DONE = 5;
const int STAGE_DEPTH_DONE = 6;
const int STAGE_SHADE = 7;
const int STAGE_CROSS_TILE = 8;
const int STAGE_ESCAPE = 9;
const int STAGE_CROSS_MEDIUM = 10;  // a medium face met by the path or the sun segment, crossed at once
const int STAGE_LOOK = 11;          // a look past a tile face (tile_face_look_begin)
// Who asked for an enclosing-media cast.
const int FOR_START = 0;
const int FOR_PATH_TILE = 1;
const int FOR_DEPTH_TILE = 2;

// The path.
vec3 path_origin;
vec3 path_direction;
float path_start;  // the path's event point lies this far along its ray
float path_free_path;  // where the segment's ray meets a leaf first, drawn before it is traced
const float NO_LEAF = 3.4e38;
int bounces;
int tile_crossings;
bool path_from_tile_face;  // the path's next ray comes in through a tile face
TileSegment path_segment;  // of the path's last ray
TileStretch path_stretch;  // the straight stretch the path wraps along
bool path_on_stretch;      // it has wrapped and not turned since
int boundary_crossings;
int repetitions;
bool has_sun;

// Who asked for the enclosing-media cast.
int cast_for;

// The medium face the path (ACTIVE) or the sun segment (DEPTH) crosses next.
int crossing_walk;
int crossing_medium;
Hit crossing_hit;

// The optical depth of a sun segment (turbid_segment_optical_depth).
vec3 depth_origin;
float depth_start;  // the segment's event point lies this far along its ray
int depth_stalled;  // crossings without headway (turbid_crossing_stalls)
int depth_crossings;
bool depth_from_tile_face;
TileSegment depth_segment;
TileStretch depth_stretch;
bool depth_on_stretch;
bool depth_reference;
bool depth_blocked;
float optical_depth;
// A level course that closes on itself (closed_round along the sun), and what
// the segment held at its first tile face: its depth, the camera slots'
// shared lengths (0 to 7) and depths (8 to 15), so that each round it skips
// gains those of its first whole round (add_skipped_rounds).
ivec2 depth_round;
float depth_first_face;
float first_face_shares[64];

// The vertex (a leaf or a surface) waiting for its light and next direction.
bool vertex_leaf;
int vertex_material;
int vertex_instance;
bool vertex_back;
bool vertex_sun;         // the sun light it scatters is wanted
vec3 vertex_normal;      // of its shading frame
vec3 vertex_wo;
vec3 vertex_position;
vec3 vertex_geometric_normal;
float vertex_emissivity;  // its thermal emissivity override, negative for none
int vertex_face;         // of a surface vertex, the face hit
float sun_transmittance; // along its sun segment, when one was traced
bool vertex_sif_depth;   // its SIF needs the direct share of that segment

// No closed medium reaches above the scene's top: a point there is inside
// none, and the search is skipped.
int begin_cast(vec3 origin, vec3 direction, int caller, float t_min) {
    start_enclosing_cast(origin, direction, FOUND, t_min);
    cast_for = caller;
    return origin.z > p.scene_top ? STAGE_CAST_DONE : STAGE_ENCLOSE;
}

// The optical depth towards the sun from the vertex at x: from just behind a
// surface vertex on face (instance, face), ignoring that face there, or off
// the face where the sun runs within 1/64 of its plane
// (restart_sun_ray_from_surface); from a leaf (instance -1) itself.
int begin_depth(vec3 x, int instance, int face) {
    if (instance >= 0 && abs(dot(vertex_geometric_normal, p.sun_direction)) < 1.0 / 64.0) {
        depth_origin = offset_ray_origin(x, vertex_geometric_normal, p.sun_direction);
        depth_start = 0.0;
        clear_skip(DEPTH);
    } else if (instance >= 0) {
        restart_from_surface(DEPTH, depth_origin, depth_start, x, p.sun_direction, instance, face,
                             repetitions == 0 && turbid_clear_departure(instance));
    } else {
        depth_origin = x;
        depth_start = 0.0;
        clear_skip(DEPTH);
    }
    depth_stalled = 0;
    depth_crossings = 0;
    depth_from_tile_face = false;
    depth_on_stretch = false;
    depth_reference = bounces == 0;
    depth_blocked = false;
    optical_depth = 0.0;
    copy_members(DEPTH, ACTIVE);
    for (int k = 0; k < MAX_MEMBERS; ++k) {
        member_value[8 * SHARED_LENGTH + k] = 0.0;
        member_value[8 * SHARED_DEPTH + k] = 0.0;
        member_value[8 * SHARED_OFFSET + k] = 0.0;
    }
    return STAGE_DEPTH;
}

// turbid_shadow_transmittance(): credits the gaps the camera ray shares with
// the sun ray. Without shared lengths it is the plain exp(-optical depth).
float hot_spot_transmittance() {
    if (depth_blocked) return 0.0;
    float product = 1.0;
    float shared_depth = 0.0;
    for (int i = 0; i < member_count[CAMERA]; ++i) {
        const int id = member_medium[8 * CAMERA + i];
        const float length_inside = member_value[8 * SHARED_LENGTH + i];
        const float tau = member_value[8 * SHARED_DEPTH + i];
        if (id < 0 || id >= p.medium_count || length_inside <= 0.0 || tau <= 0.0) continue;
        product *= conditional_hotspot_transmittance(id, tau, length_inside, member_value[8 * CAMERA + i],
                                                     p.sun_direction, -path_direction,
                                                     member_value[8 * SHARED_OFFSET + i]);
        shared_depth += tau;
    }
    return exp(-max(optical_depth - shared_depth, 0.0)) * product;
}

// The segment's transmittance is 0 however far it goes on: its depth that no
// shared gap credits, and each shared medium's depth past the most the hot
// spot credits it, reach TURBID_OPAQUE_DEPTH (turbid_segment_opaque). The
// transmittance here is a float, 0 from exp(-104) (below the least subnormal),
// so a level sun ray through many copies stops about 7 times sooner than the
// doubles' 750 would let it.
const float TURBID_OPAQUE_DEPTH = 110.0;

bool depth_opaque() {
    if (!(optical_depth >= TURBID_OPAQUE_DEPTH)) return false;
    float uncredited = optical_depth;
    for (int i = 0; depth_reference && i < member_count[CAMERA]; ++i) {
        const int id = member_medium[8 * CAMERA + i];
        if (id < 0 || id >= p.medium_count) continue;
        const float credit = member_value[8 * CAMERA + i] * media[id].leaf_area_density;
        uncredited -= min(member_value[8 * SHARED_DEPTH + i], credit);
    }
    return uncredited >= TURBID_OPAQUE_DEPTH;
}

// Credits length to every camera-ray slot whose medium encloses the path.
void observe(float length_met) {
    for (int j = 0; j < member_count[CAMERA]; ++j) {
        if (member_slot(ACTIVE, member_medium[8 * CAMERA + j], member_instance[8 * CAMERA + j]) >= 0) {
            member_value[8 * CAMERA + j] += length_met;
        }
    }
}

int cross_tile() {
    tile_crossings += tile_crossing_counts(path_origin, path_direction, p.scene_bottom, p.scene_top) ? 1 : 0;
    turbid_tile_crossing_gets_on(boundary_crossings, path_segment.exit_distance, path_start,
                                 path_origin + path_segment.exit_distance * path_direction);
    path_origin = wrap_along_stretch(path_stretch, path_on_stretch, path_origin, path_direction,
                                     vec2(p.tile_x, p.tile_y));
    path_on_stretch = true;
    path_start = 0.0;
    clear_skip(ACTIVE);
    if (ray_leaves_scene_top(path_origin, path_direction)) return STAGE_ESCAPE;
    return begin_cast(path_origin, path_direction, FOR_PATH_TILE, 0.0);
}

// The end of an enclosing-media cast, resuming whoever asked for it.
int finish_cast() {
    if (cast_for == FOR_START) {
        copy_members(ACTIVE, FOUND);
        copy_members(CAMERA, FOUND);
        return STAGE_PATH;
    }
    if (cast_for == FOR_PATH_TILE) {
        // merge_enclosing_turbid_media(): new pairs join the camera-ray set.
        if (bounces == 0) {
            for (int i = 0; i < member_count[FOUND]; ++i) {
                const int medium = member_medium[8 * FOUND + i];
                const int instance = member_instance[8 * FOUND + i];
                if (member_slot(CAMERA, medium, instance) < 0 && !add_member(CAMERA, medium, instance)) break;
            }
        }
        copy_members(ACTIVE, FOUND);
        path_from_tile_face = true;
        return STAGE_PATH;
    }
    copy_members(DEPTH, FOUND);
    depth_from_tile_face = true;
    return STAGE_DEPTH;
}

// One step of the enclosing-media cast, given its hit.
int cast_step(Hit h) {
    return enclosing_cast_step(h) ? STAGE_ENCLOSE : STAGE_CAST_DONE;
}

// The sun segment (DEPTH) or the path (ACTIVE) meets a face of medium at h:
// the crossing is made by cross_medium_face(), one body for both walks.
int meet_medium_face(int walk, int medium, Hit h) {
    crossing_walk = walk;
    crossing_medium = medium;
    crossing_hit = h;
    return STAGE_CROSS_MEDIUM;
}

int cross_medium_face() {
    const int walk = crossing_walk;
    const bool depth = walk == DEPTH;
    const vec3 direction = depth ? p.sun_direction : path_direction;
    const Hit h = crossing_hit;
    vec3 origin = depth ? depth_origin : path_origin;
    float start = depth ? depth_start : path_start;
    if (cross_boundary_hit_to_clear(walk, crossing_medium, h, direction, -1) && repetitions == 0) {
        step_past(walk, origin, start, h.position, direction);
    } else {
        skip_crossed_face(walk, origin, start, h.position, direction, h.t, h.instance_id, h.face,
                          abs(dot(direction, h.geometric_normal)));
    }
    if (depth) {
        depth_origin = origin;
        depth_start = start;
        return STAGE_DEPTH;
    }
    path_origin = origin;
    path_start = start;
    return STAGE_PATH;
}

// The next segment of the optical depth along the sun direction.
TileSegment next_depth_segment() {
    // Whether the next tile face counts matters only once the counted crossings reach the repetitions.
    return tile_segment(depth_origin, p.sun_direction,
                        repetitions > 0 && (depth_crossings < repetitions ||
                                            !tile_crossing_counts(depth_origin, p.sun_direction, p.scene_bottom,
                                                                  p.scene_top)),
                        depth_from_tile_face);
}

// One step of the optical depth along the sun direction, given the hit of its
// segment depth_segment as the look past a tile face left it (h, medium)
// and whether that segment ends at a tile face (crosses_tile).
int depth_step(Hit h, int medium, bool crosses_tile) {
    const vec3 direction = p.sun_direction;
    const float end = crosses_tile ? depth_segment.exit_distance : (h.hit ? h.t : NO_HIT_DISTANCE);
    const float segment = max(end - depth_start, 0.0);
    if (member_count[DEPTH] > 0) {
        float sigma = 0.0;
        // Cells of a lattice of several media count each cell's own.
        float cells_depth = 0.0;
        bool cells = false;
        for (int j = 0; j < member_count[DEPTH]; ++j) {
            const int instance = member_instance[8 * DEPTH + j];
            if (turbid_varied(instance)) {
                cells = true;
                cells_depth += turbid_lattice_depth(instance, depth_origin, direction, depth_start, end, true);
            } else {
                sigma += optical_turbid_extinction(member_medium[8 * DEPTH + j], direction.z);
            }
        }
        optical_depth += cells ? sigma * segment + cells_depth : sigma * segment;
        if (depth_reference) {
            float shared_before = 0.0;
            for (int j = 0; j < member_count[CAMERA]; ++j) {
                shared_before += min(member_value[8 * SHARED_LENGTH + j], member_value[8 * CAMERA + j]);
            }
            for (int j = 0; j < member_count[CAMERA]; ++j) {
                const int medium = member_medium[8 * CAMERA + j];
                if (member_slot(DEPTH, medium, member_instance[8 * CAMERA + j]) >= 0) {
                    if (member_value[8 * SHARED_LENGTH + j] == 0.0) member_value[8 * SHARED_OFFSET + j] = shared_before;
                    member_value[8 * SHARED_LENGTH + j] += segment;
                    member_value[8 * SHARED_DEPTH + j] += optical_turbid_extinction(medium, direction.z) * segment;
                }
            }
        }
        // Inside a medium with nothing ahead, the ray never gets out.
        if (!h.hit && !crosses_tile && (sigma > 0.0 || cells)) {
            depth_blocked = true;
            return STAGE_DEPTH_DONE;
        }
    }
    if (!crosses_tile) {
        if (!h.hit) return STAGE_DEPTH_DONE;
        if (medium < 0 || turbid_crossing_stalls(depth_stalled, h.t, depth_start, h.position)) {
            depth_blocked = true;
            return STAGE_DEPTH_DONE;
        }
        return meet_medium_face(DEPTH, medium, h);
    }
    if (depth_opaque()) return STAGE_DEPTH_DONE;
    if (!depth_on_stretch) {
        depth_first_face = optical_depth;
        for (int k = 0; k < MAX_MEMBERS; ++k) {
            first_face_shares[k] = member_value[8 * SHARED_LENGTH + k];
            first_face_shares[8 + k] = member_value[8 * SHARED_DEPTH + k];
        }
    }
    const int walked = depth_crossings;
    skip_closed_rounds(depth_stretch, direction, depth_round, depth_crossings, repetitions, vec2(p.tile_x, p.tile_y));
    if (depth_crossings != walked) {
        const float rounds = float(depth_crossings - walked) / float(abs(depth_round.x) + abs(depth_round.y));
        optical_depth += rounds * (optical_depth - depth_first_face);
        for (int k = 0; k < MAX_MEMBERS; ++k) {
            member_value[8 * SHARED_LENGTH + k] += rounds * (member_value[8 * SHARED_LENGTH + k] - first_face_shares[k]);
            member_value[8 * SHARED_DEPTH + k] += rounds * (member_value[8 * SHARED_DEPTH + k] - first_face_shares[8 + k]);
        }
    }
    depth_crossings += tile_crossing_counts(depth_origin, direction, p.scene_bottom, p.scene_top) ? 1 : 0;
    turbid_tile_crossing_gets_on(depth_stalled, depth_segment.exit_distance, depth_start,
                                 depth_origin + depth_segment.exit_distance * direction);
    depth_origin = wrap_along_stretch(depth_stretch, depth_on_stretch, depth_origin, direction,
                                      vec2(p.tile_x, p.tile_y));
    depth_on_stretch = true;
    depth_start = 0.0;
    clear_skip(DEPTH);
    // Level between the heights that hold geometry, it meets nothing any more.
    if (ray_leaves_scene_top(depth_origin, direction) ||
        level_course_meets_nothing(depth_origin.z, direction, repetitions - depth_crossings,
                                   vec2(p.tile_x, p.tile_y))) {
        return STAGE_DEPTH_DONE;
    }
    return begin_cast(depth_origin, direction, FOR_DEPTH_TILE, 0.0);
}

// The thermal state of a leaf of instance i: temperatures, emissivity (-1 for
// the material's) and sunlit share; false when it emits nothing.
bool leaf_thermal_state(int i, MaterialRecord leaf, out float sunlit, out float shaded, out float emissivity,
                        out float sunlit_share) {
    const bool has_state = (p.source_flags & 1u) != 0u && i >= 0 && i < int(p.instance_count);
    emissivity = -1.0;
    sunlit_share = 0.5;
    if (has_state) {
        sunlit = instance_sunlit[i];
        shaded = instance_shaded[i];
        emissivity = instance_emissivity[i];
        sunlit_share = clamp(instance_sunlit_fraction[i], 0.0, 1.0);
    } else {
        sunlit = leaf.scalars[3];
        shaded = leaf.scalars[4];
        if (sunlit <= 0.0 || shaded <= 0.0) {
            sunlit = leaf.scalars[2];
            shaded = sunlit;
            sunlit_share = 0.0;
        }
    }
    return sunlit > 0.0 && shaded > 0.0 && p.wavelength_offset >= 0;
}

// ---- leaf_sif_source.h -------------------------------------------------------
// Binding 23 holds the instance SIF spectra padded to instances x bands, then
// the spectra's own length, stride, theta and phi bins, the lengths of the
// seven source-field arrays and the arrays themselves (integers as bits).
int sif_word(int k) { return floatBitsToInt(instance_sif[int(p.instance_count) * p.bands + k]); }
int sif_length(int field) { return sif_word(4 + field); }  // 0 spatial ... 6 grid dimensions
int sif_start(int field) {
    int start = int(p.instance_count) * p.bands + 11;
    for (int k = 0; k < field; ++k) start += sif_length(k);
    return start;
}

// sif_cell_and_bin()
bool sif_cell_and_bin(int i, vec3 x, vec3 normal, out int cell, out int bin) {
    cell = 0;
    bin = 0;
    const int stride = sif_word(1);
    const int theta_bins = sif_word(2);
    const int phi_bins = sif_word(3);
    if (sif_length(0) == 0 || sif_length(1) == 0 || sif_length(4) == 0 || sif_length(5) == 0 ||
        sif_length(6) == 0 || stride < 1 || theta_bins < 1 || phi_bins < 1 || 3 * i + 2 >= sif_length(4) ||
        3 * i + 2 >= sif_length(5) || 3 * i + 2 >= sif_length(6)) {
        return false;
    }
    const int lo_start = sif_start(4);
    const int hi_start = sif_start(5);
    const int grid_start = sif_start(6);
    int c[3];
    for (int a = 0; a < 3; ++a) {
        const float lo = instance_sif[lo_start + 3 * i + a];
        const float hi = instance_sif[hi_start + 3 * i + a];
        const float n = float(floatBitsToInt(instance_sif[grid_start + 3 * i + a]));
        const float scaled = trunc((x[a] - lo) / max(hi - lo, 1e-8) * n);
        c[a] = int(clamp(isnan(scaled) ? 0.0 : scaled, 0.0, n - 1.0));
    }
    const int nx = floatBitsToInt(instance_sif[grid_start + 3 * i]);
    const int ny = floatBitsToInt(instance_sif[grid_start + 3 * i + 1]);
    cell = (c[2] * ny + c[1]) * nx + c[0];
    const vec3 up = normal.z < 0.0 ? -normal : normal;
    const float theta = acos(clamp(up.z, 0.0, 1.0));
    // atan2() of the C library: 0 or pi on the z axis, where GLSL's atan is undefined.
    float phi = up.x == 0.0 && up.y == 0.0 ? (floatBitsToUint(up.x) >> 31 != 0u ? 3.1415927 : 0.0)
                                            : atan(up.y, up.x);
    if (phi < 0.0) phi += 6.2831855;
    const int theta_bin = min(int(theta / 1.5707964 * float(theta_bins)), theta_bins - 1);
    const int phi_bin = min(int(phi / 6.2831855 * float(phi_bins)), phi_bins - 1);
    bin = theta_bin * phi_bins + phi_bin;
    return true;
}

// add_leaf_sif(): the SIF of the waiting leaf, band by band (leaf_sif_value()).
// direct is the sun's share through the camera ray's gaps, 0 past the first vertex.
void add_leaf_sif(float direct) {
    const int instances = int(p.instance_count);
    const int i = vertex_instance;
    if ((p.source_flags & 2u) == 0u || i < 0 || i >= instances) return;
    int cell;
    int bin;
    const vec3 leaf_normal = vertex_back ? -vertex_normal : vertex_normal;
    const bool resolved = sif_cell_and_bin(i, vertex_position, leaf_normal, cell, bin);
    const int orientations = sif_word(2) * sif_word(3);
    for (int b = 0; b < p.bands; ++b) {
        const int r = i + b * instances;
        if (r >= sif_word(0)) break;
        const float base = instance_sif[r];
        float value = base;
        if (resolved && sif_length(2) == 0) {
            const int s = r * sif_word(1) + cell;
            const int o = r * orientations + bin;
            const float spatial = s < sif_length(0) ? instance_sif[sif_start(0) + s] : 0.0;
            const float orientation = o < sif_length(1) ? instance_sif[sif_start(1) + o] : 0.0;
            value = max(spatial + orientation - base, 0.0);
        } else if (resolved) {
            const int j = (r * sif_word(1) + cell) * orientations + bin;
            if (j < sif_length(2)) value = instance_sif[sif_start(2) + j];
            if (j < sif_length(3)) value = max(direct * instance_sif[sif_start(3) + j] + value, 0.0);
        }
        add_path_light(b, value * throughput[b], 3u);
    }
}

// Whether the waiting leaf's SIF needs the direct share of its sun segment.
bool leaf_sif_needs_depth() {
    int cell;
    int bin;
    return bounces == 0 && (p.source_flags & 2u) != 0u && vertex_instance >= 0 &&
           vertex_instance < int(p.instance_count) && sif_length(3) > 0 &&
           sif_cell_and_bin(vertex_instance, vertex_position, vertex_back ? -vertex_normal : vertex_normal, cell, bin);
}

// ---- turbid_observation_fields.h -------------------------------------------
#include "turbid_field_grid.glsl"

float observation_bin_weight(uint cell, uint bin) { return observation_bins[8u * (32u * cell + bin)]; }

// Leaf emission from the resident source field of the instance: the deepest
// cell on the point's path, then the first ancestor whose bin of the leaf
// holds weight, else the populated root bin nearest in direction. False,
// adding nothing, when no field covers the instance or no bin is populated.
bool add_observation_emission(int instance, vec3 x, vec3 leaf_normal, bool back) {
    if ((p.source_flags & 4u) == 0u || instance < 0 || uint(instance) >= observation_map.length()) return false;
    const uint owner = observation_map[instance];
    if (owner == 0xFFFFFFFFu) return false;
    const uint count = uint(observation_cells.length());
    uint cell = 0xFFFFFFFFu;
    for (uint c = 0u; c < count && cell == 0xFFFFFFFFu; ++c) {
        if (observation_cells[c].owner == owner && observation_cells[c].parent == 0xFFFFFFFFu) cell = c;
    }
    if (cell == 0xFFFFFFFFu) return false;
    const uint at = 8u * owner;
    const uint path = octant_path(x, vec3(observation_bounds[at], observation_bounds[at + 1u], observation_bounds[at + 2u]),
                                  vec3(observation_bounds[at + 4u], observation_bounds[at + 5u], observation_bounds[at + 6u]));
    // Descend: a cell's children follow it, before any cell of its depth or above.
    for (bool deeper = true; deeper;) {
        deeper = false;
        const uint depth = observation_cells[cell].depth;
        for (uint j = cell + 1u; j < count && observation_cells[j].depth > depth && observation_cells[j].owner == owner; ++j) {
            if (observation_cells[j].parent == cell && observation_cells[j].morton.x == prefix(path, depth + 1u)) {
                cell = j;
                deeper = true;
                break;
            }
        }
    }
    uint bin = orientation_bin(leaf_normal);
    while (!(observation_bin_weight(cell, bin) > 0.0) && observation_cells[cell].parent != 0xFFFFFFFFu) {
        cell = observation_cells[cell].parent;
    }
    if (!(observation_bin_weight(cell, bin) > 0.0)) {
        vec3 up = leaf_normal.z < 0.0 ? -leaf_normal : leaf_normal;
        up = normalize(up);
        float best = -2.0;
        for (uint j = 0u; j < 32u; ++j) {
            if (!(observation_bin_weight(cell, j) > 0.0)) continue;
            const float theta = (float(j / 8u) + 0.5) * (PI / 8.0);
            const float phi = (float(j % 8u) + 0.5) * (PI / 4.0);
            const float d = dot(up, vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta)));
            if (d > best) {
                best = d;
                bin = j;
            }
        }
        if (best < -1.5) return false;
    }
    const uint first = (32u * cell + bin) * uint(p.bands);
    for (int b = 0; b < p.bands; ++b) {
        const float source = back ? observation_back[first + uint(b)] : observation_front[first + uint(b)];
        add_path_light(b, source * throughput[b], 3u);
    }
    return true;
}

// Sun light, leaf emission and the next direction at the waiting vertex
// (scatter_at_leaf() after its sun segment, and surface_step()).
int shade_vertex() {
    const MaterialRecord m = materials[vertex_material];
    const bool back = vertex_back;
    const Frame frame = shading_frame_of(vertex_normal);
    const vec3 wo = vertex_wo;
    if (vertex_sun && sun_transmittance > 1e-8) {
        const vec3 wi_sun = to_local(frame, p.sun_direction);
        const float cosine = abs(wi_sun.z);
        for (int b = 0; b < p.bands; ++b) {
            const float f = evaluate_bsdf(m.type, m.offset, b, wo, wi_sun, back, false);
            add_path_light(b, f * params[p.sun_offset + b] * cosine * sun_transmittance * throughput[b],
                           vertex_leaf ? 1u : 0u);
        }
    }
    const bool field_emission = vertex_leaf && EMISSION_MODE != 0u &&
                                add_observation_emission(vertex_instance, vertex_position,
                                                         vertex_back ? -vertex_normal : vertex_normal, vertex_back);
    if (vertex_leaf && EMISSION_MODE == 1u && !field_emission) {
        float sunlit, shaded, emissivity, sunlit_share;
        if (leaf_thermal_state(vertex_instance, m, sunlit, shaded, emissivity, sunlit_share)) {
            if (abs(sunlit - shaded) > 1e-6) sunlit_share = sun_transmittance;
            for (int b = 0; b < p.bands; ++b) {
                const float w = params[p.wavelength_offset + b];
                const float e = unit_interval(emissivity >= 0.0 ? emissivity : params[m.offset + b]);
                const float value = ((1.0 - sunlit_share) * planck_radiance(w, shaded) +
                                     sunlit_share * planck_radiance(w, sunlit)) * e;
                add_path_light(b, value * throughput[b], 3u);
            }
        }
    }
    // The instance SIF of a leaf, unless a resident SIF field gave its emission.
    if (vertex_leaf && !(field_emission && EMISSION_MODE == 2u)) {
        add_leaf_sif(vertex_sif_depth && !depth_blocked ? sun_transmittance - exp(-optical_depth) : 0.0);
    }

    // scatter_at_surface() and the end of scatter_at_leaf().
    const float u2 = rng_uniform();
    const float u1 = rng_uniform();
    const float u0 = rng_uniform();
    vec3 wi;
    float pdf;
    const bool thermal = EMISSION_MODE == 1u;
    const ThermalEmissivity emissivity = ThermalEmissivity(thermal, thermal && vertex_emissivity >= 0.0, vertex_emissivity);
    if (thermal) {
        sample_thermal_bsdf(m, emissivity, vec3(u0, u1, u2), wi, pdf);
    } else if (vertex_leaf) {
        sample_bsdf_band_averaged(m, back, vec3(u0, u1, u2), wi, pdf);
    } else {
        sample_surface_bsdf(m, back, vec3(u0, u1, u2), wi, pdf);
    }
    if (pdf < 1e-8 || wi.z == 0.0) return STAGE_DONE;
    const float cosine = abs(wi.z);
    float largest = 0.0;
    RpvShapeMemo memo = rpv_shape_memo();
    for (int b = 0; b < p.bands; ++b) {
        const float f = evaluate_mode_bsdf(m, b, wo, wi, back, emissivity, memo);
        throughput[b] = throughput[b] * (f * cosine / pdf);
        largest = max(largest, throughput[b]);
    }
    if (largest <= MIN_THROUGHPUT) return STAGE_DONE;
    if (bounces >= p.rr_depth) {
        const float q = min(largest, 0.95);
        if (q <= 0.0 || rng_uniform() >= q) return STAGE_DONE;
        for (int b = 0; b < p.bands; ++b) throughput[b] *= 1.0 / q;
    }
    path_direction = normalize(to_world(frame, wi));
    restart_from_surface(ACTIVE, path_origin, path_start, vertex_position, path_direction,
                         vertex_leaf ? -1 : vertex_instance, vertex_face,
                         !vertex_leaf && repetitions == 0 && turbid_clear_departure(vertex_instance));
    boundary_crossings = 0;
    path_on_stretch = false;
    bounces += 1;
    return bounces < p.max_depth ? STAGE_PATH : STAGE_DONE;
}

// scatter_at_leaf(): a collision with a leaf at x, a distance s along the
// segment, of the medium of slot drawn (-1: drawn here in proportion to
// extinction).
int scatter_at_leaf(vec3 x, float s, int drawn) {
    path_hits += 1;
    if (bounces == 0) observe(s);
    const vec3 d = path_direction;
    int slot = drawn;
    if (slot < 0) {
        const float u2 = rng_uniform();
        float sigma_sum = 0.0;
        for (int j = 0; j < member_count[ACTIVE]; ++j) {
            sigma_sum += optical_turbid_extinction(member_medium[8 * ACTIVE + j], d.z);
        }
        if (sigma_sum <= 0.0) return STAGE_DONE;
        float r = min(max(u2, 0.0), 0.99999994) * sigma_sum;
        slot = member_count[ACTIVE] - 1;
        for (int j = 0; j < member_count[ACTIVE]; ++j) {
            r -= optical_turbid_extinction(member_medium[8 * ACTIVE + j], d.z);
            if (r <= 0.0) {
                slot = j;
                break;
            }
        }
    }
    const int medium = member_medium[8 * ACTIVE + slot];
    if (medium < 0 || medium >= p.medium_count) return STAGE_DONE;
    const int material = media[medium].material_id;
    if (material < 0 || material >= materials.length()) return STAGE_DONE;
    const vec3 leaf_normal = sample_met_leaf_normal(media[medium].leaf_angle_type, d);
    vertex_leaf = true;
    vertex_material = material;
    // Past its first bounce the path holds the cell it entered a lattice by: the leaf lies in the cell at x.
    // The cell's instance owns the leaf however the tile copy it lies in is held.
    vertex_instance =
        key_instance(turbid_lattice_cell_of(member_instance[8 * ACTIVE + slot], path_origin, d, path_start + s));
    vertex_back = dot(leaf_normal, -d) < 0.0;
    vertex_normal = vertex_back ? -leaf_normal : leaf_normal;
    const Frame frame = shading_frame_of(vertex_normal);
    vertex_wo = to_local(frame, -d);
    vertex_position = x;
    vertex_sun = EMISSION_MODE == 0u && has_sun && abs(to_local(frame, p.sun_direction).z) > 0.0;
    const int i = vertex_instance;
    const bool stated = (p.source_flags & 1u) != 0u && i >= 0 && i < int(p.instance_count);
    vertex_emissivity = stated && instance_emissivity[i] >= 0.0 ? unit_interval(instance_emissivity[i]) : -1.0;
    // The sun segment is traced only when the sun light or the sunlit share needs it.
    bool needs_depth = vertex_sun;
    if (EMISSION_MODE == 1u) {
        float sunlit, shaded, emissivity, sunlit_share;
        needs_depth = leaf_thermal_state(vertex_instance, materials[material], sunlit, shaded, emissivity,
                                         sunlit_share) && abs(sunlit - shaded) > 1e-6;
    }
    vertex_sif_depth = leaf_sif_needs_depth();
    needs_depth = needs_depth || vertex_sif_depth;
    sun_transmittance = 0.0;
    return needs_depth ? begin_depth(x, -1, -1) : STAGE_SHADE;
}

int surface_step(Hit h, int medium) {
    if (medium >= 0) {
        if (turbid_crossing_stalls(boundary_crossings, h.t, path_start, h.position)) return STAGE_DONE;
        // A camera ray that met more instances than the record holds goes on;
        // the hot spot then spares none of the unrecorded ones' depth.
        if (bounces == 0 && member_slot(CAMERA, medium, h.instance_id) < 0) add_member(CAMERA, medium, h.instance_id);
        return meet_medium_face(ACTIVE, medium, h);
    }
    path_hits += 1;
    if (h.material_id < 0 || h.material_id >= materials.length()) return STAGE_DONE;
    const MaterialRecord m = materials[h.material_id];
    const int g = h.global_primitive_id;
    bool sun_occluded = false;
    if (EMISSION_MODE == 1u && !(g >= 0 && p.has_primitive_temperatures != 0u) && m.scalars[3] > 0.0 &&
        m.scalars[4] > 0.0) {
        sun_occluded = occluded_periodic(offset_ray_origin(h.position, h.geometric_normal, p.sun_direction),
                                         p.sun_direction);
    }
    add_surface_emission(h, m, sun_occluded);
    const Frame frame = shading_frame_of(h.normal);
    const ThermalEmissivity surface = surface_emissivity(EMISSION_MODE == 1u, g);
    vertex_emissivity = surface.overridden ? unit_interval(surface.value) : -1.0;
    vertex_leaf = false;
    vertex_material = h.material_id;
    vertex_instance = h.instance_id;
    vertex_back = h.back_face;
    vertex_normal = h.normal;
    vertex_wo = to_local(frame, -path_direction);
    vertex_position = h.position;
    vertex_geometric_normal = h.geometric_normal;
    vertex_face = h.face;
    const vec3 wi_sun = to_local(frame, p.sun_direction);
    // Only a thin leaf passes light arriving from behind its face.
    vertex_sun = EMISSION_MODE == 0u && has_sun && (wi_sun.z > 0.0 || (wi_sun.z < 0.0 && m.type == 13u));
    sun_transmittance = 0.0;
    return vertex_sun ? begin_depth(h.position, h.instance_id, h.face) : STAGE_SHADE;
}

// The part of the path's next ray that lies in the tile while the path wraps
// at the tile faces; the whole ray otherwise.
TileSegment next_path_segment() {
    // Whether the next tile face counts matters only once the counted crossings reach the repetitions.
    return tile_segment(path_origin, path_direction,
                        repetitions > 0 && (tile_crossings < repetitions ||
                                            !tile_crossing_counts(path_origin, path_direction, p.scene_bottom,
                                                                  p.scene_top)),
                        path_from_tile_face);
}

// Draws where the path's next segment meets a leaf among its media (NO_LEAF
// for none), before it is traced: past it the segment's ray need not look.
// Through a lattice of several media the draw is made once the segment's end
// is known (draw_turbid_collision).
void draw_free_path() {
    path_free_path = NO_LEAF;
    if (member_count[ACTIVE] == 0 || turbid_any_varied(ACTIVE)) return;
    const float u = rng_uniform();
    float sigma_total = 0.0;
    for (int j = 0; j < member_count[ACTIVE]; ++j) {
        sigma_total += optical_turbid_extinction(member_medium[8 * ACTIVE + j], path_direction.z);
    }
    if (sigma_total > 0.0) path_free_path = -log(max(1.0 - u, 1e-7)) / sigma_total;
}

// One step of run_turbid_path(), given the hit of the path's segment path_segment
// as the look past a tile face left it (h, medium) and whether that segment
// ends at a tile face (tile_ends).
int path_step(Hit h, int medium, bool tile_ends) {
    if (member_count[ACTIVE] > 0) {
        const float end = tile_ends ? path_segment.exit_distance : (h.hit ? h.t : NO_HIT_DISTANCE);
        const float segment_end = max(end - path_start, 0.0);
        // The leaf met, s past the last event, of the medium of slot drawn (-1: drawn at the leaf): both draws
        // end in one call of scatter_at_leaf(), which lavapipe inlines where it is called.
        float s = path_free_path;
        int drawn = -1;
        if (turbid_any_varied(ACTIVE)) {
            drawn = draw_turbid_collision(ACTIVE, path_origin, path_direction, path_start, end);
            s = NO_LEAF;
            if (drawn >= 0) {
                member_medium[8 * ACTIVE + drawn] = drawn_medium;
                member_instance[8 * ACTIVE + drawn] = drawn_instance;
                s = drawn_distance - path_start;
            }
        }
        if (s < segment_end || drawn >= 0) {
            return scatter_at_leaf(drawn >= 0 ? path_origin + drawn_distance * path_direction
                                              : path_origin + (path_start + s) * path_direction,
                                   s, drawn);
        }
        if (bounces == 0 && (h.hit || tile_ends)) observe(segment_end);
    }
    if (tile_ends) return STAGE_CROSS_TILE;
    if (h.hit) return surface_step(h, medium);
    return STAGE_ESCAPE;
}

void main() {
    const int x = int(gl_GlobalInvocationID.x);
    const int y = int(p.row_start + gl_GlobalInvocationID.y);
    if (x >= p.width || gl_GlobalInvocationID.y >= p.row_count || y >= p.height) return;
    const uint q = uint(y) * uint(p.width) + uint(x);
    image_values = uint(p.width) * uint(p.height) * uint(p.bands);
    element_base = q * uint(p.bands);
    const bool tiled = p.tile_count >= 1.0 && p.tile_x > 0.0 && p.tile_y > 0.0;
    repetitions = tiled ? int(p.tile_count) : 0;
    has_sun = p.sun_offset >= 0 && p.sun_direction != vec3(0.0);
    keep_crossings = p.keeps_crossings != 0u;
    depth_round = closed_round(p.sun_direction, repetitions, vec2(p.tile_x, p.tile_y));

    for (int s = 0; s < p.batch_samples; ++s) {
        const uint pass = p.sample_offset + uint(s);
        begin_sample(q, pass);
        bounces = 0;
        tile_crossings = 0;
        path_from_tile_face = false;
        path_on_stretch = false;
        boundary_crossings = 0;
        path_start = 0.0;
        clear_skip(ACTIVE);
        for (int k = 0; k < 4; ++k) member_count[k] = 0;
        const float jx = rng_uniform();
        const float jy = rng_uniform();
        vec3 origin;
        vec3 direction;
        if (generate_primary_ray(x, y, jx, jy, origin, direction) && p.max_depth >= 1) {
            // Terrain following: the first ray is the probe straight down from
            // where the camera ray crosses z = 0.
            const float ground = -origin.z / direction.z;
            const bool probing = p.terrain_following != 0u && p.sensor_type == 0 && !isinf(ground) && !isnan(ground);
            const vec3 probe = vec3(origin.x + ground * direction.x, origin.y + ground * direction.y, origin.z);
            path_origin = origin;
            path_direction = direction;
            int stage = STAGE_PROBE;
            if (!probing) {
                if (tiled) enter_tile(path_origin, path_direction);
                stage = begin_cast(path_origin, path_direction, FOR_START, 0.0);
            }
            while (stage != STAGE_DONE) {
                if (stage == STAGE_CAST_DONE) {
                    stage = finish_cast();
                } else if (stage == STAGE_DEPTH_DONE) {
                    sun_transmittance = bounces == 0 ? hot_spot_transmittance() : (depth_blocked ? 0.0 : exp(-optical_depth));
                    stage = STAGE_SHADE;
                } else if (stage == STAGE_SHADE) {
                    stage = shade_vertex();
                } else if (stage == STAGE_CROSS_TILE) {
                    stage = cross_tile();
                } else if (stage == STAGE_ESCAPE) {
                    escape_backward_path(path_direction, bounces);
                    stage = STAGE_DONE;
                } else {
                    vec3 ray_origin = path_origin;
                    vec3 ray_direction = path_direction;
                    float t_min = TRACE_T_MIN;
                    float t_max = TRACE_T_MAX;
                    int walk = NO_SKIP;
                    if (stage == STAGE_PROBE) {
                        ray_origin = probe;
                        ray_direction = vec3(0.0, 0.0, -1.0);
                    } else if (stage == STAGE_LOOK) {
                        const bool depth = look_walk == DEPTH;
                        ray_origin = depth ? depth_origin : path_origin;
                        ray_direction = depth ? p.sun_direction : path_direction;
                        t_min = look_from;
                        t_max = look_t_max;
                        walk = look_walk;
                    } else if (stage == STAGE_DEPTH) {
                        ray_origin = depth_origin;
                        ray_direction = p.sun_direction;
                        depth_segment = next_depth_segment();
                        depth_from_tile_face = false;
                        t_min = 0.0;
                        t_max = depth_segment.t_max;
                        walk = DEPTH;
                        // Only the depth counts, and the camera record's cells' shares: the segment crosses
                        // the other cells of a lattice as one.
                        whole_lattices[DEPTH] = true;
                        whole_kept_count[DEPTH] = depth_reference ? member_count[CAMERA] : 0;
                        for (int k = 0; k < whole_kept_count[DEPTH]; ++k) {
                            whole_kept[8 * DEPTH + k] = member_instance[8 * CAMERA + k];
                        }
                    } else if (stage == STAGE_ENCLOSE) {
                        ray_origin = cast_origin;
                        ray_direction = cast_direction;
                        t_min = cast_t_min;
                        walk = CAST_WALK;
                    } else {
                        path_segment = next_path_segment();
                        path_from_tile_face = false;
                        t_min = 0.0;
                        t_max = path_segment.t_max;
                        walk = ACTIVE;
                        // Only the camera ray credits its length to each cell it crosses (the hot spot's shared gaps).
                        whole_lattices[ACTIVE] = bounces > 0;
                        draw_free_path();
                        // Past its leaf the ray need not look: what lies
                        // beyond counts only for a ray that passes the leaf.
                        if (path_free_path < NO_HIT_DISTANCE) {
                            t_max = min(t_max, max(path_start + path_free_path, 0.0));
                        }
                    }
                    const Hit h = trace_ray(ray_origin, ray_direction, t_min, t_max, walk);
                    if (stage == STAGE_PROBE) {
                        if (h.hit) path_origin = vec3(probe.x, probe.y, origin.z - h.t) - 100000.0 * direction;
                        if (tiled) enter_tile(path_origin, path_direction);
                        stage = begin_cast(path_origin, path_direction, FOR_START, 0.0);
                    } else if (stage == STAGE_ENCLOSE) {
                        stage = cast_step(h);
                    } else {
                        // Both walks look past a tile face in steps of their own, traced by this call.
                        const bool depth = walk == DEPTH;
                        const int look = stage == STAGE_LOOK
                                             ? tile_face_look_next(h)
                                             : tile_face_look_begin(depth ? depth_segment : path_segment, walk, h,
                                                                    h.hit ? medium_of_material(h.material_id) : -1);
                        if (look == LOOK_TRACE) {
                            stage = STAGE_LOOK;
                        } else {
                            const bool tile_ends = look == LOOK_WRAPS;
                            stage = depth ? depth_step(look_hit, look_medium, tile_ends)
                                          : path_step(look_hit, look_medium, tile_ends);
                        }
                    }
                    if (stage == STAGE_CROSS_MEDIUM) stage = cross_medium_face();
                }
            }
        }
        finish_sample(pass);
    }
}
#endif

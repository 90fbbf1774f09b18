#version 460
// Energy-balance transport of the scene's triangles: radiation arriving at the
// top (and bottom) of every triangle and its sunlit fraction. Ports the CPU
// renderers src/cpu/multiband_energy_balance_renderer.cpp (shortwave paths,
// band_type 0) and src/cpu/energy_balance_renderer.cpp (longwave exchange,
// band_type 1, and the one-band shortwave closure, band_type 2), with
// src/cpu/face_samples.h and src/physics/cosine_direction.h.
//
// One workgroup per triangle; its invocations share the samples and add their
// sums with subgroup arithmetic. A triangle of many samples runs in pieces of
// its sample loop, each invocation's sums carried from piece to piece. One-band longwave and one-band shortwave
// closures give each invocation one face of one sample, since their paths end
// at the first hit and draw no further random numbers.
#extension GL_EXT_ray_query : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_GOOGLE_include_directive : require

const uint GROUP = 8u;
layout(local_size_x = 8) in;

struct TriangleRecord { vec4 v0; vec4 v1; vec4 v2; vec4 normal; };

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Triangles { TriangleRecord tris[]; };
layout(std430, set = 0, binding = 2) readonly buffer InstanceOffsets { int instance_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer Temperatures { float temperatures[]; };
layout(std430, set = 0, binding = 4) readonly buffer Emissivities { float emissivities[]; };
layout(std430, set = 0, binding = 6) readonly buffer Sun { float sun[]; };
layout(std430, set = 0, binding = 7) readonly buffer Sky { float sky[]; };
layout(std430, set = 0, binding = 8) buffer Top { float top[]; };
layout(std430, set = 0, binding = 9) buffer Bottom { float bottom[]; };
layout(std430, set = 0, binding = 10) readonly buffer SkyTable { float sky_table[]; };
layout(std430, set = 0, binding = 11) readonly buffer Reflectance { float reflectance[]; };
layout(std430, set = 0, binding = 12) readonly buffer BackReflectance { float back_reflectance[]; };
layout(std430, set = 0, binding = 13) readonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = 14) buffer Sunlit { float sunlit[]; };
// The sums of each invocation between pieces: CARRY_STRIDE pairs per invocation.
layout(std430, set = 0, binding = 16) buffer Carry { vec2 carry[]; };

layout(push_constant) uniform Push {
    uint n_primitives; int n_samples; int n_bands; int band_type;
    uint two_sided; int tile_count; uint stream; uint groups_x;
    float sun_x; float sun_y; float sun_z; float tile_x;
    float tile_y; float has_sun; float has_table; float max_depth;
    uint first_group;  // of this dispatch, in the whole run
    // The piece of each triangle's loop items (samples, or sample faces for
    // the one-band closures) this dispatch runs, a multiple of GROUP from 0.
    uint first_item; uint end_item;
    uint carry_mode;  // CARRY_IN: resume the carried sums; CARRY_OUT: keep them for the next piece
} pc;

const uint CARRY_IN = 1u;
const uint CARRY_OUT = 2u;

const float PI = 3.14159265358979;
const float INV_PI = 0.31830987;
const float RAY_T_MIN = 1e-4;
const float NEGLIGIBLE = 1e-8;
const float NEGLIGIBLE_THROUGHPUT = 1e-6;
const float STEFAN_BOLTZMANN = 5.670374419e-8;
const int MAX_BANDS = 32;
const uint CARRY_STRIDE = uint(2 * MAX_BANDS + 1);  // top, bottom per band, then the sunlit share

#include "pcg32.glsl"
#define PRIMITIVE_ORDER_BINDING 15
#include "surface_hit.glsl"
#include "ray_offset.glsl"

// ---- shading_frame.h and cosine_direction.h ---------------------------------
vec3 to_world_about(vec3 n, vec3 v) {
    vec3 b;
    if (abs(n.x) > abs(n.y)) {
        const float inv = 1.0 / sqrt(n.x * n.x + n.z * n.z);
        b = vec3(n.z * inv, 0.0, -n.x * inv);
    } else {
        const float inv = 1.0 / sqrt(n.y * n.y + n.z * n.z);
        b = vec3(0.0, n.z * inv, -n.y * inv);
    }
    const vec3 t = cross(b, n);
    return v.x * t + v.y * b + v.z * n;
}
vec3 sample_cosine_direction(vec3 n) {
    const float u_phi = rng_uniform();
    const float u_r = rng_uniform();
    const float r = sqrt(u_r);
    const float phi = 2.0 * PI * u_phi;
    return to_world_about(n, vec3(r * cos(phi), r * sin(phi), sqrt(max(0.0, 1.0 - u_r))));
}
vec3 sample_triangle_point(vec3 p0, vec3 p1, vec3 p2) {
    float u1 = rng_uniform();
    float u2 = rng_uniform();
    if (u1 + u2 > 1.0) {
        u1 = 1.0 - u1;
        u2 = 1.0 - u2;
    }
    return (1.0 - u1 - u2) * p0 + u1 * p1 + u2 * p2;
}

// ---- sky_radiance.h: the directional table of one band ----------------------
float directional_sky_radiance(int offset, vec3 dir) {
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
    const int row = offset + 32 * i;
    const int next_row = row + 32;
    const float lo = sky_table[row + j] + (sky_table[row + j1] - sky_table[row + j]) * fa;
    const float hi = sky_table[next_row + j] + (sky_table[next_row + j1] - sky_table[next_row + j]) * fa;
    const float radiance = lo + (hi - lo) * f;
    return radiance < 0.0 ? 0.0 : radiance;
}

float sky_radiance(vec3 dir, int band) {
    if (pc.has_table != 0.0) return directional_sky_radiance(512 * band, dir);
    return sky[band];
}

// ---- ray queries -------------------------------------------------------------
// Closest hit (global primitive, or -1) and position; a shadow query stops at the first hit.
int trace(vec3 origin, vec3 direction, float t_min, bool shadow, out vec3 position) {
    rayQueryEXT q;
    const uint flags = gl_RayFlagsOpaqueEXT | (shadow ? gl_RayFlagsTerminateOnFirstHitEXT : 0u);
    rayQueryInitializeEXT(q, scene, flags, SCENE_INSTANCES, origin, t_min, direction, 1e30);
    while (rayQueryProceedEXT(q)) {
    }
    position = origin;
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return -1;
    position = origin + rayQueryGetIntersectionTEXT(q, true) * direction;
    return instance_offsets[hit_instance(q)] + hit_primitive(q);
}

// ---- the walks -----------------------------------------------------------------
vec3 sun_direction;

// Longwave: the emission of triangle g.
float emission(int g) {
    const float t = temperatures[g];
    return t > 0.0 ? emissivities[g] * STEFAN_BOLTZMANN * t * t * t * t * INV_PI : 0.0;
}

float out_radiance[MAX_BANDS];
float throughput[MAX_BANDS];
float rho[MAX_BANDS];
float tau[MAX_BANDS];

// What the ray being traced is for.
const int RAY_PATH = 0;         // the next segment of a face's path
const int RAY_CLOSURE_SUN = 1;  // one-band shortwave: the sun seen from the centroid of the triangle hit
const int RAY_VERTEX_SUN = 2;   // the sun seen from a scattering point of the path
const int RAY_FACE_SUN = 3;     // the sun seen from the face's sample point

// An invocation's sums over its samples as double-float pairs (the float
// nearest the sum, and the rest): a float sum stops growing once it is about
// 2^24 times one sample, a pair keeps about 44 bits over 2^31 samples.
vec2 top_sum[MAX_BANDS];
vec2 bottom_sum[MAX_BANDS];
shared float partial[GROUP];

// sum += v, the rounding error of the float addition carried in sum.y.
void add_to_pair(inout vec2 sum, float v) {
    precise float s = sum.x + v;
    precise float v_part = s - sum.x;
    precise float error = (sum.x - (s - v_part)) + (v - v_part);
    precise float rest = sum.y + error;
    precise float high = s + rest;
    precise float low = rest - (high - s);
    sum = vec2(high, low);
}

// Sum of v over the workgroup, valid in every invocation.
float workgroup_sum(float v) {
    const float sum = subgroupAdd(v);
    if (gl_NumSubgroups == 1u) return sum;
    if (subgroupElect()) partial[gl_SubgroupID] = sum;
    barrier();
    float total = 0.0;
    for (uint k = 0u; k < gl_NumSubgroups; ++k) total += partial[k];
    barrier();
    return total;
}

// Seeds of the CPU twin for sample s of triangle p: (1000003 p + s, stream) in 64 bits.
void seed_sample(uint p, int s) {
    uint hi, lo;
    umulExtended(p, 1000003u, hi, lo);
    uint carry;
    lo = uaddCarry(lo, uint(s), carry);
    rng_seed(uvec2(lo, hi + carry), uvec2(pc.stream, 0u));
}

// Radiance per band arriving at a face's sample point along its path, into
// out_radiance, and whether the sun reaches the point. Every ray goes through
// the one trace call of the loop: the path's segments and the sun rays from
// its scattering points (band type 0), the sun ray from the centroid of the
// triangle hit (band type 2), and the sun ray from the point itself. Returns
// whether the point sees the sun (only where its face is lit, not for band type 1).
bool face_walk(vec3 origin, vec3 direction, vec3 face) {
    for (int b = 0; b < pc.n_bands; ++b) {
        out_radiance[b] = 0.0;
        throughput[b] = 1.0;
    }
    const int max_depth = int(pc.max_depth);
    const int n = int(pc.n_primitives);
    const float c_face = dot(face, sun_direction);
    const bool face_lit = pc.band_type != 1 && pc.has_sun != 0.0 && c_face > 0.0;
    int kind = RAY_PATH;
    vec3 ray_origin = origin;
    vec3 ray_direction = direction;
    int depth = 0;
    // The scattering point whose sun ray is in flight, and the closure's partial radiance.
    int g_at = 0;
    vec3 at = origin;
    vec3 n_at = vec3(0.0);
    vec3 m = vec3(0.0);
    bool back_face = false;
    float c_s = 0.0;
    float closure = 0.0;
    for (;;) {
        vec3 position;
        const int g = trace(ray_origin, ray_direction, RAY_T_MIN, kind != RAY_PATH, position);
        if (kind == RAY_FACE_SUN) return g < 0;
        bool path_ends = false;
        bool visible = false;
        if (kind == RAY_CLOSURE_SUN) {
            // src/cpu/face_samples.h met_face_sun_cosine
            if (g < 0) closure += reflectance[g_at] * INV_PI * sun[0] * c_s;
            out_radiance[0] = closure;
            path_ends = true;
        } else if (kind == RAY_VERTEX_SUN) {
            visible = g < 0;
        } else if (g < 0) {
            for (int b = 0; b < pc.n_bands; ++b) out_radiance[b] += sky_radiance(ray_direction, b) * throughput[b];
            path_ends = true;
        } else if (g >= n) {
            path_ends = true;
        } else if (pc.band_type == 1) {
            out_radiance[0] = emission(g);
            path_ends = true;
        } else if (pc.band_type == 2) {
            // One-band shortwave: triangle g reflects the sky and, when the face the ray meets is the lit one and
            // its centroid sees the sun, the sun.
            const float a = reflectance[g];
            path_ends = true;
            out_radiance[0] = 0.0;
            if (a > 0.0) {
                closure = a * sky[0];
                out_radiance[0] = closure;
                const vec3 n_hit = tris[g].normal.xyz;
                const float c_lit = dot(n_hit, sun_direction);
                c_s = dot(ray_direction, n_hit) > 0.0 ? -c_lit : c_lit;
                if (pc.has_sun != 0.0 && c_s > 0.0) {
                    const vec3 middle = (tris[g].v0.xyz + tris[g].v1.xyz + tris[g].v2.xyz) * (1.0 / 3.0);
                    g_at = g;
                    ray_origin = offset_ray_origin(middle, n_hit, sun_direction);
                    ray_direction = sun_direction;
                    kind = RAY_CLOSURE_SUN;
                    continue;
                }
            }
        } else if (depth == max_depth) {
            path_ends = true;
        } else {
            g_at = g;
            at = position;
            n_at = tris[g].normal.xyz;
            back_face = -dot(ray_direction, n_at) < 0.0;
            m = back_face ? -n_at : n_at;
            c_s = 0.0;
            if (pc.has_sun != 0.0) {
                c_s = dot(sun_direction, m);
                if (abs(c_s) > 0.0) {
                    ray_origin = offset_ray_origin(position, n_at, sun_direction);
                    ray_direction = sun_direction;
                    kind = RAY_VERTEX_SUN;
                    continue;
                }
            }
        }
        if (!path_ends) {
            // Scatter at g_at: the sun it passes on, then reflect or transmit.
            float rho_max = 0.0;
            float tau_max = 0.0;
            for (int b = 0; b < pc.n_bands; ++b) {
                const int i = b * n + g_at;
                const float r = clamp(back_face ? back_reflectance[i] : reflectance[i], 0.0, 1.0);
                const float t = min(1.0 - r, max(transmittance[i], 0.0));
                rho[b] = r;
                tau[b] = t;
                rho_max = max(rho_max, r);
                tau_max = max(tau_max, t);
                if (visible) {
                    const float f = c_s >= 0.0 ? r : t;
                    out_radiance[b] += f * throughput[b] * INV_PI * sun[b] * abs(c_s);
                }
            }
            path_ends = rho_max + tau_max <= NEGLIGIBLE;
            if (!path_ends) {
                const float p_reflect = rho_max / (rho_max + tau_max);
                bool reflect = true;
                if (tau_max <= NEGLIGIBLE) {
                    reflect = true;
                } else if (rho_max <= NEGLIGIBLE) {
                    reflect = false;
                } else {
                    reflect = rng_uniform() < p_reflect;
                }
                if (reflect) {
                    path_ends = p_reflect <= NEGLIGIBLE;
                    if (!path_ends) {
                        for (int b = 0; b < pc.n_bands; ++b) throughput[b] = rho[b] / p_reflect * throughput[b];
                    }
                } else {
                    const float p_transmit = 1.0 - p_reflect;
                    path_ends = p_transmit <= NEGLIGIBLE;
                    if (!path_ends) {
                        for (int b = 0; b < pc.n_bands; ++b) throughput[b] = tau[b] / p_transmit * throughput[b];
                        m = -m;
                    }
                }
            }
            if (!path_ends) {
                float largest = 0.0;
                for (int b = 0; b < pc.n_bands; ++b) largest = max(largest, throughput[b]);
                path_ends = largest <= NEGLIGIBLE_THROUGHPUT;
            }
            if (!path_ends) {
                ray_direction = sample_cosine_direction(m);
                ray_origin = offset_along(at, m);
                ++depth;
                path_ends = depth > max_depth;
                kind = RAY_PATH;
            }
        }
        if (path_ends) {
            if (!face_lit) return false;
            ray_origin = origin;
            ray_direction = sun_direction;
            kind = RAY_FACE_SUN;
        }
    }
}

void main() {
    const uint p = pc.first_group + gl_WorkGroupID.y * pc.groups_x + gl_WorkGroupID.x;
    if (p >= pc.n_primitives) return;  // whole surplus workgroups leave together
    const uint lid = gl_LocalInvocationID.x;
    sun_direction = vec3(pc.sun_x, pc.sun_y, pc.sun_z);
    const TriangleRecord tri = tris[p];
    // Band types 1 and 2 with one band: invocations take (sample, face) items,
    // the sun's share added with the face's sample as one value.
    const bool one_face = pc.n_bands == 1 && pc.band_type != 0;
    const vec3 n = tri.normal.xyz;
    const float weight = PI / float(pc.n_samples);
    const float share = 1.0 / float(pc.n_samples);
    const uint kept = lid * CARRY_STRIDE;
    const bool resume = (pc.carry_mode & CARRY_IN) != 0u;
    for (int b = 0; b < pc.n_bands; ++b) {
        top_sum[b] = resume ? carry[kept + uint(b)] : vec2(0.0);
        bottom_sum[b] = resume ? carry[kept + uint(MAX_BANDS + b)] : vec2(0.0);
    }
    vec2 lit = resume ? carry[kept + uint(2 * MAX_BANDS)] : vec2(0.0);
    const int sides = pc.two_sided != 0u ? 2 : 1;
    // Unsigned items: the host keeps n_samples x faces within 2^31 - 1, so
    // k + GROUP never wraps.
    const uint items = min(pc.end_item, uint(pc.n_samples) * uint(one_face ? sides : 1));
    for (uint k = pc.first_item + lid; k < items; k += GROUP) {
        const uint s = one_face ? k / uint(sides) : k;
        const int first_side = one_face ? int(k % uint(sides)) : 0;
        seed_sample(p, int(s));
        const vec3 point = sample_triangle_point(tri.v0.xyz, tri.v1.xyz, tri.v2.xyz);
        const vec3 up_direction = sample_cosine_direction(n);
        for (int side = first_side; side < (one_face ? first_side + 1 : sides); ++side) {
            const vec3 face = side == 0 ? n : -n;
            const vec3 origin = offset_along(point, face);
            const vec3 direction = side == 0 ? up_direction : sample_cosine_direction(face);
            const bool sunlit_point = face_walk(origin, direction, face);
            const float c = dot(face, sun_direction);
            if (sunlit_point) add_to_pair(lit, share);
            if (one_face) {
                float value = out_radiance[0] * weight;
                if (sunlit_point) value += sun[0] * share * c;
                if (side == 0) {
                    add_to_pair(top_sum[0], value);
                } else {
                    add_to_pair(bottom_sum[0], value);
                }
                continue;
            }
            for (int b = 0; b < pc.n_bands; ++b) {
                if (side == 0) {
                    add_to_pair(top_sum[b], out_radiance[b] * weight);
                } else {
                    add_to_pair(bottom_sum[b], out_radiance[b] * weight);
                }
            }
            // Direct sun on the face when unshadowed.
            if (sunlit_point) {
                for (int b = 0; b < pc.n_bands; ++b) {
                    if (side == 0) {
                        add_to_pair(top_sum[b], sun[b] * share * c);
                    } else {
                        add_to_pair(bottom_sum[b], sun[b] * share * c);
                    }
                }
            }
        }
    }
    if ((pc.carry_mode & CARRY_OUT) != 0u) {
        for (int b = 0; b < pc.n_bands; ++b) {
            carry[kept + uint(b)] = top_sum[b];
            carry[kept + uint(MAX_BANDS + b)] = bottom_sum[b];
        }
        carry[kept + uint(2 * MAX_BANDS)] = lit;
        return;
    }
    for (int b = 0; b < pc.n_bands; ++b) {
        const float t = workgroup_sum(top_sum[b].x + top_sum[b].y);
        const float d = workgroup_sum(bottom_sum[b].x + bottom_sum[b].y);
        if (lid == 0u) {
            top[uint(b) * pc.n_primitives + p] = t;
            if (pc.two_sided != 0u) bottom[uint(b) * pc.n_primitives + p] = d;
        }
    }
    const float l = workgroup_sum(lit.x + lit.y);
    if (lid == 0u) sunlit[p] = l;
}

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

// One-band shortwave: triangle g reflects the sky and, when the face a ray
// along direction meets is the lit one and its centroid sees the sun, the sun.
float closure_radiance(int g, vec3 direction) {
    const float a = reflectance[g];
    if (!(a > 0.0)) return 0.0;
    float radiance = a * sky[0];
    const vec3 n_hit = tris[g].normal.xyz;
    // face_samples.h met_face_sun_cosine
    const float c_lit = dot(n_hit, sun_direction);
    const float c = dot(direction, n_hit) > 0.0 ? -c_lit : c_lit;
    if (pc.has_sun != 0.0 && c > 0.0) {
        const vec3 middle = (tris[g].v0.xyz + tris[g].v1.xyz + tris[g].v2.xyz) * (1.0 / 3.0);
        vec3 ignored;
        const vec3 from = offset_ray_origin(middle, n_hit, sun_direction);
        if (trace(from, sun_direction, RAY_T_MIN, true, ignored) < 0) radiance += a * INV_PI * sun[0] * c;
    }
    return radiance;
}

// One-band radiance arriving at origin from direction (band types 1 and 2).
float single_band_radiance(vec3 origin, vec3 direction) {
    vec3 position;
    const int g = trace(origin, direction, RAY_T_MIN, false, position);
    if (g < 0) return sky_radiance(direction, 0);
    if (g >= int(pc.n_primitives)) return 0.0;
    return pc.band_type == 1 ? emission(g) : closure_radiance(g, direction);
}

float out_radiance[MAX_BANDS];
float throughput[MAX_BANDS];
float rho[MAX_BANDS];
float tau[MAX_BANDS];

// Radiance per band arriving at origin from direction, into out_radiance.
void trace_path(vec3 origin, vec3 direction) {
    for (int b = 0; b < pc.n_bands; ++b) {
        out_radiance[b] = 0.0;
        throughput[b] = 1.0;
    }
    const int max_depth = int(pc.max_depth);
    const int n = int(pc.n_primitives);
    for (int depth = 0;;) {
        vec3 position;
        const int g = trace(origin, direction, RAY_T_MIN, false, position);
        if (g < 0) {
            for (int b = 0; b < pc.n_bands; ++b) out_radiance[b] += sky_radiance(direction, b) * throughput[b];
            return;
        }
        if (g >= n) return;
        if (pc.band_type == 1) {
            out_radiance[0] = emission(g);
            return;
        }
        if (pc.band_type == 2) {
            out_radiance[0] = closure_radiance(g, direction);
            return;
        }
        if (depth == max_depth) return;
        const vec3 n_g = tris[g].normal.xyz;
        const bool back_face = -dot(direction, n_g) < 0.0;
        vec3 m = back_face ? -n_g : n_g;
        bool visible = false;
        float c_s = 0.0;
        if (pc.has_sun != 0.0) {
            c_s = dot(sun_direction, m);
            if (abs(c_s) > 0.0) {
                vec3 ignored;
                const vec3 from = offset_ray_origin(position, n_g, sun_direction);
                visible = trace(from, sun_direction, RAY_T_MIN, true, ignored) < 0;
            }
        }
        float rho_max = 0.0;
        float tau_max = 0.0;
        for (int b = 0; b < pc.n_bands; ++b) {
            const int i = b * n + g;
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
        if (rho_max + tau_max <= NEGLIGIBLE) return;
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
            if (p_reflect <= NEGLIGIBLE) return;
            for (int b = 0; b < pc.n_bands; ++b) throughput[b] = rho[b] / p_reflect * throughput[b];
        } else {
            const float p_transmit = 1.0 - p_reflect;
            if (p_transmit <= NEGLIGIBLE) return;
            for (int b = 0; b < pc.n_bands; ++b) throughput[b] = tau[b] / p_transmit * throughput[b];
            m = -m;
        }
        float largest = 0.0;
        for (int b = 0; b < pc.n_bands; ++b) largest = max(largest, throughput[b]);
        if (largest <= NEGLIGIBLE_THROUGHPUT) return;
        direction = sample_cosine_direction(m);
        origin = offset_along(position, m);
        ++depth;
        if (depth > max_depth) return;
    }
}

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

// Band types 1 and 2 with one band: invocations take (sample, face) items.
void single_band_main(uint p, TriangleRecord tri) {
    const uint lid = gl_LocalInvocationID.x;
    const vec3 n = tri.normal.xyz;
    const float weight = PI / float(pc.n_samples);
    const float share = 1.0 / float(pc.n_samples);
    const int sides = pc.two_sided != 0u ? 2 : 1;
    const uint kept = lid * CARRY_STRIDE;
    const bool resume = (pc.carry_mode & CARRY_IN) != 0u;
    vec2 top_value = resume ? carry[kept] : vec2(0.0);
    vec2 bottom_value = resume ? carry[kept + uint(MAX_BANDS)] : vec2(0.0);
    vec2 lit = resume ? carry[kept + uint(2 * MAX_BANDS)] : vec2(0.0);
    // Unsigned items: the host keeps n_samples x faces within 2^31 - 1, so
    // k + GROUP never wraps.
    const uint items = min(pc.end_item, uint(pc.n_samples) * uint(sides));
    for (uint k = pc.first_item + lid; k < items; k += GROUP) {
        const int s = int(k / uint(sides));
        const int side = int(k % uint(sides));
        seed_sample(p, s);
        const vec3 point = sample_triangle_point(tri.v0.xyz, tri.v1.xyz, tri.v2.xyz);
        vec3 direction = sample_cosine_direction(n);
        const vec3 face = side == 0 ? n : -n;
        if (side == 1) direction = sample_cosine_direction(face);
        const vec3 origin = offset_along(point, face);
        float value = single_band_radiance(origin, direction) * weight;
        const float c = dot(face, sun_direction);
        if (pc.band_type == 2 && pc.has_sun != 0.0 && c > 0.0) {
            vec3 ignored;
            if (trace(origin, sun_direction, RAY_T_MIN, true, ignored) < 0) {
                add_to_pair(lit, share);
                value += sun[0] * share * c;
            }
        }
        if (side == 0) {
            add_to_pair(top_value, value);
        } else {
            add_to_pair(bottom_value, value);
        }
    }
    if ((pc.carry_mode & CARRY_OUT) != 0u) {
        carry[kept] = top_value;
        carry[kept + uint(MAX_BANDS)] = bottom_value;
        carry[kept + uint(2 * MAX_BANDS)] = lit;
        return;
    }
    const float t = workgroup_sum(top_value.x + top_value.y);
    const float d = pc.two_sided != 0u ? workgroup_sum(bottom_value.x + bottom_value.y) : 0.0;
    const float l = pc.band_type == 2 ? workgroup_sum(lit.x + lit.y) : 0.0;
    if (lid == 0u) {
        top[p] = t;
        if (pc.two_sided != 0u) bottom[p] = d;
        sunlit[p] = l;
    }
}

void main() {
    const uint p = pc.first_group + gl_WorkGroupID.y * pc.groups_x + gl_WorkGroupID.x;
    if (p >= pc.n_primitives) return;  // whole surplus workgroups leave together
    const uint lid = gl_LocalInvocationID.x;
    sun_direction = vec3(pc.sun_x, pc.sun_y, pc.sun_z);
    const TriangleRecord tri = tris[p];
    if (pc.n_bands == 1 && pc.band_type != 0) {
        single_band_main(p, tri);
        return;
    }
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
    // Unsigned samples: s + GROUP never wraps for any positive n_samples.
    const uint samples = min(pc.end_item, uint(pc.n_samples));
    for (uint s = pc.first_item + lid; s < samples; s += GROUP) {
        seed_sample(p, int(s));
        const vec3 point = sample_triangle_point(tri.v0.xyz, tri.v1.xyz, tri.v2.xyz);
        const vec3 up_direction = sample_cosine_direction(n);
        for (int side = 0; side < sides; ++side) {
            const vec3 face = side == 0 ? n : -n;
            const vec3 origin = offset_along(point, face);
            const vec3 direction = side == 0 ? up_direction : sample_cosine_direction(face);
            trace_path(origin, direction);
            for (int b = 0; b < pc.n_bands; ++b) {
                if (side == 0) {
                    add_to_pair(top_sum[b], out_radiance[b] * weight);
                } else {
                    add_to_pair(bottom_sum[b], out_radiance[b] * weight);
                }
            }
            // Direct sun on the face when unshadowed.
            const float c = dot(face, sun_direction);
            if (pc.band_type != 1 && pc.has_sun != 0.0 && c > 0.0) {
                vec3 ignored;
                if (trace(origin, sun_direction, RAY_T_MIN, true, ignored) < 0) {
                    add_to_pair(lit, share);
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

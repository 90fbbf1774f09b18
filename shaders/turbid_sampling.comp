#version 460
#extension GL_GOOGLE_include_directive : require
// Leaf-area sample candidates of one owner: an Owen-scrambled Sobol point in
// the owner's box, kept when it lies inside the closed boundary, with a leaf
// normal from the inclination distribution. Integer and rounding order follow
// the host generator bit for bit (no contracted multiply-adds).

#include "turbid_boundary_face.glsl"

layout(local_size_x = 128) in;

layout(std430, set = 0, binding = 0) readonly buffer Boundary { vec4 corners[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Indices { uint indices[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Statuses { uint statuses[]; };

layout(push_constant) uniform Push {
    uint triangle_count;
    uint stream_key;
    uint distribution;
    int orientation;
    uint first;
    uint batch;
    uint pad0;
    uint pad1;
    vec4 bounds_min;
    vec4 bounds_max;
} pc;

const float two_pow_m32 = 2.3283064365386963e-10;
const float two_pow_m33 = 1.1641532182693481e-10;
const float two_pow_m30 = 9.313225746154785e-10;

uint lowbias32(uint x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Direction number k of dimension 0, 1, 2, 3 or 5, from the primitive
// polynomial recurrences (v_0 aimed at the top bit).
uint sobol_value(uint gray, uint dimension) {
    if (dimension == 0u) {
        return bitfieldReverse(gray);
    }
    uint v[32];
    uint degree = dimension == 1u ? 1u : dimension == 2u ? 2u : dimension == 3u ? 3u : 4u;
    if (dimension == 1u) {
        v[0] = 1u << 31;
    } else if (dimension == 2u) {
        v[0] = 1u << 31;
        v[1] = 3u << 30;
    } else if (dimension == 3u) {
        v[0] = 1u << 31;
        v[1] = 3u << 30;
        v[2] = 1u << 29;
    } else {
        v[0] = 1u << 31;
        v[1] = 1u << 30;
        v[2] = 3u << 29;
        v[3] = 3u << 28;
    }
    for (uint k = degree; k < 32u; ++k) {
        if (dimension == 1u) {
            v[k] = v[k - 1u] ^ (v[k - 1u] >> 1);
        } else if (dimension == 2u) {
            v[k] = v[k - 1u] ^ v[k - 2u] ^ (v[k - 2u] >> 2);
        } else if (dimension == 3u) {
            v[k] = v[k - 2u] ^ v[k - 3u] ^ (v[k - 3u] >> 3);
        } else {
            v[k] = v[k - 3u] ^ v[k - 4u] ^ (v[k - 4u] >> 4);
        }
    }
    uint s = 0u;
    for (uint k = 0u; k < 32u; ++k) {
        if (((gray >> k) & 1u) != 0u) {
            s ^= v[k];
        }
    }
    return s;
}

uint owen_scramble(uint s, uint seed) {
    uint prefix = 0u;
    uint r = 0u;
    for (uint level = 0u; level < 32u; ++level) {
        uint bit = 31u - level;
        uint h = lowbias32(seed ^ prefix ^ (0x378D82F5u + level * 0x7A143595u));
        uint o = ((s >> bit) & 1u) ^ (h & 1u);
        prefix = 2u * prefix + o;
        r |= o << bit;
    }
    return r;
}

uint scrambled_sobol(uint index, uint dimension) {
    uint gray = index ^ (index >> 1);
    return owen_scramble(sobol_value(gray, dimension), pc.stream_key ^ (dimension * 0x9E3779B9u));
}

float uniform_of(uint r) {
    precise float u = float(r) * two_pow_m32 + two_pow_m33;
    return min(u, 0.99999994);
}

const int cordic_angles[24] = int[24](
    843314857, 497837829, 263043837, 133525159, 67021687, 33543516, 16775851, 8388437,
    4194283,   2097149,   1048576,   524288,    262144,   131072,   65536,    32768,
    16384,     8192,      4096,      2048,      1024,     512,      256,      128);

// (cos z, sin z) * 2^30 for z in Q30 radians.
ivec2 cordic(int z) {
    int x = 652032874;
    int y = 0;
    for (int k = 0; k < 24; ++k) {
        int xs = x >> k;
        int ys = y >> k;
        if (z >= 0) {
            x -= ys;
            y += xs;
            z -= cordic_angles[k];
        } else {
            x += ys;
            y -= xs;
            z += cordic_angles[k];
        }
    }
    return ivec2(x, y);
}

uint high_product(uint a, uint b, uint shift) {
    uint msb, lsb;
    umulExtended(a, b, msb, lsb);
    // (a * b) >> shift for 30 <= shift <= 33, as 32 bits.
    if (shift == 32u) return msb;
    if (shift == 33u) return msb >> 1;
    return (msb << (32u - shift)) | (lsb >> shift);
}

uint saturating_add(uint m, uint c) {
    uint carry;
    uint sum = uaddCarry(m, c, carry);
    return carry != 0u ? 0xFFFFFFFFu : sum;
}

uint floored_sub(uint m, uint c) {
    return m > c ? m - c : 0u;
}

uint de_wit_cumulative(uint distribution, uint m) {
    if (distribution == 1u || distribution == 2u) {
        uint a = m <= 0x80000000u ? m : 0u - m;
        uint z = high_product(a, 0xC90FDAA2u, 32u);
        if (z == 0u) return m;
        int y = cordic(int(z)).y;
        uint c = high_product(uint(abs(y)), 0x517CC1B7u, 30u);
        return distribution == 1u ? saturating_add(m, c) : floored_sub(m, c);
    }
    uint a;
    bool positive;
    if (m <= 0x40000000u) {
        a = m;
        positive = true;
    } else if (m <= 0x80000000u) {
        a = 0x80000000u - m;
        positive = true;
    } else if (m <= 0xC0000000u) {
        a = m - 0x80000000u;
        positive = false;
    } else {
        a = 0u - m;
        positive = false;
    }
    uint z = a + high_product(a, 0x921FB544u, 32u);
    if (z == 0u) return m;
    int y = cordic(int(z)).y;
    uint c = high_product(uint(abs(y)), 0x28BE60DCu, 30u);
    bool add = distribution == 3u ? !positive : positive;
    return add ? saturating_add(m, c) : floored_sub(m, c);
}

uint de_wit_inverse(uint distribution, uint r) {
    uint low = 0u;
    uint high = 0xFFFFFFFFu;
    for (int step = 0; step < 32; ++step) {
        uint mid = low + (high - low) / 2u;
        if (de_wit_cumulative(distribution, mid) < r) {
            low = mid + 1u;
        } else {
            high = mid;
        }
    }
    return low;
}

vec2 clamped_cos_sin(int z) {
    ivec2 cs = clamp(cordic(z), ivec2(0), ivec2(1 << 30));
    precise vec2 f = vec2(float(cs.x), float(cs.y)) * two_pow_m30;
    return f;
}

vec3 leaf_normal(uint distribution, uint r3, uint r5) {
    precise float cos_theta;
    precise float sin_theta;
    if (distribution == 0u) {
        cos_theta = uniform_of(r3);
        sin_theta = sqrt((1.0 - cos_theta) * (1.0 + cos_theta));
    } else {
        uint m = distribution == 5u ? r3 : de_wit_inverse(distribution, r3);
        vec2 cs = clamped_cos_sin(int(high_product(m, 0xC90FDAA2u, 33u)));
        cos_theta = cs.x;
        sin_theta = cs.y;
    }
    vec2 cs = clamped_cos_sin(int(high_product(r5 & 0x3FFFFFFFu, 0xC90FDAA2u, 31u)));
    uint quadrant = r5 >> 30;
    float cos_phi = quadrant == 0u ? cs.x : quadrant == 1u ? -cs.y : quadrant == 2u ? -cs.x : cs.y;
    float sin_phi = quadrant == 0u ? cs.y : quadrant == 1u ? cs.x : quadrant == 2u ? -cs.y : -cs.x;
    precise vec3 n = vec3(sin_theta * cos_phi, sin_theta * sin_phi, cos_theta);
    return n;
}

float solid_angle(vec3 a, vec3 b, vec3 c) {
    precise vec3 bxc = vec3(b.y * c.z - b.z * c.y, b.z * c.x - b.x * c.z, b.x * c.y - b.y * c.x);
    precise float triple = a.x * bxc.x + a.y * bxc.y + a.z * bxc.z;
    precise float la = sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    precise float lb = sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    precise float lc = sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    precise float ab = a.x * b.x + a.y * b.y + a.z * b.z;
    precise float ac = a.x * c.x + a.y * c.y + a.z * c.z;
    precise float bc = b.x * c.x + b.y * c.y + b.z * c.z;
    precise float denominator = la * lb * lc + ab * lc + ac * lb + bc * la;
    return 2.0 * atan(triple, denominator);
}

// Inside or on the closed boundary: on a face within the barycentric
// tolerance, else by the sign of the summed solid angle.
bool inside_boundary(vec3 p) {
    if (pc.triangle_count == 0u) return false;
    precise float omega = 0.0;
    for (uint t = 0u; t < pc.triangle_count; ++t) {
        vec3 q0 = corners[3u * t].xyz;
        vec3 q1 = corners[3u * t + 1u].xyz;
        vec3 q2 = corners[3u * t + 2u].xyz;
        if (turbid_point_on_boundary_face(q0, q1, q2, p)) {
            return true;
        }
        omega += solid_angle(q0 - p, q1 - p, q2 - p);
    }
    return float(pc.orientation) * omega > 6.0;
}

void main() {
    uint slot = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (slot >= pc.batch) return;
    uint g = pc.first + slot;
    precise vec3 extent = pc.bounds_max.xyz - pc.bounds_min.xyz;
    precise vec3 p = vec3(uniform_of(scrambled_sobol(g, 0u)), uniform_of(scrambled_sobol(g, 1u)),
                          uniform_of(scrambled_sobol(g, 2u))) * extent + pc.bounds_min.xyz;
    positions[slot] = vec4(p, 0.0);
    indices[slot] = g;
    if (!inside_boundary(p)) {
        normals[slot] = vec4(0.0, 0.0, 1.0, 0.0);
        statuses[slot] = 0u;
        return;
    }
    normals[slot] = vec4(leaf_normal(pc.distribution, scrambled_sobol(g, 3u), scrambled_sobol(g, 5u)), 0.0);
    statuses[slot] = 1u;
}

#pragma once

// One leaf-sample candidate of an owner, shared by the CPU generator and the
// CUDA sampling kernel: an Owen-scrambled Sobol point in Gray-code order mapped
// into the owner's box, the closed-boundary containment test over the world
// corners, and a leaf normal with a de Wit inclination from a fixed-point
// inverse cumulative function.

#include <cmath>
#include <cstdint>

#include "platform/portability.h"
#include "turbid/domain/turbid_boundary_face.h"
#include "turbid/domain/turbid_boundary_math.h"

namespace vora::backend {

VORA_HD inline std::uint32_t lowbias32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// XOR of the direction numbers v_k (v_0 aimed at the top bit) of dimension 0, 1,
// 2, 3 or 5 over the set bits k of `gray`, each v_k from its recurrence.
VORA_HD inline std::uint32_t turbid_sobol_value(std::uint32_t gray, int dimension) {
    std::uint32_t v[4] = {0, 0, 0, 0};  // v_{k-1}, v_{k-2}, v_{k-3}, v_{k-4}
    std::uint32_t s = 0;
    for (int k = 0; gray != 0 && k < 32; ++k, gray >>= 1) {
        std::uint32_t vk;
        if (dimension == 0) {
            vk = 1u << (31 - k);
        } else if (dimension == 1) {
            vk = k == 0 ? 1u << 31 : v[0] ^ (v[0] >> 1);
        } else if (dimension == 2) {
            vk = k == 0 ? 1u << 31 : k == 1 ? 3u << 30 : v[0] ^ v[1] ^ (v[1] >> 2);
        } else if (dimension == 3) {
            vk = k == 0 ? 1u << 31 : k == 1 ? 3u << 30 : k == 2 ? 1u << 29 : v[1] ^ v[2] ^ (v[2] >> 3);
        } else {
            vk = k == 0   ? 1u << 31
                 : k == 1 ? 1u << 30
                 : k == 2 ? 3u << 29
                 : k == 3 ? 3u << 28
                          : v[2] ^ v[3] ^ (v[3] >> 4);
        }
        v[3] = v[2];
        v[2] = v[1];
        v[1] = v[0];
        v[0] = vk;
        if (gray & 1u) {
            s ^= vk;
        }
    }
    return s;
}

VORA_HD inline std::uint32_t turbid_owen_scramble(std::uint32_t s, std::uint32_t seed) {
    std::uint32_t prefix = 0, r = 0;
    for (std::uint32_t level = 0; level < 32; ++level) {
        const int bit = 31 - static_cast<int>(level);
        const std::uint32_t h = lowbias32(seed ^ prefix ^ (0x378D82F5u + level * 0x7A143595u));
        const std::uint32_t o = ((s >> bit) & 1u) ^ (h & 1u);
        prefix = 2u * prefix + o;
        r |= o << bit;
    }
    return r;
}

// The scrambled 32-bit value of one quasi-random dimension (0, 1, 2, 3 or 5).
VORA_HD inline std::uint32_t turbid_scrambled_sobol(std::uint32_t index, int dimension, std::uint32_t stream_key) {
    const std::uint32_t gray = index ^ (index >> 1);
    return turbid_owen_scramble(turbid_sobol_value(gray, dimension),
                                stream_key ^ (static_cast<std::uint32_t>(dimension) * 0x9E3779B9u));
}

VORA_HD inline float turbid_uniform_of(std::uint32_t r) {
    const float u = static_cast<float>(r) * 0x1p-32f + 0x1p-33f;
    return u < 0.99999994f ? u : 0.99999994f;
}

// (cos z, sin z) * 2^30 for z in Q30 radians, by 24 CORDIC rotations.
VORA_HD inline void turbid_cordic_rotate(std::int32_t z, std::int32_t& x, std::int32_t& y) {
    const std::int32_t angles[24] = {843314857, 497837829, 263043837, 133525159, 67021687, 33543516,
                                     16775851,  8388437,   4194283,   2097149,   1048576,  524288,
                                     262144,    131072,    65536,     32768,     16384,    8192,
                                     4096,      2048,      1024,      512,       256,      128};
    x = 652032874;
    y = 0;
    for (int k = 0; k < 24; ++k) {
        const std::int32_t xs = x >> k, ys = y >> k;
        if (z >= 0) {
            x -= ys;
            y += xs;
            z -= angles[k];
        } else {
            x += ys;
            y -= xs;
            z += angles[k];
        }
    }
}

// sin(z) * 2^30 for z in Q30 radians.
VORA_HD inline std::int32_t turbid_cordic_sine(std::int32_t z) {
    std::int32_t x, y;
    turbid_cordic_rotate(z, x, y);
    return y;
}

// cos(z) and sin(z) * 2^30 for z in [0, pi/2] in Q30 radians, clamped to [0, 2^30].
VORA_HD inline void turbid_cordic_cos_sin(std::int32_t z, std::int32_t& cosine, std::int32_t& sine) {
    turbid_cordic_rotate(z, cosine, sine);
    cosine = cosine < 0 ? 0 : cosine > (1 << 30) ? (1 << 30) : cosine;
    sine = sine < 0 ? 0 : sine > (1 << 30) ? (1 << 30) : sine;
}

VORA_HD inline std::uint32_t turbid_saturating_add(std::uint64_t m, std::uint64_t c) {
    return static_cast<std::uint32_t>(m + c < 0xFFFFFFFFull ? m + c : 0xFFFFFFFFull);
}
VORA_HD inline std::uint32_t turbid_floored_sub(std::uint64_t m, std::uint64_t c) {
    return static_cast<std::uint32_t>(m > c ? m - c : 0);
}

// The 32-bit de Wit cumulative function of distribution 1 to 4.
VORA_HD inline std::uint32_t turbid_de_wit_cumulative(std::uint8_t distribution, std::uint32_t m32) {
    const std::uint64_t m = m32;
    const std::uint64_t full = 1ull << 32;
    if (distribution == 1 || distribution == 2) {
        const std::uint64_t a = m < full - m ? m : full - m;
        const std::uint64_t z = (a * 0xC90FDAA2ull) >> 32;
        if (z == 0) {
            return m32;
        }
        const std::int64_t y = turbid_cordic_sine(static_cast<std::int32_t>(z));
        const std::uint64_t c = (static_cast<std::uint64_t>(y < 0 ? -y : y) * 0x517CC1B7ull) >> 30;
        return distribution == 1 ? turbid_saturating_add(m, c) : turbid_floored_sub(m, c);
    }
    std::uint64_t a;
    bool positive;
    if (m <= (1ull << 30)) {
        a = m;
        positive = true;
    } else if (m <= (1ull << 31)) {
        a = (1ull << 31) - m;
        positive = true;
    } else if (m <= 3ull * (1ull << 30)) {
        a = m - (1ull << 31);
        positive = false;
    } else {
        a = full - m;
        positive = false;
    }
    const std::uint64_t z = a + ((a * 0x921FB544ull) >> 32);
    if (z == 0) {
        return m32;
    }
    const std::int64_t y = turbid_cordic_sine(static_cast<std::int32_t>(z));
    const std::uint64_t c = (static_cast<std::uint64_t>(y < 0 ? -y : y) * 0x28BE60DCull) >> 30;
    const bool add = distribution == 3 ? !positive : positive;
    return add ? turbid_saturating_add(m, c) : turbid_floored_sub(m, c);
}

// Inclination in 32-bit fixed point (m stands for m * (pi/2) / 2^32) whose de Wit
// cumulative value first reaches r; distribution 1 to 4.
VORA_HD inline std::uint32_t turbid_de_wit_inverse(std::uint8_t distribution, std::uint32_t r) {
    std::uint64_t low = 0, high = 0xFFFFFFFFull;
    for (int step = 0; step < 32; ++step) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (turbid_de_wit_cumulative(distribution, static_cast<std::uint32_t>(mid)) < r) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return static_cast<std::uint32_t>(low < 0xFFFFFFFFull ? low : 0xFFFFFFFFull);
}

// Candidate `index` mapped into the box [lo, hi].
VORA_HD inline void turbid_candidate_position(std::uint32_t stream_key, std::uint32_t index, const float lo[3],
                                              const float hi[3], float p[3]) {
    for (int a = 0; a < 3; ++a) {
        p[a] = turbid_uniform_of(turbid_scrambled_sobol(index, a, stream_key)) * (hi[a] - lo[a]) + lo[a];
    }
}

// Unit leaf normal from the inclination and azimuth draws r3 and r5, in integer
// fixed point up to the final products, so every backend gets the same bits.
VORA_HD inline void turbid_leaf_normal(std::uint8_t distribution, std::uint32_t r3, std::uint32_t r5,
                                       float normal[3]) {
    constexpr float q30_unit = 0x1p-30f;
    float cos_theta, sin_theta;
    if (distribution == 0) {
        cos_theta = turbid_uniform_of(r3);
        sin_theta = std::sqrt((1.0f - cos_theta) * (1.0f + cos_theta));
    } else {
        // Inclination m * (pi/2) / 2^32: uniform for 5, the de Wit inverse otherwise.
        const std::uint64_t m = distribution == 5 ? r3 : turbid_de_wit_inverse(distribution, r3);
        std::int32_t c, s;
        turbid_cordic_cos_sin(static_cast<std::int32_t>((m * 0xC90FDAA2ull) >> 33), c, s);
        cos_theta = static_cast<float>(c) * q30_unit;
        sin_theta = static_cast<float>(s) * q30_unit;
    }
    // Azimuth r5 * 2 pi / 2^32: quadrant r5 >> 30, the rest within it.
    std::int32_t c, s;
    turbid_cordic_cos_sin(static_cast<std::int32_t>((std::uint64_t(r5 & 0x3FFFFFFFu) * 0xC90FDAA2ull) >> 31), c, s);
    const float fc = static_cast<float>(c) * q30_unit, fs = static_cast<float>(s) * q30_unit;
    const std::uint32_t quadrant = r5 >> 30;
    const float cos_phi = quadrant == 0 ? fc : quadrant == 1 ? -fs : quadrant == 2 ? -fc : fs;
    const float sin_phi = quadrant == 0 ? fs : quadrant == 1 ? fc : quadrant == 2 ? -fs : -fc;
    normal[0] = sin_theta * cos_phi;
    normal[1] = sin_theta * sin_phi;
    normal[2] = cos_theta;
}

// Leaf normal of candidate `index` for leaf-angle distribution 0 to 5.
VORA_HD inline void turbid_candidate_normal(std::uint32_t stream_key, std::uint32_t index, std::uint8_t distribution,
                                            float normal[3]) {
    turbid_leaf_normal(distribution, turbid_scrambled_sobol(index, 3, stream_key),
                       turbid_scrambled_sobol(index, 5, stream_key), normal);
}

// Whether p lies inside (or on) the closed boundary given by `triangles`
// triangles of three world corners of four floats (x, y, z, w) each.
VORA_HD inline bool turbid_corners_contain(const float* corners, std::uint64_t triangles, int closed_orientation,
                                           const float p[3]) {
    if (triangles == 0) {
        return false;
    }
    float omega = 0.0f;
    for (std::uint64_t t = 0; t < triangles; ++t) {
        const float* q0 = corners + 12 * t;
        const float* q1 = q0 + 4;
        const float* q2 = q0 + 8;
        if (turbid_point_on_boundary_face(q0, q1, q2, p)) {
            return true;
        }
        const float qa[3] = {q0[0] - p[0], q0[1] - p[1], q0[2] - p[2]};
        const float qb[3] = {q1[0] - p[0], q1[1] - p[1], q1[2] - p[2]};
        const float qc[3] = {q2[0] - p[0], q2[1] - p[1], q2[2] - p[2]};
        omega += triangle_solid_angle(qa, qb, qc);
    }
    return static_cast<float>(closed_orientation) * omega > 6.0f;
}

}  // namespace vora::backend

#include "turbid/domain/turbid_candidate_generator.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "turbid/domain/turbid_boundary_index.h"

namespace vora::backend {
namespace {

constexpr int sobol_dimension_count = 6;

// Direction numbers v_0..v_31 (v_0 aimed at the top bit) of dimensions 0..5;
// dimension 4 is unused by the generator.
struct DirectionNumbers {
    std::array<std::array<std::uint32_t, 32>, sobol_dimension_count> v{};

    DirectionNumbers() {
        for (int k = 0; k < 32; ++k) {
            v[0][k] = 1u << (31 - k);
        }
        auto& d1 = v[1];
        d1[0] = 1u << 31;
        for (int k = 1; k < 32; ++k) d1[k] = d1[k - 1] ^ (d1[k - 1] >> 1);
        auto& d2 = v[2];
        d2[0] = 1u << 31;
        d2[1] = 3u << 30;
        for (int k = 2; k < 32; ++k) d2[k] = d2[k - 1] ^ d2[k - 2] ^ (d2[k - 2] >> 2);
        auto& d3 = v[3];
        d3[0] = 1u << 31;
        d3[1] = 3u << 30;
        d3[2] = 1u << 29;
        for (int k = 3; k < 32; ++k) d3[k] = d3[k - 2] ^ d3[k - 3] ^ (d3[k - 3] >> 3);
        auto& d5 = v[5];
        d5[0] = 1u << 31;
        d5[1] = 1u << 30;
        d5[2] = 3u << 29;
        d5[3] = 3u << 28;
        for (int k = 4; k < 32; ++k) d5[k] = d5[k - 3] ^ d5[k - 4] ^ (d5[k - 4] >> 4);
    }
};

const DirectionNumbers& direction_numbers() {
    static const DirectionNumbers numbers;
    return numbers;
}

std::uint32_t sobol_value(std::uint32_t gray, const std::array<std::uint32_t, 32>& v) {
    std::uint32_t s = 0;
    for (int k = 0; gray != 0; ++k, gray >>= 1) {
        if (gray & 1u) {
            s ^= v[k];
        }
    }
    return s;
}

std::uint32_t owen_scramble(std::uint32_t s, std::uint32_t seed) {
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

float uniform_of(std::uint32_t r) {
    return std::min(static_cast<float>(r) * 0x1p-32f + 0x1p-33f, 0.99999994f);
}

constexpr std::int32_t cordic_angles[24] = {
    843314857, 497837829, 263043837, 133525159, 67021687, 33543516, 16775851, 8388437,
    4194283,   2097149,   1048576,   524288,    262144,   131072,   65536,    32768,
    16384,     8192,      4096,      2048,      1024,     512,      256,      128};

// (cos z, sin z) * 2^30 for z in Q30 radians, by 24 CORDIC rotations.
void cordic_rotate(std::int32_t z, std::int32_t& x, std::int32_t& y) {
    x = 652032874;
    y = 0;
    for (int k = 0; k < 24; ++k) {
        const std::int32_t xs = x >> k, ys = y >> k;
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
}

std::int32_t cordic_sine(std::int32_t z) {
    std::int32_t x, y;
    cordic_rotate(z, x, y);
    return y;
}

// cos(z) and sin(z) * 2^30 for z in [0, pi/2] in Q30 radians, clamped to [0, 2^30].
void cordic_cos_sin(std::int32_t z, std::int32_t& cosine, std::int32_t& sine) {
    cordic_rotate(z, cosine, sine);
    cosine = std::clamp(cosine, 0, 1 << 30);
    sine = std::clamp(sine, 0, 1 << 30);
}

constexpr float q30_unit = 0x1p-30f;

std::uint32_t saturating_add(std::uint64_t m, std::uint64_t c) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(m + c, 0xFFFFFFFFull));
}
std::uint32_t floored_sub(std::uint64_t m, std::uint64_t c) {
    return static_cast<std::uint32_t>(m > c ? m - c : 0);
}

}  // namespace

std::uint32_t turbid_de_wit_cumulative(std::uint8_t distribution, std::uint32_t m32) {
    const std::uint64_t m = m32;
    const std::uint64_t full = 1ull << 32;
    if (distribution == 1 || distribution == 2) {
        const std::uint64_t a = std::min(m, full - m);
        const std::uint64_t z = (a * 0xC90FDAA2ull) >> 32;
        if (z == 0) {
            return m32;
        }
        const std::int64_t y = cordic_sine(static_cast<std::int32_t>(z));
        const std::uint64_t c = (static_cast<std::uint64_t>(y < 0 ? -y : y) * 0x517CC1B7ull) >> 30;
        return distribution == 1 ? saturating_add(m, c) : floored_sub(m, c);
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
    const std::int64_t y = cordic_sine(static_cast<std::int32_t>(z));
    const std::uint64_t c = (static_cast<std::uint64_t>(y < 0 ? -y : y) * 0x28BE60DCull) >> 30;
    const bool add = distribution == 3 ? !positive : positive;
    return add ? saturating_add(m, c) : floored_sub(m, c);
}

std::uint32_t turbid_de_wit_inverse(std::uint8_t distribution, std::uint32_t r) {
    std::uint64_t low = 0, high = 0xFFFFFFFFull;
    for (int step = 0; step < 32; ++step) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (turbid_de_wit_cumulative(distribution, static_cast<std::uint32_t>(mid)) < r) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(low, 0xFFFFFFFFull));
}

std::uint32_t turbid_scrambled_sobol(std::uint32_t index, int dimension, std::uint32_t stream_key) {
    const std::uint32_t gray = index ^ (index >> 1);
    const std::uint32_t s = sobol_value(gray, direction_numbers().v[dimension]);
    return owen_scramble(s, stream_key ^ (static_cast<std::uint32_t>(dimension) * 0x9E3779B9u));
}

void turbid_leaf_normal(std::uint8_t distribution, std::uint32_t r3, std::uint32_t r5, float normal[3]) {
    float cos_theta, sin_theta;
    if (distribution == 0) {
        cos_theta = uniform_of(r3);
        sin_theta = std::sqrt((1.0f - cos_theta) * (1.0f + cos_theta));
    } else {
        // Inclination m * (pi/2) / 2^32: uniform for 5, the de Wit inverse otherwise.
        const std::uint64_t m = distribution == 5 ? r3 : turbid_de_wit_inverse(distribution, r3);
        std::int32_t c, s;
        cordic_cos_sin(static_cast<std::int32_t>((m * 0xC90FDAA2ull) >> 33), c, s);
        cos_theta = static_cast<float>(c) * q30_unit;
        sin_theta = static_cast<float>(s) * q30_unit;
    }
    // Azimuth r5 * 2 pi / 2^32: quadrant r5 >> 30, the rest within it.
    std::int32_t c, s;
    cordic_cos_sin(static_cast<std::int32_t>((std::uint64_t(r5 & 0x3FFFFFFFu) * 0xC90FDAA2ull) >> 31), c, s);
    const float fc = static_cast<float>(c) * q30_unit, fs = static_cast<float>(s) * q30_unit;
    const std::uint32_t quadrant = r5 >> 30;
    const float cos_phi = quadrant == 0 ? fc : quadrant == 1 ? -fs : quadrant == 2 ? -fc : fs;
    const float sin_phi = quadrant == 0 ? fs : quadrant == 1 ? fc : quadrant == 2 ? -fs : -fc;
    normal[0] = sin_theta * cos_phi;
    normal[1] = sin_theta * sin_phi;
    normal[2] = cos_theta;
}

void generate_turbid_candidates_embree(const PreparedTurbidSamplingOwner& owner, std::uint32_t first,
                                       std::vector<TurbidSamplingCandidate>& candidates) {
    const TurbidComponent& c = owner.component;
    const float ex = c.bounds_max[0] - c.bounds_min[0];
    const float ey = c.bounds_max[1] - c.bounds_min[1];
    const float ez = c.bounds_max[2] - c.bounds_min[2];
    const std::int64_t n = static_cast<std::int64_t>(candidates.size());
    direction_numbers();
    const TurbidBoundaryIndex boundary(owner);
    const bool parallel = candidates.size() * owner.boundary_vertices.size() > turbid_parallel_work;
#pragma omp parallel for schedule(static) if (parallel)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t g = first + static_cast<std::uint32_t>(i);
        TurbidSamplingCandidate& out = candidates[static_cast<std::size_t>(i)];
        const float p[3] = {uniform_of(turbid_scrambled_sobol(g, 0, owner.stream_key)) * ex + c.bounds_min[0],
                            uniform_of(turbid_scrambled_sobol(g, 1, owner.stream_key)) * ey + c.bounds_min[1],
                            uniform_of(turbid_scrambled_sobol(g, 2, owner.stream_key)) * ez + c.bounds_min[2]};
        std::copy_n(p, 3, out.position);
        out.index = g;
        if (!boundary.contains(p)) {
            out.normal[0] = 0.0f;
            out.normal[1] = 0.0f;
            out.normal[2] = 1.0f;
            out.status = 0;
            continue;
        }
        turbid_leaf_normal(c.leaf_angle_distribution, turbid_scrambled_sobol(g, 3, owner.stream_key),
                           turbid_scrambled_sobol(g, 5, owner.stream_key), out.normal);
        out.status = 1;
    }
}

TurbidSamplingDebugResult debug_turbid_samples_embree(const TurbidSamplingDebugRequest& request) {
    const TurbidSamplingDebugResult::PrivateExecutionIdentity identity{
        static_cast<std::uint8_t>(NativeBackend::embree), "embree.cpp.turbid_sampling", true};
    return execute_turbid_sampling_debug(request, identity, generate_turbid_candidates_embree);
}

}  // namespace vora::backend

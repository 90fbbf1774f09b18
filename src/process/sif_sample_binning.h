#pragma once

// Where one SIF source sample lands: its spatial cell in its instance's grid
// and the orientation bin of its normal. Shared by the CPU source assembly and
// the CUDA kernel.

#include <math.h>

#include <cstdint>

#include "platform/portability.h"

namespace vora::physiology {

inline constexpr float sif_axis_slack = 9.5367432e-7f;  // 2^-20 of the extent
inline constexpr float sif_half_pi = 1.5707964f;
inline constexpr float sif_two_pi = 6.2831855f;
inline constexpr float sif_smallest_normal = 1.17549435e-38f;
inline constexpr float sif_largest_float = 3.40282347e+38f;

// Cell index of coordinate p along one axis of a box [lo, hi] split into
// `cells` cells, or -1 when the sample lies off the axis: a point up to 2^-20
// of the extent outside is clamped in, and each cell holds b_k <= d < b_(k+1)
// with the single-precision boundaries b_k = k * extent / cells.
VORA_HD inline std::int32_t sif_axis_cell(float p, float lo, float hi, std::int32_t cells) {
    if (cells < 1) {
        return -1;
    }
    const float extent = hi - lo;
    if (!(extent >= sif_smallest_normal && extent <= sif_largest_float)) {
        return -1;
    }
    float d = p - lo;
    if (!(fabsf(d) <= sif_largest_float) || d < -sif_axis_slack * extent || d > extent + sif_axis_slack * extent) {
        return -1;
    }
    d = fminf(fmaxf(d, 0.0f), extent);
    const float n = static_cast<float>(cells);
    const auto boundary = [&](std::int64_t k) { return static_cast<float>(k) * extent / n; };
    const std::int64_t w = static_cast<std::int64_t>((d / extent) * n);
    std::int64_t index;
    if (w < cells) {
        if (w > 0 && d < boundary(w)) {
            index = w - 1;
        } else if (w < cells - 1 && d == boundary(w + 1)) {
            index = w + 1;
        } else {
            index = w;
        }
    } else {
        index = cells > 1 && d < boundary(cells - 1) ? cells - 2 : cells - 1;
    }
    return static_cast<std::int32_t>(index < 0 ? 0 : index);
}

// Orientation bin (i_theta * phi_bins + i_phi) of a normal taken in the upper
// hemisphere, or -1 for a zero normal.
VORA_HD inline std::int32_t sif_orientation_bin(float x, float y, float z, std::int32_t theta_bins,
                                                std::int32_t phi_bins) {
    const float length = sqrtf(x * x + y * y + z * z);
    if (!(length > 0.0f)) {
        return -1;
    }
    x /= length;
    y /= length;
    z /= length;
    if (z < 0.0f) {
        x = -x;
        y = -y;
        z = -z;
    }
    const float theta = acosf(fminf(1.0f, z));
    float phi = atan2f(y, x);
    if (phi < 0.0f) {
        phi += sif_two_pi;
    }
    std::int64_t i_theta = static_cast<std::int64_t>(theta / sif_half_pi * static_cast<float>(theta_bins));
    i_theta = i_theta < theta_bins - 1 ? i_theta : theta_bins - 1;
    std::int64_t i_phi = static_cast<std::int64_t>(phi / sif_two_pi * static_cast<float>(phi_bins));
    i_phi = i_phi < phi_bins - 1 ? i_phi : phi_bins - 1;
    return static_cast<std::int32_t>(i_phi + static_cast<std::int64_t>(phi_bins) * i_theta);
}

// The cell (ix + nx (iy + ny iz)) and orientation bin of sample s of an
// instance with grid `dims` over [lo, hi]; false when the sample contributes
// nothing.
VORA_HD inline bool sif_sample_bins(const float* position, const float* normal, const std::int32_t* dims,
                                    const float* lo, const float* hi, std::int32_t theta_bins, std::int32_t phi_bins,
                                    std::int64_t& cell, std::int32_t& bin) {
    const std::int32_t ix = sif_axis_cell(position[0], lo[0], hi[0], dims[0]);
    const std::int32_t iy = sif_axis_cell(position[1], lo[1], hi[1], dims[1]);
    const std::int32_t iz = sif_axis_cell(position[2], lo[2], hi[2], dims[2]);
    if (ix < 0 || iy < 0 || iz < 0) {
        return false;
    }
    cell = ix + static_cast<std::int64_t>(dims[0]) * (iy + static_cast<std::int64_t>(dims[1]) * iz);
    if (cell >= static_cast<std::int64_t>(dims[0]) * dims[1] * dims[2]) {
        return false;
    }
    bin = sif_orientation_bin(normal[0], normal[1], normal[2], theta_bins, phi_bins);
    return bin >= 0;
}

}  // namespace vora::physiology

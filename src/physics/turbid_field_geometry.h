#pragma once

// Where a point and a leaf normal fall in an orientation field: the grid
// coordinate of a point in its owner's bounds, the octant path of the cell of
// a depth that holds it, and the 4 x 8 orientation bin of a normal. Shared by
// the host field and the CUDA field kernels.

#include <cmath>
#include <cstdint>

#include "platform/portability.h"

namespace vora::backend {

inline constexpr std::uint32_t turbid_field_grid_levels = 10;

// Grid coordinate (0 to 1023) of p on the axis [lo, hi]; 0 on a flat axis.
VORA_HD inline std::uint32_t turbid_field_grid_coordinate(float lo, float hi, float p) {
    const float extent = hi - lo;
    if (!(extent > 0.0f)) {
        return 0;
    }
    double t = static_cast<double>(p - lo) / static_cast<double>(extent);
    if (t >= 0.9999999999999999) {
        t = 0.9999999999999999;
    }
    if (!(t > 0.0)) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::floor(t * 1024.0));
}

// Octant path from the root of the cell of `depth` that holds grid point q:
// three bits a level, x in bit 0, y in bit 1, z in bit 2.
VORA_HD inline std::uint64_t turbid_field_cell_path(const std::uint32_t q[3], std::uint32_t depth) {
    std::uint64_t path = 0;
    for (std::uint32_t d = 0; d < depth; ++d) {
        const std::uint32_t level = turbid_field_grid_levels - 1 - d;
        path = (path << 3) | ((q[0] >> level) & 1u) | (((q[1] >> level) & 1u) << 1) | (((q[2] >> level) & 1u) << 2);
    }
    return path;
}

// Orientation bin (theta bin * 8 + phi bin) of a non-zero normal; a normal
// and its flip share a bin.
VORA_HD inline std::uint32_t turbid_field_normal_bin(const float normal[3]) {
    constexpr double pi = 3.14159265358979323846;
    double n[3] = {normal[0], normal[1], normal[2]};
    if (n[2] < 0.0) {
        // 0 - x keeps a zero component +0, so a leaf seen from below shares
        // the azimuth of its flip: (0, 0, -1) bins like (0, 0, 1).
        n[0] = 0.0 - n[0];
        n[1] = 0.0 - n[1];
        n[2] = 0.0 - n[2];
    }
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double c = n[2] / length;
    const double theta = std::acos(c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c));
    double phi = std::atan2(n[1], n[0]);
    if (phi < 0.0) {
        phi += 2.0 * pi;
    }
    auto theta_bin = static_cast<std::uint32_t>(std::floor(theta / (pi / 2.0) * 4));
    auto phi_bin = static_cast<std::uint32_t>(std::floor(phi / (2.0 * pi) * 8));
    theta_bin = theta_bin < 3 ? theta_bin : 3;
    phi_bin = phi_bin < 7 ? phi_bin : 7;
    return theta_bin * 8 + phi_bin;
}

// Unit direction of the centre of an orientation bin (theta bin * 8 + phi bin).
VORA_HD inline void turbid_field_bin_centre_direction(std::uint32_t bin, double centre[3]) {
    constexpr double pi = 3.14159265358979323846;
    const double theta = (static_cast<double>(bin / 8) + 0.5) * (pi / 8.0);
    const double phi = (static_cast<double>(bin % 8) + 0.5) * (pi / 4.0);
    centre[0] = std::sin(theta) * std::cos(phi);
    centre[1] = std::sin(theta) * std::sin(phi);
    centre[2] = std::cos(theta);
}

}  // namespace vora::backend

#pragma once

// Small geometry shared by the boundary validation, the request preparation
// and the containment test: the solid angle of a triangle, the determinant of a
// placement's linear part, compensated sums and the volume error bound.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/portability.h"

namespace vora::backend {

// Signed solid angle of triangle (a, b, c) seen from the origin (Van Oosterom and
// Strackee), single precision.
VORA_HD inline float triangle_solid_angle(const float a[3], const float b[3], const float c[3]) {
    const float bxc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    const float triple = a[0] * bxc[0] + a[1] * bxc[1] + a[2] * bxc[2];
    const float la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const float lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const float lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const float ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const float ac = a[0] * c[0] + a[1] * c[1] + a[2] * c[2];
    const float bc = b[0] * c[0] + b[1] * c[1] + b[2] * c[2];
    return 2.0f * std::atan2(triple, la * lb * lc + ab * lc + ac * lb + bc * la);
}

// Determinant of the 3x3 linear part of a row-major 3x4 transform, in double.
inline double linear_part_determinant(const std::array<float, 12>& m) {
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[4], e = m[5], f = m[6];
    const double g = m[8], h = m[9], i = m[10];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Kahan summation: y = term - c; s = sum + y; c = (s - sum) - y; sum = s.
struct CompensatedSum {
    double sum = 0.0;
    double compensation = 0.0;
    void add(double term) {
        const double y = term - compensation;
        const double s = sum + y;
        compensation = (s - sum) - y;
        sum = s;
    }
};

inline double det3(const double p[3], const double q[3], const double r[3]) {
    return p[0] * (q[1] * r[2] - q[2] * r[1]) - p[1] * (q[0] * r[2] - q[2] * r[0]) +
           p[2] * (q[0] * r[1] - q[1] * r[0]);
}

// Error bound of six times a signed volume summed over n triangles whose box has
// largest extent e: g / (1 - g) * e^3 with g = (32 n + 16) 2^-52. Returns false when
// g >= 1 (the volume cannot be trusted at all).
inline bool volume_error_bound(std::uint64_t triangles, double largest_extent, double& bound) {
    bound = 0.0;
    if (triangles == 0 || !(largest_extent > 0.0) || !std::isfinite(largest_extent)) {
        return true;
    }
    const double g = (32.0 * static_cast<double>(triangles) + 16.0) * 0x1p-52;
    if (g >= 1.0) {
        return false;
    }
    bound = g / (1.0 - g) * largest_extent * largest_extent * largest_extent;
    return true;
}

inline bool is_finite_double(double value) {
    return std::fabs(value) <= std::numeric_limits<double>::max();
}

}  // namespace vora::backend

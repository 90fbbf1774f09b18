#pragma once

// Row-major 3 x 4 object-to-world transforms of scene instances.

#include <cmath>

#include "physics/scene_records.h"
#include "physics/surface_hit.h"
#include "physics/vector_math.h"

namespace vora::embree {

// Largest magnitude of a transform entry, and of an entry of its inverse,
// that keeps transformed positions and rays well inside float range.
inline constexpr double max_transform_entry = 1e18;

// Whether every entry is finite and within max_transform_entry; the scene
// refuses other transforms.
inline bool is_representable(const float* m) {
    for (int i = 0; i < 12; ++i) {
        if (!std::isfinite(m[i]) || std::fabs(double(m[i])) > max_transform_entry) {
            return false;
        }
    }
    return true;
}

// Whether Embree can trace through the transform: it maps rays into object
// space with the inverse, and a singular or nearly singular matrix makes rays
// that Embree refuses by aborting. Instances scaled to nothing are such a case.
inline bool is_invertible(const float* m) {
    if (!is_representable(m)) {
        return false;
    }
    const double det = linear_determinant(m);
    if (!std::isfinite(det) || std::fabs(det) < 1e-30) {
        return false;
    }
    const double a[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    const double cofactors[9] = {a[4] * a[8] - a[5] * a[7], a[5] * a[6] - a[3] * a[8], a[3] * a[7] - a[4] * a[6],
                                 a[2] * a[7] - a[1] * a[8], a[0] * a[8] - a[2] * a[6], a[1] * a[6] - a[0] * a[7],
                                 a[1] * a[5] - a[2] * a[4], a[2] * a[3] - a[0] * a[5], a[0] * a[4] - a[1] * a[3]};
    for (double c : cofactors) {
        if (!(std::fabs(c / det) <= max_transform_entry)) {
            return false;
        }
    }
    return true;
}

// The transform as Embree's 4 x 4 column-major matrix.
inline void column_major_4x4(const float* m, float* out) {
    const float columns[16] = {m[0], m[4], m[8], 0.0f, m[1], m[5], m[9], 0.0f,
                               m[2], m[6], m[10], 0.0f, m[3], m[7], m[11], 1.0f};
    for (int i = 0; i < 16; ++i) {
        out[i] = columns[i];
    }
}

}  // namespace vora::embree

#pragma once

// Row-major 3 x 4 object-to-world transforms of scene instances.

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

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

// The scenes' refusal of a transform that is not representable.
inline void check_instance_transform(const float* m) {
    if (!is_representable(m)) {
        throw std::invalid_argument("instance transform entries must be finite and of magnitude at most 1e18");
    }
}

// Whether the linear part is singular: its determinant is 0, or lost in the
// rounding of the products of its rows (a relative measure, so that a small
// scale is not singular).
inline bool has_singular_linear_part(const float* m) {
    double rows = 1.0;
    for (int r = 0; r < 3; ++r) {
        rows *= std::sqrt(double(m[4 * r]) * m[4 * r] + double(m[4 * r + 1]) * m[4 * r + 1] +
                          double(m[4 * r + 2]) * m[4 * r + 2]);
    }
    return !(std::fabs(linear_determinant(m)) > 0x1p-40 * rows);
}

// The scenes' refusal of a transform that places instance `instance`, added
// or moved, and is not representable or has a singular linear part (all
// zeros, a scale of 0, or a column-major matrix read as row-major): such an
// instance would hold no area and take no light.
inline void check_new_instance_transform(const float* m, std::size_t instance) {
    check_instance_transform(m);
    if (has_singular_linear_part(m)) {
        throw std::invalid_argument(
            "instance transform is outside its domain: its linear part (columns 0-2 of the row-major 3 x 4 matrix) "
            "must be invertible, not singular (instance " + std::to_string(instance) + ")");
    }
}

// World coordinates within which Embree can trace into the instance: it maps
// a ray into object space by the inverse, and refuses (by aborting) a ray with
// a coordinate beyond about 1.8e18 there. origin bounds every world origin
// coordinate and direction every world direction component, with a factor 2
// to spare.
struct TracedRange {
    double origin = 0.0;
    double direction = 0.0;
};

inline constexpr double embree_coordinate_limit = 1.8e18;

// The range of a transform; empty for a singular or non-finite one.
inline TracedRange traced_range(const float* m) {
    if (!is_representable(m)) {
        return {};
    }
    const double det = linear_determinant(m);
    if (!std::isfinite(det) || det == 0.0) {
        return {};
    }
    const double a[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    const double cofactors[9] = {a[4] * a[8] - a[5] * a[7], a[5] * a[6] - a[3] * a[8], a[3] * a[7] - a[4] * a[6],
                                 a[2] * a[7] - a[1] * a[8], a[0] * a[8] - a[2] * a[6], a[1] * a[6] - a[0] * a[7],
                                 a[1] * a[5] - a[2] * a[4], a[2] * a[3] - a[0] * a[5], a[0] * a[4] - a[1] * a[3]};
    // Largest row sum of the inverse (the transpose of cofactors / det).
    double norm = 0.0;
    for (int row = 0; row < 3; ++row) {
        norm = std::fmax(norm, (std::fabs(cofactors[row]) + std::fabs(cofactors[row + 3]) +
                                std::fabs(cofactors[row + 6])) / std::fabs(det));
    }
    if (!std::isfinite(norm)) {
        return {};
    }
    const double direction = 0.5 * embree_coordinate_limit / std::fmax(norm, 1.0);
    const double shift = std::fmax(std::fabs(double(m[3])), std::fmax(std::fabs(double(m[7])), std::fabs(double(m[11]))));
    return {direction - shift, direction};
}

// Traced ranges smaller than this leave the instance out of the traversal,
// so that one nearly singular or far-away instance cannot shrink the range of
// the whole scene to less than any scene spans (the Earth is 1.3e7 m across);
// a mesh scaled by 1e-9 is still traced.
inline constexpr double min_traced_range = 1e8;

// Whether Embree can trace through the transform. Instances scaled to
// nothing, or so nearly so that their inverse overflows Embree's ray range,
// are left out of the traversal.
inline bool is_invertible(const float* m) {
    return traced_range(m).origin >= min_traced_range;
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

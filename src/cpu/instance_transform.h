#pragma once

// Row-major 3 x 4 object-to-world transforms of scene instances.

#include <cmath>

#include "physics/scene_records.h"
#include "physics/surface_hit.h"
#include "physics/vector_math.h"

namespace vora::embree {

// Whether Embree can trace through the transform: it maps rays into object
// space with the inverse, and a singular or non-finite matrix makes rays that
// Embree refuses by aborting. Instances scaled to nothing are such a case.
inline bool is_invertible(const float* m) {
    for (int i = 0; i < 12; ++i) {
        if (!std::isfinite(m[i])) {
            return false;
        }
    }
    const double det = double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
                       double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
                       double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
    return det != 0.0 && std::isfinite(det);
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

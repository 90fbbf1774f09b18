#pragma once

// The one rule for a sun direction handed to a scene manager: finite and
// non-zero, stored at unit length.

#include <cmath>
#include <stdexcept>

#include "physics/vector_math.h"

namespace vora {

inline float3 unit_emitter_direction(float3 direction) {
    const double x = direction.x;
    const double y = direction.y;
    const double z = direction.z;
    const double norm = std::sqrt(x * x + y * y + z * z);
    if (!std::isfinite(norm) || norm == 0.0) {
        throw std::invalid_argument("emitter direction must be finite and non-zero");
    }
    return {static_cast<float>(x / norm), static_cast<float>(y / norm), static_cast<float>(z / norm)};
}

}  // namespace vora

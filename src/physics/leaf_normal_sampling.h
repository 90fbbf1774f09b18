#pragma once

// Leaf normals of an optical turbid medium as a path meets them: the
// inclination from the medium's leaf-angle distribution, a uniform azimuth,
// and acceptance in proportion to the leaf area projected across the path.

#include <math.h>
#include <stdint.h>

#include "physics/hemisphere_sampling.h"
#include "physics/optical_turbid_medium.h"
#include "physics/rng.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

inline constexpr int max_leaf_normal_attempts = 64;

// Inclination of the de Wit distributions 1 to 4 by rejection from a uniform
// angle: density proportional to 1 + sign cos(k theta). 0 when every attempt fails.
VORA_HD inline float sample_de_wit_inclination(LeafAngleDistribution type, RNG& rng) {
    const float k = (type == LeafAngleDistribution::planophile || type == LeafAngleDistribution::erectophile)
                        ? 2.0f
                        : 4.0f;
    const float sign = (type == LeafAngleDistribution::planophile || type == LeafAngleDistribution::extremophile)
                           ? 1.0f
                           : -1.0f;
    for (int attempt = 0; attempt < max_leaf_normal_attempts; ++attempt) {
        const float theta = rng.uniform() * half_pi_f;
        const float accept = rng.uniform();
        if (0.5f * (1.0f + sign * cosf(k * theta)) >= accept) {
            return theta;
        }
    }
    return 0.0f;
}

// Leaf zenith angle of leaf_angle_type; spherical for any type outside 1 to 5.
VORA_HD inline float sample_leaf_inclination(int32_t leaf_angle_type, RNG& rng) {
    const auto type = static_cast<LeafAngleDistribution>(leaf_angle_type);
    switch (type) {
    case LeafAngleDistribution::planophile:
    case LeafAngleDistribution::erectophile:
    case LeafAngleDistribution::plagiophile:
    case LeafAngleDistribution::extremophile:
        return sample_de_wit_inclination(type, rng);
    case LeafAngleDistribution::uniform:
        return rng.uniform() * half_pi_f;
    default:
        return acosf(rng.uniform());
    }
}

// The upper-hemisphere normal of a leaf met along d; +z when every attempt fails.
VORA_HD inline float3 sample_met_leaf_normal(int32_t leaf_angle_type, float3 d, RNG& rng) {
    for (int attempt = 0; attempt < max_leaf_normal_attempts; ++attempt) {
        const float theta = sample_leaf_inclination(leaf_angle_type, rng);
        const float phi = rng.uniform() * two_pi_f;
        const float sin_theta = sinf(theta);
        const float3 n{sin_theta * cosf(phi), sin_theta * sinf(phi), cosf(theta)};
        if (fabsf(dot(d, n)) >= rng.uniform()) {
            return n;
        }
    }
    return float3{0.0f, 0.0f, 1.0f};
}

}  // namespace vora::embree

#pragma once

// Cosine-weighted directions about a world-space normal and uniform points on
// triangles, drawn from a renderer's generator in a fixed order.

#include "physics/hemisphere_sampling.h"
#include "physics/rng.h"
#include "physics/shading_frame.h"
#include "platform/portability.h"

namespace vora::embree {

// The first draw sets the azimuth, the second the squared radius; the local
// direction maps to world space with the frame of shading_frame_of.
VORA_HD inline float3 sample_cosine_direction(float3 n, RNG& rng) {
    const float u_phi = rng.uniform();
    const float u_r = rng.uniform();
    return to_world(shading_frame_of(n), sample_cosine_hemisphere(u_r, u_phi));
}

VORA_HD inline float3 sample_triangle_point(float3 p0, float3 p1, float3 p2, RNG& rng) {
    float u1 = rng.uniform();
    float u2 = rng.uniform();
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    return (1.0f - u1 - u2) * p0 + u1 * p1 + u2 * p2;
}

}  // namespace vora::embree

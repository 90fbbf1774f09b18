#pragma once

// The samples of the energy balance renderers on a scene triangle: sample s
// of triangle p has its own generator in the stream of the worker drawing it,
// starting with a uniform point on the triangle and a cosine-weighted
// direction about the triangle's normal.

#include <cstdint>
#include <vector>

#include "physics/cosine_direction.h"
#include "physics/rng.h"
#include "physics/scene_records.h"
#include "platform/portability.h"

namespace vora::embree {

struct FaceSample {
    RNG rng;  // goes on drawing for the rest of the sample
    float3 point;
    float3 up_direction;
};

VORA_HD inline std::uint64_t face_sample_stream(std::int32_t worker) {
    return 7919ull * static_cast<std::uint64_t>(worker) + 1ull;
}

VORA_HD inline FaceSample draw_face_sample(const backend::PrimitiveGeometry& prim, std::int32_t p, std::int32_t s,
                                   std::uint64_t stream) {
    FaceSample sample;
    sample.rng.seed(1000003ull * static_cast<std::uint64_t>(p) + static_cast<std::uint64_t>(s), stream);
    sample.point = sample_triangle_point(prim.vertex0, prim.vertex1, prim.vertex2, sample.rng);
    sample.up_direction = sample_cosine_direction(prim.normal, sample.rng);
    return sample;
}

// Cosine of the sun on the face of a triangle (unit normal n) that a ray
// along `direction` meets: negative when the sun lights the other face.
VORA_HD inline float met_face_sun_cosine(float3 n, float3 direction, float3 sun_direction) {
    const float c = dot(n, sun_direction);
    return dot(direction, n) > 0.0f ? -c : c;
}

}  // namespace vora::embree

#pragma once

// Tangent frames around a surface normal, and the change of basis between
// world space and a hit's shading frame (local z along the shading normal).

#include <math.h>

#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora {

// For a unit n, (t, b, n) is orthonormal and right-handed: t x b = n.
VORA_HD inline void coordinate_system(float3 n, float3& t, float3& b) {
    if (fabsf(n.x) > fabsf(n.y)) {
        const float inv = 1.0f / sqrtf(n.x * n.x + n.z * n.z);
        b = float3{n.z * inv, 0.0f, -n.x * inv};
    } else {
        const float inv = 1.0f / sqrtf(n.y * n.y + n.z * n.z);
        b = float3{0.0f, n.z * inv, -n.y * inv};
    }
    t = cross(b, n);
}

namespace embree {

struct ShadingFrame {
    float3 t;
    float3 b;
    float3 n;
};

// The frame of coordinate_system around the unit normal n.
VORA_HD inline ShadingFrame shading_frame_of(float3 n) {
    ShadingFrame frame{};
    frame.n = n;
    coordinate_system(n, frame.t, frame.b);
    return frame;
}

VORA_HD inline float3 to_world(const ShadingFrame& frame, float3 v) {
    return v.x * frame.t + v.y * frame.b + v.z * frame.n;
}

VORA_HD inline float3 to_local(const ShadingFrame& frame, float3 v) {
    return float3{dot(v, frame.t), dot(v, frame.b), dot(v, frame.n)};
}

}  // namespace embree
}  // namespace vora

#pragma once

// float3 arithmetic shared by the CPU renderers and the device code. The
// operators live beside float3 in the global namespace, so argument-dependent
// lookup finds them from any namespace.

#include <math.h>

#include "physics/scene_records.h"
#include "platform/portability.h"

VORA_HD inline float3 operator+(float3 a, float3 b) { return float3{a.x + b.x, a.y + b.y, a.z + b.z}; }
VORA_HD inline float3 operator-(float3 a, float3 b) { return float3{a.x - b.x, a.y - b.y, a.z - b.z}; }
VORA_HD inline float3 operator-(float3 a) { return float3{-a.x, -a.y, -a.z}; }
VORA_HD inline float3 operator*(float3 a, float s) { return float3{a.x * s, a.y * s, a.z * s}; }
VORA_HD inline float3 operator*(float s, float3 a) { return a * s; }

namespace vora {

VORA_HD inline float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

VORA_HD inline float3 cross(float3 a, float3 b) {
    return float3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// No zero guard: callers pass non-degenerate vectors, and a zero vector
// yields non-finite components that callers test for where it matters.
VORA_HD inline float length(float3 v) { return sqrtf(dot(v, v)); }

VORA_HD inline float3 normalize(float3 v) { return v * (1.0f / sqrtf(dot(v, v))); }

}  // namespace vora

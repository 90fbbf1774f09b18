#pragma once

// Instance transforms and the surface record of a closest hit, shared by the
// CPU ray queries and the OptiX closest-hit program.

#include <math.h>

#include "physics/scene_records.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

// Row-major 3 x 4 object-to-world transform of a point.
VORA_HD inline float3 transform_point(const float* m, float3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// Determinant of the linear part.
VORA_HD inline double linear_determinant(const float* m) {
    return double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
           double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
           double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
}

// Maps an object-space normal to world space with the inverse transpose of the
// linear part, which keeps normals perpendicular to the surface under
// non-uniform scale and shear, and keeps a face's front side (and a closed
// surface's outside) under mirrors. The cofactor matrix alone would reverse
// every normal of a transform with a negative determinant.
VORA_HD inline float3 transform_normal(const float* m, float3 n) {
    const double det = linear_determinant(m);
    if (det == 0.0 || !isfinite(det)) {
        return {0.0f, 0.0f, 0.0f};
    }
    const double r0[3] = {m[0], m[1], m[2]};
    const double r1[3] = {m[4], m[5], m[6]};
    const double r2[3] = {m[8], m[9], m[10]};
    const auto cofactor_row = [&n](const double* a, const double* b) {
        const double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        return c[0] * n.x + c[1] * n.y + c[2] * n.z;
    };
    const double inv = 1.0 / det;
    return {float(cofactor_row(r1, r2) * inv), float(cofactor_row(r2, r0) * inv), float(cofactor_row(r0, r1) * inv)};
}

// +1 for a transform that keeps orientation, -1 for one that mirrors it: the
// factor between the world winding of a transformed triangle and its
// transformed object-space normal.
VORA_HD inline float orientation_sign(const float* m) { return linear_determinant(m) < 0.0 ? -1.0f : 1.0f; }

// The unit vector along v, or fallback when v has no usable length.
VORA_HD inline float3 normalized_or(float3 v, float3 fallback) {
    const float len = length(v);
    if (!(len > 0.0f) || !isfinite(len)) {
        return fallback;
    }
    return (1.0f / len) * v;
}

// Fills the normals and the face side of a hit on triangle `triangle` of a
// mesh at barycentrics (u, v), seen along `direction`: the winding normal of
// the object-space triangle carried to world space, and the interpolated
// vertex normals when the mesh has them (normals may be null). Both face the
// side the ray came from.
VORA_HD inline void fill_surface_normals(backend::RayHit& hit, const float3* vertices, const float3* normals,
                                         int3 triangle, float u, float v, const float* xform, float3 direction) {
    const float3 v0 = vertices[triangle.x];
    const float3 winding = cross(vertices[triangle.y] - v0, vertices[triangle.z] - v0);
    const float3 up{0.0f, 0.0f, 1.0f};
    float3 geometric = normalized_or(transform_normal(xform, winding), up);
    float3 shading = geometric;
    if (normals != nullptr) {
        const float3 interpolated =
            (1.0f - u - v) * normals[triangle.x] + u * normals[triangle.y] + v * normals[triangle.z];
        shading = normalized_or(transform_normal(xform, interpolated), geometric);
    }
    hit.is_back_face = dot(direction, geometric) > 0.0f;
    if (hit.is_back_face) {
        geometric = -geometric;
    }
    if (dot(geometric, shading) < 0.0f) {
        shading = -shading;
    }
    hit.geometric_normal = geometric;
    hit.normal = shading;
}

}  // namespace vora::embree

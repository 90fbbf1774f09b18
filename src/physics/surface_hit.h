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

// Maps an object-space normal to world space with the cofactor matrix of the
// linear part (the inverse transpose times the determinant), which keeps
// normals perpendicular to the surface under non-uniform scale and shear and
// equals the cross product of the transformed triangle edges.
VORA_HD inline float3 transform_normal(const float* m, float3 n) {
    const float3 r0{m[0], m[1], m[2]};
    const float3 r1{m[4], m[5], m[6]};
    const float3 r2{m[8], m[9], m[10]};
    return {dot(cross(r1, r2), n), dot(cross(r2, r0), n), dot(cross(r0, r1), n)};
}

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

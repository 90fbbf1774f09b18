#pragma once

// Instance transforms and the surface record of a closest hit, shared by the
// CPU ray queries and the OptiX closest-hit program.

#include <float.h>
#include <math.h>

#include "physics/scene_records.h"
#include "physics/surface_hit_cells.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

// Row-major 3 x 4 object-to-world transform of a point.
VORA_HD inline float3 transform_point(const float* m, float3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// Sets the plane of a hit whose geometric normal is set, through vertex v of
// its triangle placed by m; the offset may lie off by 4 float steps of the
// terms summed into it. Only a surface lying across an axis reads its plane
// (grid::surface_point); any other gets zeros.
VORA_HD inline void set_surface_plane(backend::RayHit& hit, const float* m, float3 v) {
    const float3 n = hit.geometric_normal;
    if (!grid::lies_across(n.x) && !grid::lies_across(n.y) && !grid::lies_across(n.z)) {
        hit.plane_offset = 0.0f;
        hit.plane_rounding = 0.0f;
        return;
    }
    const float3 w = transform_point(m, v);
    hit.plane_offset = n.x * w.x + n.y * w.y + n.z * w.z;
    const float x = fabsf(m[0] * v.x) + fabsf(m[1] * v.y) + fabsf(m[2] * v.z) + fabsf(m[3]);
    const float y = fabsf(m[4] * v.x) + fabsf(m[5] * v.y) + fabsf(m[6] * v.z) + fabsf(m[7]);
    const float z = fabsf(m[8] * v.x) + fabsf(m[9] * v.y) + fabsf(m[10] * v.z) + fabsf(m[11]);
    hit.plane_rounding = 4.0f * FLT_EPSILON * (fabsf(n.x) * x + fabsf(n.y) * y + fabsf(n.z) * z);
}

// Determinant of the linear part.
VORA_HD inline double linear_determinant(const float* m) {
    return double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
           double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
           double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
}

// The map of object-space normals to world space: the inverse transpose of
// the linear part of a transform as its cofactor rows over its determinant.
// It keeps normals perpendicular to the surface under non-uniform scale and
// shear, and keeps a face's front side (and a closed surface's outside) under
// mirrors. The cofactor matrix alone would reverse every normal of a
// transform with a negative determinant.
struct NormalTransform {
    double cofactors[3][3];
    double inverse_determinant;
    bool singular;  // every normal maps to zero
};

VORA_HD inline NormalTransform normal_transform_of(const float* m) {
    NormalTransform t{};
    const double det = linear_determinant(m);
    t.singular = det == 0.0 || !isfinite(det);
    if (t.singular) {
        return t;
    }
    const double r0[3] = {m[0], m[1], m[2]};
    const double r1[3] = {m[4], m[5], m[6]};
    const double r2[3] = {m[8], m[9], m[10]};
    const auto cofactor_row = [](const double* a, const double* b, double* c) {
        c[0] = a[1] * b[2] - a[2] * b[1];
        c[1] = a[2] * b[0] - a[0] * b[2];
        c[2] = a[0] * b[1] - a[1] * b[0];
    };
    cofactor_row(r1, r2, t.cofactors[0]);
    cofactor_row(r2, r0, t.cofactors[1]);
    cofactor_row(r0, r1, t.cofactors[2]);
    t.inverse_determinant = 1.0 / det;
    return t;
}

VORA_HD inline float3 apply_normal_transform(const NormalTransform& t, float3 n) {
    if (t.singular) {
        return {0.0f, 0.0f, 0.0f};
    }
    const auto row = [&n](const double* c) { return c[0] * n.x + c[1] * n.y + c[2] * n.z; };
    return {float(row(t.cofactors[0]) * t.inverse_determinant), float(row(t.cofactors[1]) * t.inverse_determinant),
            float(row(t.cofactors[2]) * t.inverse_determinant)};
}

// Maps an object-space normal to world space.
VORA_HD inline float3 transform_normal(const float* m, float3 n) {
    return apply_normal_transform(normal_transform_of(m), n);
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

// The winding normal of a triangle (not of unit length).
VORA_HD inline float3 winding_normal(const float3* vertices, int3 triangle) {
    const float3 v0 = vertices[triangle.x];
    return cross(vertices[triangle.y] - v0, vertices[triangle.z] - v0);
}

// The unit world normal of a face of object-space winding normal `winding`.
VORA_HD inline float3 world_face_normal(const NormalTransform& t, float3 winding) {
    return normalized_or(apply_normal_transform(t, winding), float3{0.0f, 0.0f, 1.0f});
}

// The unit front-face normal of a placed triangle from its world vertices:
// the inverse transpose carries the object winding normal to sign(det) times
// the world cross product, so a mirror keeps the front face. (0, 0, 1) for a
// degenerate triangle; `area` receives the world area.
VORA_HD inline float3 world_front_normal(const float* m, float3 p0, float3 p1, float3 p2, float& area) {
    const float3 c = cross(p1 - p0, p2 - p0);
    const float len = length(c);
    area = 0.5f * len;
    return len > 1.0e-20f ? (orientation_sign(m) / len) * c : float3{0.0f, 0.0f, 1.0f};
}

// The world record of triangle `t` of a mesh placed by `m`: vertices, front
// normal and area, with its material, instance and primitive ids.
inline backend::PrimitiveGeometry world_primitive(const float* m, const float3* vertices, int3 t,
                                                  std::int32_t material_id, std::size_t instance,
                                                  std::size_t primitive) {
    backend::PrimitiveGeometry record;
    record.vertex0 = transform_point(m, vertices[t.x]);
    record.vertex1 = transform_point(m, vertices[t.y]);
    record.vertex2 = transform_point(m, vertices[t.z]);
    record.normal = world_front_normal(m, record.vertex0, record.vertex1, record.vertex2, record.area);
    record.material_id = material_id;
    record.instance_id = static_cast<std::int32_t>(instance);
    record.primitive_id = static_cast<std::int32_t>(primitive);
    return record;
}

// The unit world shading normal at barycentrics (u, v) of a triangle with
// vertex normals; geometric where the interpolated normal has no length.
VORA_HD inline float3 world_shading_normal(const NormalTransform& t, const float3* normals, int3 triangle, float u,
                                           float v, float3 geometric) {
    const float3 interpolated =
        (1.0f - u - v) * normals[triangle.x] + u * normals[triangle.y] + v * normals[triangle.z];
    return normalized_or(apply_normal_transform(t, interpolated), geometric);
}

// Sets the face side of a hit seen along `direction` and its normals, both
// turned to the side the ray came from.
VORA_HD inline void orient_surface_normals(backend::RayHit& hit, float3 geometric, float3 shading, float3 direction) {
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

// Fills the normals and the face side of a hit on triangle `triangle` of a
// mesh at barycentrics (u, v), seen along `direction`: the winding normal of
// the object-space triangle carried to world space, and the interpolated
// vertex normals when the mesh has them (normals may be null). Both face the
// side the ray came from.
VORA_HD inline void fill_surface_normals(backend::RayHit& hit, const float3* vertices, const float3* normals,
                                         int3 triangle, float u, float v, const float* xform, float3 direction) {
    const NormalTransform t = normal_transform_of(xform);
    const float3 geometric = world_face_normal(t, winding_normal(vertices, triangle));
    const float3 shading =
        normals != nullptr ? world_shading_normal(t, normals, triangle, u, v, geometric) : geometric;
    orient_surface_normals(hit, geometric, shading, direction);
}

}  // namespace vora::embree

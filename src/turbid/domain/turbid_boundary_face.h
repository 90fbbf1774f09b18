#pragma once

// The boundary rule of a turbid closed surface: a point on one of its
// triangles counts as inside. The sampler and the field lookup both apply it
// before the solid-angle sum, whose sign on a face hangs on the sign of a
// rounded zero. GLSL twin: shaders/turbid_boundary_face.glsl.

#include "platform/portability.h"

namespace vora::backend {

// Whether p lies on triangle (q0, q1, q2): within 1e-6 of its plane and inside
// it up to a barycentric tolerance of 1e-6, in single precision.
VORA_HD inline bool turbid_point_on_boundary_face(const float q0[3], const float q1[3], const float q2[3],
                                                  const float p[3]) {
    const float e1[3] = {q1[0] - q0[0], q1[1] - q0[1], q1[2] - q0[2]};
    const float e2[3] = {q2[0] - q0[0], q2[1] - q0[1], q2[2] - q0[2]};
    const float m[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float d[3] = {p[0] - q0[0], p[1] - q0[1], p[2] - q0[2]};
    const float m2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    const float md = m[0] * d[0] + m[1] * d[1] + m[2] * d[2];
    if (!(m2 > 1e-20f && md * md <= 1e-12f * m2)) {
        return false;
    }
    const float a = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    const float b = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
    const float c = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
    const float det = a * c - b * b;
    if (!(det > 1e-20f)) {
        return false;
    }
    const float w1 = e1[0] * d[0] + e1[1] * d[1] + e1[2] * d[2];
    const float w2 = e2[0] * d[0] + e2[1] * d[1] + e2[2] * d[2];
    const float s1 = (c * w1 - b * w2) / det;
    const float s2 = (a * w2 - b * w1) / det;
    return s1 >= -1e-6f && s2 >= -1e-6f && s1 + s2 <= 1.000001f;
}

}  // namespace vora::backend

// The boundary rule of a turbid closed surface: a point on one of its
// triangles counts as inside (turbid_boundary_face.h).

// ---- turbid_boundary_face.h ------------------------------------------------
// Whether p lies on triangle (q0, q1, q2): within 1e-6 of its plane and inside
// it up to a barycentric tolerance of 1e-6, in single precision.
bool turbid_point_on_boundary_face(vec3 q0, vec3 q1, vec3 q2, vec3 p) {
    precise vec3 e1 = vec3(q1.x - q0.x, q1.y - q0.y, q1.z - q0.z);
    precise vec3 e2 = vec3(q2.x - q0.x, q2.y - q0.y, q2.z - q0.z);
    precise vec3 m = vec3(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
    precise vec3 d = vec3(p.x - q0.x, p.y - q0.y, p.z - q0.z);
    precise float m2 = m.x * m.x + m.y * m.y + m.z * m.z;
    precise float md = m.x * d.x + m.y * d.y + m.z * d.z;
    if (!(m2 > 1e-20 && md * md <= 1e-12 * m2)) {
        return false;
    }
    precise float a = e1.x * e1.x + e1.y * e1.y + e1.z * e1.z;
    precise float b = e1.x * e2.x + e1.y * e2.y + e1.z * e2.z;
    precise float c = e2.x * e2.x + e2.y * e2.y + e2.z * e2.z;
    precise float det = a * c - b * b;
    if (!(det > 1e-20)) {
        return false;
    }
    precise float w1 = e1.x * d.x + e1.y * d.y + e1.z * d.z;
    precise float w2 = e2.x * d.x + e2.y * d.y + e2.z * d.z;
    precise float s1 = (c * w1 - b * w2) / det;
    precise float s2 = (a * w2 - b * w1) / det;
    return s1 >= -1e-6 && s2 >= -1e-6 && s1 + s2 <= 1.000001;
}

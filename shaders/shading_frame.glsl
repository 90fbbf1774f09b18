// Local frames about a normal and cosine-weighted hemisphere directions
// (shading_frame.h, hemisphere_sampling.h); the includer defines PI.

// ---- shading_frame.h -------------------------------------------------------
struct Frame { vec3 t; vec3 b; vec3 n; };
Frame shading_frame_of(vec3 n) {
    Frame f;
    f.n = n;
    if (abs(n.x) > abs(n.y)) {
        const float inv = 1.0 / sqrt(n.x * n.x + n.z * n.z);
        f.b = vec3(n.z * inv, 0.0, -n.x * inv);
    } else {
        const float inv = 1.0 / sqrt(n.y * n.y + n.z * n.z);
        f.b = vec3(0.0, n.z * inv, -n.y * inv);
    }
    f.t = cross(f.b, n);
    return f;
}
vec3 to_world(Frame f, vec3 v) { return v.x * f.t + v.y * f.b + v.z * f.n; }
vec3 to_local(Frame f, vec3 v) { return vec3(dot(v, f.t), dot(v, f.b), dot(v, f.n)); }

vec3 sample_cosine_hemisphere(float u_r, float u_phi) {
    const float r = sqrt(u_r);
    const float phi = 2.0 * PI * u_phi;
    return vec3(r * cos(phi), r * sin(phi), sqrt(max(0.0, 1.0 - u_r)));
}

// Octant paths and orientation bins of turbid orientation fields.
// Host twin: turbid/state/turbid_field_cells.h.

const uint max_depth = 10u;
const float pi = 3.14159265358979;

// Grid step of one axis at 1024 steps per axis, the fraction clamped into [0, 1).
uint grid_step(float p, float lo, float hi) {
    const float extent = hi - lo;
    if (!(extent > 0.0)) return 0u;
    const float d = p - lo;
    const float t = d / extent;
    if (!(t > 0.0)) return 0u;
    if (t >= 1.0) return 1023u;
    uint k = min(uint(floor(t * 1024.0)), 1023u);
    // Settle the step exactly: k e <= 1024 d < (k + 1) e.
    if (k > 0u && fma(-float(k), extent, d * 1024.0) < 0.0) k -= 1u;
    else if (k < 1023u && fma(-float(k + 1u), extent, d * 1024.0) >= 0.0) k += 1u;
    return k;
}

// The 30-bit octant path of a point in bounds, most significant level first.
uint octant_path(vec3 p, vec3 lo, vec3 hi) {
    const uint x = grid_step(p.x, lo.x, hi.x);
    const uint y = grid_step(p.y, lo.y, hi.y);
    const uint z = grid_step(p.z, lo.z, hi.z);
    uint path = 0u;
    for (uint d = 0u; d < max_depth; ++d) {
        const uint level = max_depth - 1u - d;
        path = (path << 3) | ((x >> level) & 1u) | (((y >> level) & 1u) << 1) | (((z >> level) & 1u) << 2);
    }
    return path;
}

uint orientation_bin(vec3 n) {
    if (n.z < 0.0) n = -n;
    const float len = length(n);
    const float theta = acos(clamp(n.z / len, 0.0, 1.0));
    float phi = (n.x == 0.0 && n.y == 0.0) ? 0.0 : atan(n.y, n.x);
    if (phi < 0.0) phi += 2.0 * pi;
    const uint tb = min(uint(floor(theta / (pi / 2.0) * 4.0)), 3u);
    const uint pb = min(uint(floor(phi / (2.0 * pi) * 8.0)), 7u);
    return tb * 8u + pb;
}

uint prefix(uint path, uint depth) { return depth == 0u ? 0u : path >> (3u * (max_depth - depth)); }


// Self-intersection-safe ray origins (ray_offset.h, line by line): the hit
// point moves off its surface along the unit normal by 2^-20 of its largest
// coordinate, and at least by a fixed floor of 2^-16 near the origin.

// ---- ray_offset.h ----------------------------------------------------------
const float SURFACE_OFFSET_FLOOR = 1.0 / 65536.0;
const float SURFACE_OFFSET_SCALE = 1.0 / 1048576.0;

float surface_offset(vec3 p) {
    const float largest = max(abs(p.x), max(abs(p.y), abs(p.z)));
    return max(SURFACE_OFFSET_FLOOR, SURFACE_OFFSET_SCALE * largest);
}

// p moved off its surface to the side of the unit normal n.
vec3 offset_along(vec3 p, vec3 n) { return p + surface_offset(p) * n; }

// ng is the unit geometric normal, dir the direction of the new ray: the
// origin moves to the side the new ray leaves to.
vec3 offset_ray_origin(vec3 p, vec3 ng, vec3 dir) { return offset_along(p, dot(ng, dir) >= 0.0 ? ng : -ng); }

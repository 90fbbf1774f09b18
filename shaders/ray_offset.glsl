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

// Origin of a ray towards the sun (unit dir) from the hit p: beyond 16 m of
// the origin, on the ray through p itself, as far along it as clears the
// surface by the offset, at a height a float holds; the offset along the
// normal elsewhere and for rays within 1/64 of the surface's plane or of the
// level (shadow_ray_origin in ray_offset.h); taken into the periodic tile
// (tile 0: none) as far along may lead past it.
float within_tile(float v, float size) {
    if (!(size > 0.0)) return v;
    v -= size * floor(v / size);
    return v >= size || v < 0.0 ? 0.0 : v;
}

vec3 shadow_ray_origin(vec3 p, vec3 ng, vec3 dir, vec2 tile) {
    const float MIN_SLOPE = 1.0 / 64.0;
    const float lift = surface_offset(p);
    const float across = abs(dot(ng, dir));
    if (!(lift > SURFACE_OFFSET_FLOOR) || !(across >= MIN_SLOPE) || !(abs(dir.z) >= MIN_SLOPE)) {
        return offset_ray_origin(p, ng, dir);
    }
    precise float rise = (lift / across) * dir.z;
    precise float z = p.z + rise;
    if (abs(z - p.z) < abs(rise)) {
        // The next float away from p.z along dir.z (z lies far from 0 here).
        const uint bits = floatBitsToUint(z);
        z = uintBitsToFloat((z > 0.0) == (dir.z > 0.0) ? bits + 1u : bits - 1u);
    }
    precise float along = (z - p.z) / dir.z;
    return vec3(within_tile(p.x + along * dir.x, tile.x), within_tile(p.y + along * dir.y, tile.y), z);
}

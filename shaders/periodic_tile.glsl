// Periodic tile faces (src/physics/periodic_tile.h), shared by the ray-query
// shaders. The includer provides a parameter block p with tile_x and tile_y.

// Whether a face at distance t counts as the exit: a face behind the ray only
// beyond 1e-4, the face ahead from -1e-4 on (at distance 0).
bool tile_face_counts(float t, bool ahead) {
    return ahead ? t > -1e-4 : t > 1e-4;
}

float tile_exit_distance(vec3 origin, vec3 dir, out int axis) {
    const float none = 1e16;
    float distance = none;
    axis = -1;
    if (p.tile_x <= 0.0 || p.tile_y <= 0.0) return distance;
    if (abs(dir.x) > 1e-8) {
        const float a = -origin.x / dir.x;
        if (tile_face_counts(a, dir.x < 0.0)) {
            distance = min(max(a, 0.0), none);
            if (a < none) axis = 0;
        }
        const float b = (p.tile_x - origin.x) / dir.x;
        if (tile_face_counts(b, dir.x > 0.0) && max(b, 0.0) < distance) { distance = max(b, 0.0); axis = 0; }
    }
    if (abs(dir.y) > 1e-8) {
        const float c = -origin.y / dir.y;
        const float e = (p.tile_y - origin.y) / dir.y;
        if (tile_face_counts(c, dir.y < 0.0) && max(c, 0.0) < distance) { distance = max(c, 0.0); axis = 1; }
        if (tile_face_counts(e, dir.y > 0.0) && max(e, 0.0) < distance) { distance = max(e, 0.0); axis = 1; }
    }
    return distance;
}

vec3 wrap_to_opposite_face(vec3 o, vec3 d, float distance, int axis) {
    vec3 q = o + distance * d;
    if (axis == 0) {
        q.x += d.x > 0.0 ? -p.tile_x : p.tile_x;
    } else {
        q.y += d.y > 0.0 ? -p.tile_y : p.tile_y;
    }
    return q;
}

// Moves origin across the tile face the ray leaves through; false when it
// leaves through none.
bool wrap_across_tile(inout vec3 origin, vec3 dir) {
    int axis;
    const float distance = tile_exit_distance(origin, dir, axis);
    if (axis < 0) return false;
    origin = wrap_to_opposite_face(origin, dir, distance, axis);
    return true;
}

// Periodic tile faces (src/physics/periodic_tile.h), shared by the ray-query
// shaders. The includer provides a parameter block p with tile_x and tile_y.

#include "tile_crossing.glsl"

// Whether the next tile face that the ray from o along d crosses counts
// against the repetition count.
bool tile_crossing_counts(vec3 o, vec3 d, float z_min, float z_max) {
    return tile_crossing_counts(o, d, vec2(p.tile_x, p.tile_y), z_min, z_max);
}

bool tile_crossing_allowed(vec3 o, vec3 d, int crossings, int repetitions, float z_min, float z_max) {
    return tile_crossing_allowed(o, d, vec2(p.tile_x, p.tile_y), crossings, repetitions, z_min, z_max);
}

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

// A walk's next segment in a periodic scene. While the walk has tile crossings
// left, the segment ends at the tile face the ray leaves through (exit_distance
// and axis; axis -1 otherwise): nothing beyond that face is traced, the walk
// wraps there and goes on from the opposite face. A ray that came in through a
// face starts on no surface, so it is traced from distance 0, and the trace
// reaches past the face by the rounding of the exit point (tile_face_reach).
struct TileSegment {
    float exit_distance;
    int axis;
    float t_min;
    float t_max;
};

TileSegment tile_segment(vec3 o, vec3 d, bool wraps, bool from_tile_face) {
    TileSegment segment = TileSegment(1e16, -1, from_tile_face ? 0.0 : 1e-4, 1e30);
    if (wraps) {
        int axis;
        const float distance = tile_exit_distance(o, d, axis);
        if (axis >= 0) {
            segment.exit_distance = distance;
            segment.axis = axis;
            // tile_face_reach()
            const float size = axis == 0 ? p.tile_x : p.tile_y;
            const float across = max(abs(axis == 0 ? d.x : d.y), 1e-3);
            segment.t_max = distance + 1e-4 + 4.0 * 1.1920929e-7 * (distance + size / across);
        }
    }
    return segment;
}

// A medium boundary this close before the tile face that ends a segment is
// passed as the tile crossing: a medium whose side lies on the face goes on
// in the next tile.
const float BOUNDARY_ON_TILE_FACE = 5e-4;

// Whether the walk wraps at the face that ends its segment: when nothing was
// hit up to the face, or the hit is a medium boundary lying on the face (its
// normal across the face).
bool tile_face_ends_segment(TileSegment segment, bool hit, float t_hit, bool medium_boundary, vec3 normal) {
    if (segment.axis < 0) return false;
    if (!hit) return true;
    const float across = segment.axis == 0 ? normal.x : normal.y;
    return medium_boundary && segment.exit_distance <= t_hit + BOUNDARY_ON_TILE_FACE &&
           across * across > 0.81 * dot(normal, normal);
}

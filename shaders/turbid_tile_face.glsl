// turbid_tile_face_ends_segment() of src/physics/turbid_path_steps.h. The
// includer defines Hit trace_ray(vec3 origin, vec3 direction, float t_min,
// float t_max, int walk) and includes periodic_tile.glsl, turbid_skip.glsl and
// turbid_media.glsl first. The look adds to walk's skip list, which the walk
// sets anew after either outcome (a wrap or a surface event).

const int MEDIA_LOOKED_PAST_IN_TILE_FACE = 4;

// tile_face_ends_segment() for a turbid walk's hit h (medium: its medium, -1
// for a surface). A segment ending at a tile face on the side of a medium
// lying in that face first looks at what else lies there: a surface in the
// face, or a tile copy of one, lies at the side's distance, where the device
// reports either. h and medium become that surface's, met before the wrap.
bool turbid_tile_face_ends_segment(vec3 origin, vec3 direction, TileSegment segment, int walk, inout Hit h,
                                   inout int medium) {
    if (!tile_face_ends_segment(segment, h.hit, h.t, medium >= 0, h.geometric_normal)) return false;
    if (!h.hit) return true;
    // From as far before the side as the segment reaches past the face.
    const float from = max(h.t - (segment.t_max - segment.exit_distance), 0.0);
    int side = h.instance_id;
    for (int k = 0; k < MEDIA_LOOKED_PAST_IN_TILE_FACE; ++k) {
        append_skip(walk, side, -1, segment.t_max);
        const Hit next = trace_ray(origin, direction, from, segment.t_max, walk);
        if (!next.hit) return true;
        const int next_medium = medium_of_material(next.material_id);
        if (next_medium < 0) {
            h = next;
            medium = next_medium;
            return false;
        }
        side = next.instance_id;
    }
    return true;
}

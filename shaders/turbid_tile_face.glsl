// turbid_tile_face_ends_segment() of src/physics/turbid_path_steps.h, in
// steps: its looks are traced by the includer's one trace call, so that the
// trace is compiled once. The includer includes periodic_tile.glsl,
// turbid_skip.glsl and turbid_media.glsl first. A look adds to its walk's
// skip list, which the walk sets anew after either outcome (a wrap or a
// surface event).

const int MEDIA_LOOKED_PAST_IN_TILE_FACE = 4;

// What a look step leaves: look_hit and look_medium stand (LOOK_MET), the
// segment ends at the tile face (LOOK_WRAPS), or the ray from the walk's
// origin is traced over [look_from, look_t_max] for look_walk and its hit
// passed to tile_face_look_next() (LOOK_TRACE).
const int LOOK_MET = 0;
const int LOOK_WRAPS = 1;
const int LOOK_TRACE = 2;

Hit look_hit;
int look_medium;
int look_walk;
int look_count;
float look_from;
float look_t_max;

// The first step for a turbid walk's hit h (medium: its medium, -1 for a
// surface). A segment ending at a tile face on the side of a medium lying in
// that face first looks at what else lies there: a surface in the face, or a
// tile copy of one, lies at the side's distance, where the device reports
// either; that surface is met before the wrap.
int tile_face_look_begin(TileSegment segment, int walk, Hit h, int medium) {
    look_hit = h;
    look_medium = medium;
    if (!tile_face_ends_segment(segment, h.hit, h.t, medium >= 0, h.geometric_normal)) return LOOK_MET;
    if (!h.hit) return LOOK_WRAPS;
    // From as far before the side as the segment reaches past the face.
    look_from = max(h.t - (segment.t_max - segment.exit_distance), 0.0);
    look_t_max = segment.t_max;
    look_walk = walk;
    look_count = 0;
    append_skip(walk, h.instance_id, -1, segment.t_max);
    return LOOK_TRACE;
}

// The step after a look that hit next.
int tile_face_look_next(Hit next) {
    if (!next.hit) return LOOK_WRAPS;
    const int next_medium = medium_of_material(next.material_id);
    if (next_medium < 0) {
        look_hit = next;
        look_medium = next_medium;
        return LOOK_MET;
    }
    if (++look_count >= MEDIA_LOOKED_PAST_IN_TILE_FACE) return LOOK_WRAPS;
    append_skip(look_walk, next.instance_id, -1, look_t_max);
    return LOOK_TRACE;
}

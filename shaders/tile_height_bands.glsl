// The tiles a walk crosses between the heights at which the scene holds
// geometry, in one step (src/physics/periodic_tile.h: HeightBands,
// cross_empty_tiles), in doubles as the host works them out. The includer
// binds the sparse box buffer (turbid_skip.glsl), whose words after the boxes
// hold the bands.

// Where a path at height z heading along dz can first meet a band: the
// nearest band edge ahead, or `limit` where it is nearer. False where z lies
// in a band or no bands are known.
bool clear_up_to(float z, float dz, float limit, out float edge) {
    edge = limit;
#ifdef SPARSE_BOX_BINDING
    if (height_band_count == 0u) return false;
    for (uint k = 0u; k < height_band_count; ++k) {
        const vec2 band = sparse_box_heights[sparse_box_count + k];
        if (z >= band.x && z <= band.y) return false;
        if (dz > 0.0 && band.x > z && band.x < edge) {
            edge = band.x;
        } else if (dz < 0.0 && band.y < z && band.y > edge) {
            edge = band.y;
        }
    }
    return dz > 0.0 ? z < edge : (dz < 0.0 ? z > edge : true);
#else
    return false;
#endif
}

// Distance from the start to the face through which the stretch leaves the
// tile it has reached along one axis, in doubles (double_face_distance).
double tile_stretch_face_double(float start, float direction, int moved, float size) {
    if (!(abs(direction) > 1e-8)) return 1e30LF;
    const double face = double(direction > 0.0 ? moved + 1 : moved) * double(size);
    const double along = (face - double(start)) / double(direction);
    return along < 0.0LF ? 0.0LF : along;
}

// The count of tiles moved along one axis once every face before the
// distance reach from the start is crossed (TileStretch::moved_before).
double tile_stretch_moved_before(float start, float direction, int moved, float size, double reach) {
    if (!(abs(direction) > 1e-8)) return double(moved);
    const bool up = direction > 0.0;
    const double x = (double(start) + reach * double(direction)) / double(size);
    double m = up ? ceil(x) - 1.0LF : floor(x);
    if (up ? !(m > double(moved)) : !(m < double(moved))) return double(moved);
    if (abs(m) < 1073741824.0LF &&
        tile_stretch_face_double(start, direction, int(up ? m - 1.0LF : m + 1.0LF), size) >= reach) {
        m += up ? -1.0LF : 1.0LF;
    }
    return m;
}

// Whether a level ray at height z along d, with `remaining` counted crossings
// left on tiles of size tile, meets nothing in any tile it may still cross:
// between the heights that hold geometry, its drift along z over them and the
// reach of its last trace falls short of the nearest band edge ahead
// (level_course_meets_nothing).
bool level_course_meets_nothing(float z, vec3 d, int remaining, vec2 tile) {
    float edge;
    if (!(d.z * d.z < MIN_FREE_SLOPE * MIN_FREE_SLOPE * dot(d, d)) ||
        !clear_up_to(z, d.z, d.z > 0.0 ? 1e30 : -1e30, edge)) {
        return false;
    }
    const double faces_per_length = abs(double(d.x)) / double(tile.x) + abs(double(d.y)) / double(tile.y);
    const double length = (double(max(remaining, 0)) + 2.0LF) / faces_per_length;
    return abs(double(d.z)) * length < abs(double(edge) - double(z));
}

const int EMPTY_TILES_NONE = 0;
const int EMPTY_TILES_SKIPPED = 1;
const int EMPTY_TILES_RAN_OUT = 2;

// A walk along its stretch (d), at height z and allowed to cross the next
// face, crosses the tiles before the height where it can first meet geometry
// in one step, charged every face as if each were walked: RAN_OUT where it
// would pass the count in them or move more than 2^30 tiles, SKIPPED where the stretch now stands before
// its last face there, which the walk crosses as usual, NONE otherwise
// (cross_empty_tiles).
int cross_empty_tiles(inout TileStretch s, vec3 d, StretchCrossings r, bool photon, float z, inout int crossings,
                      int repetitions, vec2 tile) {
    float edge;
    if (!clear_up_to(z, d.z, d.z > 0.0 ? r.top : r.bottom, edge)) return EMPTY_TILES_NONE;
    // Over the top a photon's rule changes with the height, at most once between two heights of one sign.
    if (photon && z > r.z_max &&
        (r.level || !(z * edge > 0.0) || stretch_photon_counts(r, z) != stretch_photon_counts(r, edge))) {
        return EMPTY_TILES_NONE;
    }
    const double reach = d.z != 0.0 ? (double(edge) - double(s.start.z)) / double(d.z) : 1e300LF;
    const double x = tile_stretch_moved_before(s.start.x, d.x, s.ix, tile.x, reach);
    const double y = tile_stretch_moved_before(s.start.y, d.y, s.iy, tile.y, reach);
    const double faces = abs(x - double(s.ix)) + abs(y - double(s.iy));
    if (!(faces >= 2.0LF)) return EMPTY_TILES_NONE;
    const bool counts = photon ? stretch_photon_counts(r, z) : stretch_counts(r, z);
    if (counts && faces > double(repetitions) - double(crossings)) return EMPTY_TILES_RAN_OUT;
    // More than 2^30 tiles there: the walk leaves the scene.
    if (!(abs(x) < 1073741824.0LF) || !(abs(y) < 1073741824.0LF)) return EMPTY_TILES_RAN_OUT;
    // TileStretch::skip_to: the last face crossed stays for the walk (of two at one distance, the y face).
    const int step_x = d.x > 0.0 ? 1 : -1;
    const int step_y = d.y > 0.0 ? 1 : -1;
    const double last_x = int(x) != s.ix ? tile_stretch_face_double(s.start.x, d.x, int(x) - step_x, tile.x) : -1.0LF;
    const double last_y = int(y) != s.iy ? tile_stretch_face_double(s.start.y, d.y, int(y) - step_y, tile.y) : -1.0LF;
    s.ix = last_y >= last_x ? int(x) : int(x) - step_x;
    s.iy = last_y >= last_x ? int(y) - step_y : int(y);
    s.face_x = tile_stretch_face(s.start.x, d.x, s.ix, tile.x);
    s.face_y = tile_stretch_face(s.start.y, d.y, s.iy, tile.y);
    crossings += counts ? int(faces) - 1 : 0;
    return EMPTY_TILES_SKIPPED;
}

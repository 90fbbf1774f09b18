// Which tile crossings count against a periodic scene's repetition count
// (src/physics/periodic_tile.h), for shaders with or without a block p.

// A ray crosses for free the tile faces it needs to leave the scene's heights
// z_min..z_max through the top or the bottom when it runs at least
// MIN_FREE_SLOPE off the level and FREE_HEADWAY times its mean rise per
// crossing moves the farthest height it crosses in float32
// (rise_moves_height); every crossing of a ray more level than that counts.
const float MIN_FREE_SLOPE = 0.01;
const float FREE_HEADWAY = 1024.0;

bool rise_moves_height(float z, float rise) {
    precise float moved = z + rise;
    return moved != z;
}

float rise_per_crossing(vec3 d, vec2 tile) {
    return d.z / (abs(d.x) / tile.x + abs(d.y) / tile.y);
}

float height_range_margin(float z_min, float z_max) {
    return 1e-4 * (1.0 + max(abs(z_min), abs(z_max)));
}

// A photon crosses for free, besides, the faces it meets above the scene's top
// on its way down (with the headway above, or more level than MIN_FREE_SLOPE
// while its mean rise per crossing itself moves the farthest height it
// crosses) and those inside media whose
// extinction along it is at least MIN_HELD_EXTINCTION_PER_CROSSING per mean
// path between two faces (photon_tile_crossing_counts).
const float MIN_HELD_EXTINCTION_PER_CROSSING = 1e-3;

// The crossing rules of a straight stretch along d on tiles of size tile
// (StretchCrossings): what depends on d alone is worked out once, so a walk
// asks them at each crossing from the height alone. bound: the height through
// which the ray leaves the range on its way out; top, bottom: the range's,
// margin included; level: less than MIN_FREE_SLOPE off the level; held: a
// photon holding media of this extinction crosses for free.
struct StretchCrossings { float dz; float z_max; float rise; float bound; float top; float bottom; bool level; bool held; };

StretchCrossings stretch_crossings(vec3 d, vec2 tile, float z_min, float z_max, float extinction) {
    const float margin = height_range_margin(z_min, z_max);
    const float top = z_max + margin;
    const float bottom = z_min - margin;
    return StretchCrossings(d.z, z_max, rise_per_crossing(d, tile), d.z > 0.0 ? top : bottom, top, bottom,
                            d.z * d.z < MIN_FREE_SLOPE * MIN_FREE_SLOPE * dot(d, d),
                            extinction >= MIN_HELD_EXTINCTION_PER_CROSSING * (abs(d.x) / tile.x + abs(d.y) / tile.y));
}

// Whether the next tile face that the ray crosses from height z counts
// against the repetition count.
bool stretch_counts(StretchCrossings r, float z) {
    // A ray already past the range on its way out crosses nothing for free.
    if (!((r.bound - z) * r.dz > 0.0) || r.level) return true;
    return !rise_moves_height(abs(z) < abs(r.bound) ? r.bound : z, FREE_HEADWAY * r.rise);
}

// The same for a photon holding the stretch's extinction.
bool stretch_photon_counts(StretchCrossings r, float z) {
    if (r.held) return false;
    if (r.dz < 0.0 && z > r.z_max &&
        rise_moves_height(abs(z) < abs(r.bottom) ? r.bottom : z, r.level ? r.rise : FREE_HEADWAY * r.rise)) {
        return false;
    }
    return stretch_counts(r, z);
}

// Whether the next tile face that the ray from o along d crosses, on tiles of
// size tile, counts against the repetition count.
bool tile_crossing_counts(vec3 o, vec3 d, vec2 tile, float z_min, float z_max) {
    return stretch_counts(stretch_crossings(d, tile, z_min, z_max, 0.0), o.z);
}

bool photon_tile_crossing_counts(vec3 o, vec3 d, vec2 tile, float z_min, float z_max, float extinction) {
    return stretch_photon_counts(stretch_crossings(d, tile, z_min, z_max, extinction), o.z);
}

// Whether a photon at o above the scene's heights lo.z..hi.z on its way down
// spends `remaining` counted crossings before it can meet anything, however
// large that count: every face down to the top counts, and past the count
// and over the scene and its tile copies it is still above the top
// (photon_spends_count_above_top).
bool photon_spends_count_above_top(vec3 o, vec3 d, int remaining, vec2 tile, vec3 lo, vec3 hi) {
    if (!(d.z < 0.0) || !(o.z > hi.z) || !(tile.x > 0.0) || !(tile.y > 0.0)) return false;
    const bool level = d.z * d.z < MIN_FREE_SLOPE * MIN_FREE_SLOPE * dot(d, d);
    const float crossings_per_length = abs(d.x) / tile.x + abs(d.y) / tile.y;
    const float bottom = lo.z - height_range_margin(lo.z, hi.z);
    const float nearest_zero = hi.z >= 0.0 ? hi.z : (o.z <= 0.0 ? -o.z : 0.0);
    const float rise = abs(rise_per_crossing(d, tile));
    if (rise_moves_height(max(nearest_zero, abs(bottom)), -(level ? rise : FREE_HEADWAY * rise))) return false;
    const float width = max(hi.x + tile.x, tile.x) - min(lo.x - tile.x, 0.0) + max(hi.y + tile.y, tile.y) -
                        min(lo.y - tile.y, 0.0);
    const float path_length = (float(remaining) + 2.0) / crossings_per_length + width / sqrt(d.x * d.x + d.y * d.y);
    const float rounding = 4.0 * 1.1920929e-7 * (abs(hi.z) + width);
    return 2.0 * -d.z * path_length + rounding < o.z - hi.z;
}

bool tile_crossing_allowed(bool counts, int crossings, int repetitions) {
    return !counts || crossings < repetitions;
}

// The same for the ray from o along d, with the count test made only where it
// decides: a walk with counted crossings to spare crosses either way.
bool tile_crossing_allowed(vec3 o, vec3 d, vec2 tile, int crossings, int repetitions, float z_min, float z_max) {
    return crossings < repetitions || !tile_crossing_counts(o, d, tile, z_min, z_max);
}

// A float and the rounding error it leaves (x, y), for the sums below: pairs
// keep about twice the bits of a float.
vec2 two_sum(float a, float b) {
    precise float s = a + b;
    precise float b_part = s - a;
    precise float error = (a - (s - b_part)) + (b - b_part);
    return vec2(s, error);
}

// The product's rounding error is exact in doubles (a b holds 48 bits), as
// an fma gives it only where the device fuses one.
vec2 two_product(float a, float b) {
    precise float p = a * b;
    return vec2(p, float(double(a) * double(b) - double(p)));
}

// A straight stretch of a walk across tiles along the walk's direction d
// (passed to each call, as the walk holds it): its start in the tile, the
// whole tiles it has moved along x and y, and the distance t from its start
// to the last point tile_stretch_next returned. Each crossing works its point
// out from the start and these counts in float pairs, so no rounding adds up
// over the crossings.
// face_x, face_y: the distances (pairs) to the faces it leaves its tile
// through along x and y, set at the first crossing; each crossing moves on
// only the face it crossed.
// trace_origin and trace_entry: where the walk traces the tile that
// tile_stretch_next entered from, and the distance along d from there to the
// face it came in through (tile_stretch_place_trace_origin).
// The walk holds this state across its traces: the less it holds, the less
// lavapipe spills.
struct TileStretch {
    vec3 start;
    int ix;
    int iy;
    float t;
    vec3 trace_origin;
    float trace_entry;
    vec2 face_x;
    vec2 face_y;
};

TileStretch tile_stretch(vec3 o) { return TileStretch(o, 0, 0, 0.0, o, 0.0, vec2(0.0), vec2(0.0)); }

// The quotient by d is its product by the inverse, made exact to the pair by
// the remainder, exact in doubles.
vec2 tile_stretch_face(float start, float direction, int moved, float size) {
    if (!(abs(direction) > 1e-8)) return vec2(1e30, 0.0);
    const float inverse = 1.0 / direction;
    const vec2 face = two_product(float(direction > 0.0 ? moved + 1 : moved), size);
    const vec2 along = two_sum(face.x, -start);
    precise float hi = along.x * inverse;
    precise float lo = (float(double(along.x) - double(hi) * double(direction)) + (along.y + face.y)) * inverse;
    // A start just past the face it heads for leaves through it at once.
    if (hi + lo < 0.0) return vec2(0.0);
    return vec2(hi, lo);
}

// start + t d - moved tiles along one axis, rounded once.
float tile_stretch_coordinate(vec2 t, float origin, float direction, int moved, float size) {
    const vec2 travel = two_product(t.x, direction);
    const vec2 shift = two_product(float(moved), size);
    const vec2 a = two_sum(origin, travel.x);
    const vec2 b = two_sum(a.x, -shift.x);
    precise float rest = ((a.y + b.y) + (travel.y + t.y * direction)) - shift.y;
    return b.x + rest;
}

// start + t d along z, rounded once, and what the rounding left.
vec2 tile_stretch_height(vec2 t, float start, float dz) {
    const vec2 travel = two_product(t.x, dz);
    const vec2 a = two_sum(start, travel.x);
    precise float rest = a.y + (travel.y + t.y * dz);
    // rest is below a float step of a.x, so three operations give the sum's
    // rounding exactly; only where the sum cancels to near 0 may they not,
    // and there what is left is far too small to move the trace origin.
    precise float z = a.x + rest;
    precise float error = rest - (z - a.x);
    return vec2(z, error);
}

// Share of the tile by which the rounding of a wrapped point's height may move
// the path before the walk traces the tile from the exact line: 2^-16.
const float TRACE_ORIGIN_SHARE = 1.0 / 65536.0;

// The next float after z away from the direction of travel along z.
float float_behind(float z, float dz) {
    const uint bits = floatBitsToUint(z);
    const bool up = dz < 0.0;
    if (z == 0.0) return uintBitsToFloat(up ? 1u : 0x80000001u);
    return uintBitsToFloat((z > 0.0) == up ? bits + 1u : bits - 1u);
}

// Where the rounding of the face point's height moves the path across the
// tile by more than TRACE_ORIGIN_SHARE of it, the walk traces the tile from
// the point of the exact line at the nearest height a float holds before the
// face (TileStretch::place_trace_origin); from the face point elsewhere.
// Returns the face point.
vec3 tile_stretch_place_trace_origin(inout TileStretch s, vec3 d, vec3 face, float residual, vec2 tile) {
    s.trace_origin = face;
    s.trace_entry = 0.0;
    const float across = abs(d.x) + abs(d.y);
    if (!(abs(residual) * across > TRACE_ORIGIN_SHARE * min(tile.x, tile.y) * abs(d.z))) return face;
    const float z = residual * d.z < 0.0 ? float_behind(face.z, d.z) : face.z;
    precise float along = ((z - face.z) - residual) / d.z;
    s.trace_origin = vec3(face.x + along * d.x, face.y + along * d.y, z);
    s.trace_entry = -along;
    return face;
}

// Moves the stretch into the next tile it enters and returns its point there,
// on the face it came in through. The axis crossed and the other one are
// picked by value rather than by branch: across a device's lanes both
// branches would run.
vec3 tile_stretch_next(inout TileStretch s, vec3 d, vec2 tile) {
    // Before the first crossing both counts are 0, never after it.
    if (s.ix == 0 && s.iy == 0) {
        s.face_x = tile_stretch_face(s.start.x, d.x, s.ix, tile.x);
        s.face_y = tile_stretch_face(s.start.y, d.y, s.iy, tile.y);
    }
    precise float ahead = (s.face_y.x - s.face_x.x) + (s.face_y.y - s.face_x.y);
    const bool y_face = ahead < 0.0;
    const vec2 t = y_face ? s.face_y : s.face_x;
    s.t = t.x;
    if (y_face) {
        s.iy += d.y > 0.0 ? 1 : -1;
    } else {
        s.ix += d.x > 0.0 ? 1 : -1;
    }
    // The crossed axis's next face.
    const vec2 next = tile_stretch_face(y_face ? s.start.y : s.start.x, y_face ? d.y : d.x, y_face ? s.iy : s.ix,
                                        y_face ? tile.y : tile.x);
    if (y_face) {
        s.face_y = next;
    } else {
        s.face_x = next;
    }
    // The crossed coordinate is the face's; the other one is worked out.
    const vec2 z = tile_stretch_height(t, s.start.z, d.z);
    const float along = tile_stretch_coordinate(t, y_face ? s.start.x : s.start.y, y_face ? d.x : d.y,
                                                y_face ? s.ix : s.iy, y_face ? tile.x : tile.y);
    const float crossed = (y_face ? d.y : d.x) > 0.0 ? 0.0 : (y_face ? tile.y : tile.x);
    return tile_stretch_place_trace_origin(s, d, vec3(y_face ? along : crossed, y_face ? crossed : along, z.x), z.y,
                                           tile);
}

// A level ray whose course across the tiles closes on itself after p tiles
// along x and q along y (at most MAX_CLOSED_ROUND; a component of 1e-8 or
// less is none the walk follows, but a drift across the course), drifting off
// its course within 4 float steps of the tile's size over its count and the
// reach of its last trace, meets in the rounds between its first and its last
// only what those meet (closed_round in src/physics/periodic_tile.h): the
// tiles moved in one round, signed, or none (0, 0).
const int MAX_CLOSED_ROUND = 16;

ivec2 closed_round(vec3 d, int repetitions, vec2 tile) {
    if (!(d.z * d.z < MIN_FREE_SLOPE * MIN_FREE_SLOPE * dot(d, d)) || !(tile.x > 0.0) || !(tile.y > 0.0)) {
        return ivec2(0);
    }
    const double ax = abs(d.x) > 1e-8 ? abs(double(d.x)) : 0.0LF;
    const double ay = abs(d.y) > 1e-8 ? abs(double(d.y)) : 0.0LF;
    if (ax == 0.0LF && ay == 0.0LF) return ivec2(0);
    const double across = ax == 0.0LF ? double(d.x) : (ay == 0.0LF ? double(d.y) : 0.0LF);
    const double x_span = double(tile.x) * ay;
    const double y_span = double(tile.y) * ax;
    int p = ax == 0.0LF ? 0 : 1;
    int q = ay == 0.0LF ? 0 : 1;
    bool closes = p == 0 || q == 0;
    for (int k = 1; !closes && k <= MAX_CLOSED_ROUND; ++k) {
        const double whole = roundEven(double(k) * x_span / y_span);
        if (whole >= 1.0LF && whole <= double(MAX_CLOSED_ROUND) && double(k) * x_span == whole * y_span) {
            p = k;
            q = int(whole);
            closes = true;
        }
    }
    if (!closes) return ivec2(0);
    const double length = p > 0 ? double(p) * double(tile.x) / ax : double(q) * double(tile.y) / ay;
    const double rounds = double(repetitions) / double(p + q) + 6.0LF;
    const double margin = 4.0LF * 1.1920929e-7LF * double(min(tile.x, tile.y));
    // Squared, so the shader takes no double square root.
    const double drift = rounds * length;
    if (!((double(d.z) * double(d.z) + across * across) * drift * drift <= margin * margin)) return ivec2(0);
    return ivec2(d.x > 0.0 ? p : -p, d.y > 0.0 ? q : -q);
}

// Moves a walk along a closed course that has just made its first round on
// to where it has one to two rounds left, or one within 2^30 tiles
// (skip_closed_rounds).
void skip_closed_rounds(inout TileStretch s, vec3 d, ivec2 round, inout int crossings, int repetitions, vec2 tile) {
    if (round == ivec2(0) || s.ix != round.x || s.iy != round.y) return;
    const int faces = abs(round.x) + abs(round.y);
    const int within = 1073741824 / max(abs(round.x), abs(round.y)) - 3;
    const int rounds = min((repetitions - crossings) / faces - 1, within);
    if (rounds < 1) return;
    const bool cut = (repetitions - crossings) / faces - 1 > within;
    s.ix += rounds * round.x;
    s.iy += rounds * round.y;
    s.face_x = tile_stretch_face(s.start.x, d.x, s.ix, tile.x);
    s.face_y = tile_stretch_face(s.start.y, d.y, s.iy, tile.y);
    crossings = cut ? repetitions - faces : crossings + rounds * faces;
}

// Where a walk along d comes back into the tile after leaving it through a
// face: the next point of the stretch it is on (on_stretch: it came in
// through a face and has not turned since), or of a new one from o.
vec3 wrap_along_stretch(inout TileStretch s, bool on_stretch, vec3 o, vec3 d, vec2 tile) {
    if (!on_stretch) s = tile_stretch(o);
    return tile_stretch_next(s, d, tile);
}

// How far back along d a walk that traces the whole ray starts again after
// coming into the tile through a face at o: by the rounding of geometry lying
// in that face (4 float steps of the tile's size) across it, traced from 0
// (tile_entry_back_off).
float tile_entry_back_off(vec3 o, vec3 d, vec2 tile) {
    const bool x_face = o.x == 0.0 || o.x == tile.x;
    return 4.0 * 1.1920929e-7 * (x_face ? tile.x : tile.y) / abs(x_face ? d.x : d.y);
}

// The segment of such a walk ends where the ray leaves the tile's column,
// through the face it heads for along each axis it moves along (0 when o lies
// past it), and reaches past that face by the rounding of the exit point, so a
// surface lying in the face or its tile copy is met there; 1e30 for a ray that
// moves along neither axis (tile_column_segment_end).
float tile_column_segment_end(vec3 o, vec3 d, vec2 tile) {
    float distance = 1e30;
    int axis = -1;
    if (abs(d.x) > 1e-8) {
        distance = max(((d.x > 0.0 ? tile.x : 0.0) - o.x) / d.x, 0.0);
        axis = 0;
    }
    if (abs(d.y) > 1e-8) {
        const float y = max(((d.y > 0.0 ? tile.y : 0.0) - o.y) / d.y, 0.0);
        if (y < distance) {
            distance = y;
            axis = 1;
        }
    }
    if (axis < 0) return 1e30;
    const float across = max(abs(axis == 0 ? d.x : d.y), 1e-3);
    return distance + (1e-4 + 4.0 * 1.1920929e-7 * (distance + (axis == 0 ? tile.x : tile.y) / across));
}

// Faces the next ray of a turbid walk ignores (TurbidSkip of
// src/physics/turbid_membership.h, without its window). After a boundary crossing, a leaf
// collision or a surface event the walk's ray starts a reach r behind the
// event point, skipping the faces just crossed, so no face near the event is
// hidden. Included before the shader's trace_ray: its candidate loop asks
// skipped_candidate() for each candidate.
//
// One list per walk k = 0 .. 3, eight entries each, in shared arrays of 32.
// A face is an instance's custom index and the built primitive index the ray
// query reports.

const int MAX_SKIPPED_FACES = 8;
const int NO_SKIP = -1;    // a ray of no walk
const int CAST_WALK = 3;   // the enclosing-media cast
int skip_instance[32];
int skip_face[32];
float skip_t[32];
int skip_count[4];
// Per walk, as TurbidSkip of turbid_membership.h: the walk takes the touching
// cells of a voxel lattice as one (whole_lattices), and the last lattice
// event it crossed on the ray from lattice_origin along lattice_direction:
// its trace meets none before lattice_t on that ray, nor those at lattice_t
// it lists (four per walk).
bool whole_lattices[4] = bool[4](false, false, false, false);
// Per walk, the cells whose events a walk of whole lattices still meets (as
// TurbidSkip::whole_kept), eight per walk.
int whole_kept_count[4] = int[4](0, 0, 0, 0);
int whole_kept[32];
float lattice_t[4] = float[4](-1.0, -1.0, -1.0, -1.0);
vec3 lattice_origin[4];
vec3 lattice_direction[4];
int lattice_count[4];
int lattice_instance[16];
int lattice_primitive[16];

// turbid_lattice_skips of turbid_membership.h: whether the lattice event
// (instance, primitive) at t on the ray from origin along d lies behind the
// last one walk crossed on that ray, or is one it crossed there.
bool turbid_lattice_skips(int walk, vec3 origin, vec3 d, int instance, int primitive, float t) {
    if (walk < 0 || lattice_t[walk] < 0.0 || t > lattice_t[walk] || origin != lattice_origin[walk] ||
        d != lattice_direction[walk]) {
        return false;
    }
    if (t < lattice_t[walk]) {
        return true;
    }
    for (int k = 0; k < lattice_count[walk]; ++k) {
        if (lattice_instance[4 * walk + k] == instance && lattice_primitive[4 * walk + k] == primitive) {
            return true;
        }
    }
    return false;
}

// The lattice branch of skip_crossed_face of turbid_membership.h: a lattice
// event crossed at t of the ray from origin along d. The ray goes on from t,
// its origin kept: a lattice's events are ordered along a ray, so they need
// no reach behind the event.
void skip_crossed_lattice_event(int walk, vec3 origin, inout float start, vec3 d, float t, int instance,
                                int primitive) {
    const bool same = t == lattice_t[walk] && origin == lattice_origin[walk] && d == lattice_direction[walk];
    lattice_count[walk] = same && lattice_count[walk] < 4 ? lattice_count[walk] : 0;
    lattice_instance[4 * walk + lattice_count[walk]] = instance;
    lattice_primitive[4 * walk + lattice_count[walk]] = primitive;
    lattice_count[walk] += 1;
    lattice_t[walk] = t;
    lattice_origin[walk] = origin;
    lattice_direction[walk] = d;
    start = t;
}

#ifdef CROSSING_CACHE
// The medium faces a walk's ray passed before its end (its nearest other
// face, or nothing up to its t_max), nearest first. The walk crosses them one
// after the other without tracing again while it goes on straight: the next
// ray it would trace from behind a crossed face is served from here. Slot
// cache_count holds the end, known unless faces past the last kept one were
// dropped before it.
const int CACHED_CROSSINGS = 6;
bool keep_crossings = false;  // set by the shader where the scene's media crowd
int cache_walk = NO_SKIP;  // the walk served, NO_SKIP: none
int cache_count;
int cache_next;
float cache_t[CACHED_CROSSINGS + 1];  // along the ray that filled the cache
int cache_instance[CACHED_CROSSINGS + 1];
int cache_face[CACHED_CROSSINGS + 1];
vec2 cache_uv[CACHED_CROSSINGS + 1];
bool cache_end_known;
bool cache_end_hit;
float cache_dropped_t;   // the nearest face dropped while filling
float cache_shift;       // where the walk's next ray starts, along the filling ray
vec3 cache_origin;       // the next ray's origin and direction, once armed
vec3 cache_direction;
bool cache_armed;
int cache_served_instance;
int cache_served_face;
float cache_served_t;

void drop_crossings(int walk) {
    if (cache_walk == walk) cache_walk = NO_SKIP;
}
#endif

// Distance the next ray starts behind an event: covers the rounding of the
// event point, so a coincident face computed a hair behind is still found.
float turbid_event_reach(vec3 x) {
    return 1e-5 + 1.2e-7 * max(max(abs(x.x), abs(x.y)), abs(x.z));
}

// turbid_crossing_stalls() of turbid_membership.h: a crossing of a medium face
// within reach of the ray's last event (at start) adds to the run in the low 8
// bits of stalled, one farther on ends the run; one behind start by more than
// the reach adds to the count above them, which no headway clears. True when
// the walk is stuck at one point or goes back and forth.
const int MAX_STALLED_CROSSINGS = 128;

bool turbid_crossing_stalls(inout int stalled, float t, float start, vec3 x) {
    const float reach = turbid_event_reach(x);
    const int run = t - start > reach ? 0 : (stalled & 255) + 1;
    const int back = (stalled >> 8) + (t < start - reach ? 1 : 0);
    stalled = (back << 8) | run;
    return run > MAX_STALLED_CROSSINGS || back > MAX_STALLED_CROSSINGS;
}

// turbid_tile_crossing_gets_on() of turbid_membership.h.
void turbid_tile_crossing_gets_on(inout int stalled, float t, float start, vec3 x) {
    if (t - start > turbid_event_reach(x)) stalled = 0;
}

void clear_skip(int walk) {
    skip_count[walk] = 0;
    lattice_t[walk] = -1.0;
#ifdef CROSSING_CACHE
    drop_crossings(walk);
#endif
}

void append_skip(int walk, int instance, int face, float t) {
    if (skip_count[walk] >= MAX_SKIPPED_FACES) {
        for (int k = 1; k < MAX_SKIPPED_FACES; ++k) {
            skip_instance[8 * walk + k - 1] = skip_instance[8 * walk + k];
            skip_face[8 * walk + k - 1] = skip_face[8 * walk + k];
            skip_t[8 * walk + k - 1] = skip_t[8 * walk + k];
        }
        skip_count[walk] = MAX_SKIPPED_FACES - 1;
    }
    const int slot = 8 * walk + skip_count[walk];
    skip_instance[slot] = instance;
    skip_face[slot] = face;
    skip_t[slot] = t;
    skip_count[walk] += 1;
}

// A full list keeps each instance among the entries within r of the crossing
// at r once, skipped whole (face -1) up to r past it; true when instance is
// among them (skip_crossed_face() of turbid_membership.h).
bool merge_skip(int walk, int instance, float r) {
    int kept = 0;
    bool held = false;
    for (int k = 0; k < skip_count[walk]; ++k) {
        const int slot = 8 * walk + k;
        const bool near = abs(skip_t[slot] - r) <= r;
        int j = 0;
        while (near && j < kept &&
               !(skip_instance[8 * walk + j] == skip_instance[slot] && abs(skip_t[8 * walk + j] - r) <= r)) {
            j += 1;
        }
        if (near && j < kept) {
            skip_face[8 * walk + j] = -1;
            skip_t[8 * walk + j] = 2.0 * r;
            continue;
        }
        skip_instance[8 * walk + kept] = skip_instance[slot];
        skip_face[8 * walk + kept] = skip_face[slot];
        skip_t[8 * walk + kept] = skip_t[slot];
        if (near && skip_instance[slot] == instance) {
            skip_face[8 * walk + kept] = -1;
            skip_t[8 * walk + kept] = 2.0 * r;
            held = true;
        }
        kept += 1;
    }
    skip_count[walk] = kept;
    return held;
}

// After crossing face (instance, face) at x, a distance t along the ray from
// origin, met at cosine |d . n|: the ray goes on from r behind x
// (turbid_crossing_reach of turbid_membership.h: farther along a grazing ray,
// but not behind the ray's origin), skipping that face and the faces crossed
// within r before it (a full list merged by merge_skip()).
void skip_crossed_face(int walk, inout vec3 origin, inout float start, vec3 x, vec3 d, float t, int instance,
                       int face, float cosine) {
    if (face == 0x40000000 || face == 0x40000001) {
        skip_crossed_lattice_event(walk, origin, start, d, t, instance, face);
        return;
    }
    const float reach = turbid_event_reach(x);
    const float r = max(reach, min(reach / max(cosine, 1e-3), t));
    const float shift = t - r;
    int kept = 0;
    for (int k = 0; k < skip_count[walk]; ++k) {
        const float moved = skip_t[8 * walk + k] - shift;
        if (moved < -r) continue;
        skip_instance[8 * walk + kept] = skip_instance[8 * walk + k];
        skip_face[8 * walk + kept] = skip_face[8 * walk + k];
        skip_t[8 * walk + kept] = moved;
        kept += 1;
    }
    skip_count[walk] = kept;
    if (kept < MAX_SKIPPED_FACES || !merge_skip(walk, instance, r)) append_skip(walk, instance, face, r);
    origin = x - r * d;
    start = r;
#ifdef CROSSING_CACHE
    // Crossing the face served last: the next face is served too.
    if (cache_walk == walk && instance == cache_served_instance && face == cache_served_face && t == cache_served_t &&
        d == cache_direction) {
        cache_shift += t - r;
        cache_origin = origin;
        cache_armed = true;
    } else {
        drop_crossings(walk);
    }
#endif
}

// Past an event at x where nothing else lies near (a clear exit or
// departure): the ray goes on from a step past x, skipping nothing, its media
// path still measured from x.
void step_past(int walk, inout vec3 origin, inout float start, vec3 x, vec3 d) {
    const float step = 20.0 * turbid_event_reach(x);
    clear_skip(walk);
    origin = x + step * d;
    start = -step;
}

// A new ray along d from the event at x (a leaf collision: instance < 0, or a
// surface event on face (instance, face)), from r behind x.
void restart_turbid_ray(int walk, inout vec3 origin, inout float start, vec3 x, vec3 d, int instance, int face) {
    const float r = turbid_event_reach(x);
    clear_skip(walk);
    if (instance >= 0) append_skip(walk, instance, face, r);
    origin = x - r * d;
    start = r;
}

// restart_turbid_ray(), or step_past() when the surface's departures are
// clear (clear_departure).
void restart_from_surface(int walk, inout vec3 origin, inout float start, vec3 x, vec3 d, int instance, int face,
                          bool clear_departure) {
    if (clear_departure && instance >= 0) {
        step_past(walk, origin, start, x, d);
    } else {
        restart_turbid_ray(walk, origin, start, x, d, instance, face);
    }
}

// Ray flags of a walk's ray: its candidates come back to the shader, to be
// skipped or confirmed, only while the walk skips faces.
uint walk_ray_flags(int walk) {
#ifdef CROSSING_CACHE
    // Medium faces come back too where they are kept for the walk.
    if (keep_crossings) return walk >= 0 ? gl_RayFlagsNoOpaqueEXT : gl_RayFlagsOpaqueEXT;
#endif
    return walk >= 0 && skip_count[walk] > 0 ? gl_RayFlagsNoOpaqueEXT : gl_RayFlagsOpaqueEXT;
}

// Whether the candidate at t of q is a face the walk skips. A straight ray
// meets a face once, so a skipped face is skipped wherever the query places
// it: the distance the device gives to a kilometre-wide triangle can be off by
// more than the window. An instance skipped whole is skipped up to its t.
bool skipped_face(int walk, int instance, int face, float t) {
    if (walk < 0) return false;
    for (int k = 0; k < skip_count[walk]; ++k) {
        const int slot = 8 * walk + k;
        if (skip_instance[slot] == instance && (skip_face[slot] == face || (skip_face[slot] < 0 && t <= skip_t[slot]))) {
            return true;
        }
    }
    return false;
}

bool skipped_candidate(rayQueryEXT q, int walk) {
    if (walk < 0 || skip_count[walk] == 0) {
        return false;
    }
    return skipped_face(walk, candidate_key(q),
                        rayQueryGetIntersectionPrimitiveIndexEXT(q, false), rayQueryGetIntersectionTEXT(q, false));
}

#ifdef CROSSING_CACHE
// A new fill for walk's ray: nothing kept, nothing dropped.
void begin_crossings(int walk) {
    cache_walk = NO_SKIP;
    cache_count = 0;
    cache_dropped_t = 3.4e38;
}

// Keeps the medium face a candidate met at t among the CACHED_CROSSINGS
// nearest; a face met twice (a tile copy's) is kept where it is nearer, as a
// skipped face is skipped wherever the query places it.
void keep_crossing(float t, int instance, int face, vec2 uv) {
    int n = cache_count;
    for (int k = 0; k < n; ++k) {
        if (cache_instance[k] == instance && cache_face[k] == face) {
            if (t >= cache_t[k]) return;
            for (int j = k; j + 1 < n; ++j) {
                cache_t[j] = cache_t[j + 1];
                cache_instance[j] = cache_instance[j + 1];
                cache_face[j] = cache_face[j + 1];
                cache_uv[j] = cache_uv[j + 1];
            }
            n -= 1;
            break;
        }
    }
    if (n == CACHED_CROSSINGS) {
        if (t >= cache_t[n - 1]) {
            cache_dropped_t = min(cache_dropped_t, t);
            cache_count = n;
            return;
        }
        cache_dropped_t = min(cache_dropped_t, cache_t[n - 1]);
        n -= 1;
    }
    int k = n;
    while (k > 0 && cache_t[k - 1] > t) {
        cache_t[k] = cache_t[k - 1];
        cache_instance[k] = cache_instance[k - 1];
        cache_face[k] = cache_face[k - 1];
        cache_uv[k] = cache_uv[k - 1];
        k -= 1;
    }
    cache_t[k] = t;
    cache_instance[k] = instance;
    cache_face[k] = face;
    cache_uv[k] = uv;
    cache_count = n + 1;
}

// After the query of walk's ray from origin along direction: end_t is its
// committed hit's distance (hit) or its t_max. Drops the kept faces past the
// end; when faces remain, the cache serves the walk from the first on (whose
// face the caller returns) and records the end in slot cache_count.
bool finish_crossings(int walk, vec3 direction, bool hit, float end_t, int instance, int face, vec2 uv) {
    while (cache_count > 0 && cache_t[cache_count - 1] > end_t) cache_count -= 1;
    if (cache_count == 0) return false;
    const int n = cache_count;
    cache_t[n] = end_t;
    cache_instance[n] = instance;
    cache_face[n] = face;
    cache_uv[n] = uv;
    cache_end_hit = hit;
    cache_end_known = cache_dropped_t > end_t;
    cache_walk = walk;
    cache_next = 1;
    cache_shift = 0.0;
    cache_direction = direction;
    cache_armed = false;
    cache_served_instance = cache_instance[0];
    cache_served_face = cache_face[0];
    cache_served_t = cache_t[0];
    return true;
}

// What the cache knows of walk's next ray: 1 its nearest face, at t (slot
// k); 0 nothing up to t_max; -1 nothing (trace it).
int cached_crossing(int walk, vec3 origin, vec3 direction, float t_min, float t_max, out float t, out int k) {
    t = t_max;
    k = -1;
    if (walk < 0 || cache_walk != walk) return -1;
    const bool armed = cache_armed && origin == cache_origin && direction == cache_direction;
    cache_armed = false;
    cache_walk = NO_SKIP;
    const bool crossing = cache_next < cache_count;
    if (!armed || !(crossing || cache_end_known)) return -1;
    const float at = cache_t[cache_next] - cache_shift;
    if (!crossing && !cache_end_hit) return t_max <= at ? 0 : -1;
    if (at < t_min) return -1;
    if (at > t_max) return 0;
    t = at;
    k = cache_next;
    if (crossing) {
        cache_walk = walk;
        cache_next += 1;
        cache_served_instance = cache_instance[k];
        cache_served_face = cache_face[k];
        cache_served_t = t;
    }
    return 1;
}
#endif

#ifdef SPARSE_BOX_BINDING
// The height ranges of a scene of a few instances (PackedSceneArrays::sparse_boxes), and after them the heights
// at which the scene holds geometry (HeightBands).
layout(std430, set = 0, binding = SPARSE_BOX_BINDING) readonly buffer SparseBoxes {
    uint sparse_box_count;
    uint height_band_count;
    vec2 sparse_box_heights[];  // low, high of each instance, then of each band
};

// Whether the ray from origin along direction over [t_min, t_max] passes
// every sparse box above or below it (false when there are none), each range
// widened again by 1e-5 of the origin's largest coordinate and the distances
// by 1e-3 of their own: a query of such a ray could report no hit. Told by
// heights alone, as cheap as it must be to pay where lanes run together.
bool passes_sparse_boxes(vec3 origin, vec3 direction, float t_min, float t_max) {
    if (sparse_box_count == 0u) return false;
    const vec3 a = abs(origin);
    const float reach = 1e-5 * max(max(a.x, a.y), a.z);
    const float z_first = origin.z + (t_min - 1e-3 * (1.0 + abs(t_min))) * direction.z;
    const float z_last = origin.z + (t_max + 1e-3 * (1.0 + abs(t_max))) * direction.z;
    const float low = min(z_first, z_last) - reach;
    const float high = max(z_first, z_last) + reach;
    for (uint b = 0u; b < sparse_box_count; ++b) {
        const vec2 heights = sparse_box_heights[b];
        if (!(heights.y < low || heights.x > high)) return false;
    }
    return true;
}
#else
bool passes_sparse_boxes(vec3 origin, vec3 direction, float t_min, float t_max) { return false; }
#endif

// The nearest face of walk's ray from origin along direction between t_min
// and t_max, in instance mask `mask`: false when there is none, else its
// distance t, instance, built face index and barycentrics. The ray skips the
// walk's faces; with CROSSING_CACHE it keeps the medium faces it passes
// (instances flagged 4 in their outward record) or is served from them. It
// keeps no face of an instance with clear exits where the walk uses them
// (clear_exits): the walk steps past such an exit, and tracing on past it
// would cost more than it saves.
bool walk_query(int walk, uint mask, vec3 origin, vec3 direction, float t_min, float t_max, bool clear_exits,
                out float t, out int instance, out int face, out vec2 uv) {
    t = t_max;
    instance = -1;
    face = -1;
    uv = vec2(0.0);
#ifdef CROSSING_CACHE
    int slot;
    const int known = cached_crossing(walk, origin, direction, t_min, t_max, t, slot);
    if (known == 0) return false;
    if (known > 0) {
        instance = cache_instance[slot];
        face = cache_face[slot];
        uv = cache_uv[slot];
        return true;
    }
    const bool keeping = walk >= 0 && keep_crossings;
    if (keeping) begin_crossings(walk);
#endif
    // No face kept: the walk's cache stays empty.
    if (passes_sparse_boxes(origin, direction, t_min, t_max)) return false;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, walk_ray_flags(walk), mask, origin, t_min, direction, t_max);
    while (rayQueryProceedEXT(q)) {
#ifdef CROSSING_CACHE
        if (keeping) {
            const int candidate = candidate_key(q);
            const int candidate_face = rayQueryGetIntersectionPrimitiveIndexEXT(q, false);
            if (skipped_face(walk, candidate, candidate_face, rayQueryGetIntersectionTEXT(q, false))) continue;
            const int flags = (instances[key_instance(candidate)].outward + 1) >> 2;
            if ((flags & 4) != 0 && !(clear_exits && (flags & 1) != 0)) {
                keep_crossing(rayQueryGetIntersectionTEXT(q, false), candidate, candidate_face,
                              rayQueryGetIntersectionBarycentricsEXT(q, false));
                continue;
            }
            rayQueryConfirmIntersectionEXT(q);
            continue;
        }
#endif
        if (!skipped_candidate(q, walk)) rayQueryConfirmIntersectionEXT(q);
    }
    const bool hit = rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT;
    if (hit) {
        t = rayQueryGetIntersectionTEXT(q, true);
        instance = hit_key(q);
        face = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
        uv = rayQueryGetIntersectionBarycentricsEXT(q, true);
    }
#ifdef CROSSING_CACHE
    if (keeping && finish_crossings(walk, direction, hit, t, instance, face, uv)) {
        t = cache_t[0];
        instance = cache_instance[0];
        face = cache_face[0];
        uv = cache_uv[0];
        return true;
    }
#endif
    return hit;
}

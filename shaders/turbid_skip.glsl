// Faces the next ray of a turbid walk ignores (TurbidSkip of
// src/physics/turbid_membership.h, without its window). After a boundary crossing, a leaf
// collision or a surface event the walk's ray starts a reach r behind the
// event point, skipping the faces just crossed, so no face near the event is
// hidden. Included before the shader's trace_ray: its candidate loop asks
// skipped_candidate() for each candidate.
//
// One list per walk k = 0 .. 7, eight entries each, in shared arrays of 64
// (as the member sets of turbid_media.glsl). A face is an instance's custom
// index and the built primitive index the ray query reports.

const int MAX_SKIPPED_FACES = 8;
const int NO_SKIP = -1;    // a ray of no walk
const int CAST_WALK = 7;   // the enclosing-media cast
int skip_instance[64];
int skip_face[64];
float skip_t[64];
int skip_count[64];

// Distance the next ray starts behind an event: covers the rounding of the
// event point, so a coincident face computed a hair behind is still found.
float turbid_event_reach(vec3 x) {
    return 1e-5 + 1e-6 * max(max(abs(x.x), abs(x.y)), abs(x.z));
}

void clear_skip(int walk) {
    skip_count[walk] = 0;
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

// After crossing face (instance, face) at x, a distance t along the ray from
// origin: the ray goes on from r behind x, skipping that face and the faces
// crossed within r before it.
void skip_crossed_face(int walk, inout vec3 origin, inout float start, vec3 x, vec3 d, float t, int instance,
                       int face) {
    const float r = turbid_event_reach(x);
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
    append_skip(walk, instance, face, r);
    origin = x - r * d;
    start = r;
}

// Past an event at x where nothing else lies near (a clear exit or
// departure): the ray goes on from a step past x, skipping nothing, its media
// path still measured from x.
void step_past(int walk, inout vec3 origin, inout float start, vec3 x, vec3 d) {
    const float step = 20.0 * turbid_event_reach(x);
    skip_count[walk] = 0;
    origin = x + step * d;
    start = -step;
}

// A new ray along d from the event at x (a leaf collision: instance < 0, or a
// surface event on face (instance, face)), from r behind x.
void restart_turbid_ray(int walk, inout vec3 origin, inout float start, vec3 x, vec3 d, int instance, int face) {
    const float r = turbid_event_reach(x);
    skip_count[walk] = 0;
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
    return walk >= 0 && skip_count[walk] > 0 ? gl_RayFlagsNoOpaqueEXT : gl_RayFlagsOpaqueEXT;
}

// Whether the candidate of q is a face the walk skips. A straight ray meets a
// face once, so a skipped face is skipped wherever the query places it: the
// distance the device gives to a kilometre-wide triangle can be off by more
// than the window.
bool skipped_candidate(rayQueryEXT q, int walk) {
    if (walk < 0 || skip_count[walk] == 0) {
        return false;
    }
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(q, false);
    const int face = rayQueryGetIntersectionPrimitiveIndexEXT(q, false);
    for (int k = 0; k < skip_count[walk]; ++k) {
        if (skip_instance[8 * walk + k] == instance && skip_face[8 * walk + k] == face) return true;
    }
    return false;
}

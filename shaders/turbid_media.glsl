// Optical turbid media shared by the ray-query shaders: the medium records,
// extinction and the hot-spot transmittance (src/physics/optical_turbid_medium.h),
// sets of (medium, instance) pairs (turbid_membership.h) and the cast that
// finds the media enclosing a point (collect_enclosing_turbid_media of
// src/physics/turbid_path_steps.h).
//
// The includer defines MEDIA_BINDING and MEDIUM_MAP_BINDING, MEDIUM_COUNT,
// MEDIUM_MAP_LENGTH and TURBID_TILE_X, TURBID_TILE_Y (the tile of a periodic
// scene, 0 without one) as expressions, a buffer instances[] whose records
// hold the int outward and the vec4 slabs[4], and a struct Hit with the fields hit, t, position,
// material_id, instance_id, face and back_face; turbid_skip.glsl comes first. An includer
// that defines TURBID_COLLISION_DRAW provides rng_uniform() (draw_turbid_collision).
#extension GL_EXT_control_flow_attributes : require

struct MediumRecord {
    float leaf_area_density;
    float leaf_length;
    int leaf_angle_type;
    int orientation;
    int material_id;
    float projection_g[91];
};
layout(std430, set = 0, binding = MEDIA_BINDING) readonly buffer Media { MediumRecord media[]; };
layout(std430, set = 0, binding = MEDIUM_MAP_BINDING) readonly buffer MediumMap { int medium_map[]; };

const int MAX_MEMBERS = 8;
const int MAX_ENCLOSING_CASTS = 128;
const float NO_HIT_DISTANCE = 1e16;

// ---- optical_turbid_medium.h -----------------------------------------------
// Where a direction whose vertical component is mu falls in the projection
// tables: the whole degrees i of its zenith angle and the fraction past them.
void turbid_projection_angle(float mu, out int i, out float frac) {
    const float angle = 57.29578 * acos(min(abs(mu), 1.0));
    i = int(min(trunc(angle), 90.0));
    frac = angle - float(i);
}

// The extinction of record id of the buffer (a medium, or the majorant behind
// them) along a direction at angle (i, frac).
float turbid_record_extinction(int id, int i, float frac) {
    const float g = (1.0 - frac) * media[id].projection_g[i] + frac * media[id].projection_g[i < 90 ? i + 1 : i];
    return media[id].leaf_area_density * g;
}

float optical_turbid_extinction(int id, float mu) {
    if (id < 0 || id >= MEDIUM_COUNT) return 0.0;
    int i;
    float frac;
    turbid_projection_angle(mu, i, frac);
    return turbid_record_extinction(id, i, frac);
}

float expm1_of(float x) {
    return abs(x) < 1e-4 ? x + 0.5 * x * x : exp(x) - 1.0;
}

float conditional_hotspot_transmittance(int id, float tau, float source_length, float observation_length,
                                        vec3 source_direction, vec3 observation_direction, float shared_offset) {
    const float leaf_length = media[id].leaf_length;
    if (!(observation_length > 0.0 && source_length > 0.0 && leaf_length > 0.0)) {
        return exp(min(-tau, 0.0));
    }
    const float d = length(source_direction - observation_direction);
    const float sigma_s = optical_turbid_extinction(id, source_direction.z);
    if (d <= 1e-6) {
        return exp(-sigma_s * max(source_length - observation_length, 0.0));
    }
    const float r = d / leaf_length;
    const float shared_length = min(source_length, observation_length);
    const float correlation = exp(-r * shared_offset) * (-expm1_of(-r * shared_length) / r);
    const float sigma_o = optical_turbid_extinction(id, observation_direction.z);
    const float shared_depth = min(correlation * sqrt(max(sigma_s * sigma_o, 0.0)),
                                   min(sigma_s * source_length, observation_length * sigma_o));
    return exp(min(shared_depth - tau, 0.0));
}

// ---- turbid_membership.h ---------------------------------------------------
// Sets of (medium, instance) pairs, eight slots each, in shared arrays of 64
// entries (arrays of 64 or more stay in memory; smaller ones are split into
// registers, which makes lavapipe's compile many times slower): set k uses
// slots 8k to 8k + 7.
int member_medium[64];
int member_instance[64];
float member_value[64];
int member_count[64];

int medium_of_material(int material_id) {
    if (material_id < 0 || material_id >= MEDIUM_MAP_LENGTH) return -1;
    const int medium = medium_map[material_id];
    return medium >= 0 ? medium : -1;
}

int member_slot(int set, int medium, int instance) {
    for (int k = 0; k < member_count[set]; ++k) {
        if (member_medium[8 * set + k] == medium && member_instance[8 * set + k] == instance) return k;
    }
    return -1;
}

bool add_member(int set, int medium, int instance) {
    const int count = member_count[set];
    if (count >= MAX_MEMBERS) return false;
    member_medium[8 * set + count] = medium;
    member_instance[8 * set + count] = instance;
    member_value[8 * set + count] = 0.0;
    member_count[set] = count + 1;
    return true;
}

// True when a ray crossing a boundary face leaves the medium: its direction
// points along the face's outward normal.
bool turbid_crossing_leaves(bool back_face, int outward) {
    return outward < 0 ? !back_face : back_face;
}

// An instance's outward record: the side of its mesh (-1, 0 or +1) plus 4
// times its clear flags (turbid_outward_flags of turbid_membership.h).
const int CLEAR_EXIT = 1;       // a ray leaving the instance meets nothing near its exit
const int CLEAR_DEPARTURE = 2;  // a ray leaving a point of its surface meets nothing near

int turbid_outward_flags(int instance) {
    const int own = key_instance(instance);
    if (own < 0 || own >= int(instances.length())) return 0;
    return (instances[own].outward + 1) >> 2;
}

// The outward side of an instance's boundary: +1 when its winding normals
// point out of the medium (fixed per mesh from its signed volume), else the
// medium's declared orientation, else +1.
int turbid_outward(int medium, int instance) {
    const int own = key_instance(instance);
    const int side = own >= 0 && own < int(instances.length()) ? instances[own].outward - 4 * turbid_outward_flags(own)
                                                               : 0;
    if (side != 0) return side;
    if (medium >= 0 && medium < MEDIUM_COUNT && media[medium].orientation < 0) return -1;
    return 1;
}

// ---- the slabs of an instance's box (TurbidMediaTable) ------------------------
// A lattice cell has no record: the walks tell its faces by the lattice.
bool slabs_known(int instance) {
    const int own = key_instance(instance);
    return own >= 0 && own < int(instances.length()) && instances[own].slabs[3].w > 0.0 && instances[own].lattice < 0;
}

// An instance's box, its record read once per look: the unit normals of its
// three slabs, their mid-plane offsets and half thicknesses. The record's
// sixteen floats, three of (normal, offset, half thickness) and the known
// flag, come in four rows.
struct Box {
    vec3 n0;
    vec3 n1;
    vec3 n2;
    vec3 mid;
    vec3 half_width;
};

Box box_of(int instance) {
    const int own = key_instance(instance);
    // One read in a kept loop: lavapipe compiles each read of a buffer once per lane and value.
    float f[16];
    [[dont_unroll]] for (int k = 0; k < 16; ++k) f[k] = instances[own].slabs[k >> 2][k & 3];
    const vec4 r0 = vec4(f[0], f[1], f[2], f[3]);
    const vec4 r1 = vec4(f[4], f[5], f[6], f[7]);
    const vec4 r2 = vec4(f[8], f[9], f[10], f[11]);
    const vec4 r3 = vec4(f[12], f[13], f[14], f[15]);
    Box b;
    b.n0 = r0.xyz;
    b.n1 = r1.yzw;
    b.n2 = vec3(r2.zw, r3.x);
    b.mid = vec3(r0.w, r2.x, r3.y);
    b.half_width = vec3(r1.x, r2.y, r3.z);
    return b;
}

// turbid_slab_offsets: where p lies across the three slabs, from their mid-planes.
vec3 box_offsets(Box b, vec3 p) {
    return vec3(dot(b.n0, p) - b.mid.x, dot(b.n1, p) - b.mid.y, dot(b.n2, p) - b.mid.z);
}

// turbid_slab_rates: how fast a ray along d moves across the three slabs.
vec3 box_rates(Box b, vec3 d) {
    return vec3(dot(b.n0, d), dot(b.n1, d), dot(b.n2, d));
}

// Whether the point at offsets o lies in the box, or within slack of it.
bool box_holds(Box b, vec3 o, float slack) {
    for (int a = 0; a < 3; ++a) {
        if (abs(o[a]) > b.half_width[a] + slack) return false;
    }
    return true;
}

float largest_coordinate(vec3 p) {
    return max(max(abs(p.x), abs(p.y)), abs(p.z));
}

// turbid_box_slack_at of turbid_membership.h: the rounding of coordinates up
// to m and a small share of the box's size, at most half its thinnest half
// thickness.
float box_slack_at(Box b, float m) {
    const float h = min(b.half_width.x, min(b.half_width.y, b.half_width.z));
    return min(1e-4 * h + 2.4e-7 * m + 1e-7, 0.5 * h);
}

// turbid_box_one_copy of turbid_membership.h: whether at most one tile copy
// of the box holds any point its tests at a point with coordinates up to m
// hold (faces square to each other, the box grown half as large again
// narrower than the tile past rounding).
bool box_one_copy_at(Box b, float m) {
    if (!(TURBID_TILE_X > 0.0 && TURBID_TILE_Y > 0.0)) return true;
    if (!(abs(dot(b.n0, b.n1)) <= 0.01 && abs(dot(b.n0, b.n2)) <= 0.01 && abs(dot(b.n1, b.n2)) <= 0.01)) return false;
    const float reach = 4.0 * (b.half_width.x + b.half_width.y + b.half_width.z) +
                        1e-5 * (m + TURBID_TILE_X + TURBID_TILE_Y);
    return reach < TURBID_TILE_X && reach < TURBID_TILE_Y;
}

// How far the ray from the point at offsets o, moving at rates v, runs in the
// box; a point within slack outside a face counts as on it.
float box_span(Box b, vec3 o, vec3 v, float slack) {
    float enter = 0.0;
    float leave = 3.0e38;
    for (int a = 0; a < 3; ++a) {
        const float h = b.half_width[a];
        float q = o[a];
        if (q > h && q <= h + slack) {
            q = h;
        } else if (q < -h && q >= -h - slack) {
            q = -h;
        }
        if (v[a] == 0.0) {
            if (abs(q) > h) return 0.0;
            continue;
        }
        const float t0 = (-h - q) / v[a];
        const float t1 = (h - q) / v[a];
        enter = max(enter, min(t0, t1));
        leave = min(leave, max(t0, t1));
    }
    return leave > enter ? leave - enter : 0.0;
}

// Whether that ray runs along a face plane of the box over span.
bool box_along_face(Box b, vec3 o, vec3 v, float span, float slack) {
    for (int a = 0; a < 3; ++a) {
        if (abs(o[a]) >= b.half_width[a] - slack && abs(v[a]) * span <= slack) return true;
    }
    return false;
}

// How many axes of the box have a face within slack of the point at offsets o.
int box_faces_at(Box b, vec3 o, float slack) {
    int faces = 0;
    for (int a = 0; a < 3; ++a) {
        if (abs(o[a]) >= b.half_width[a] - slack) faces += 1;
    }
    return faces;
}

// The shifts to the instance (the first) and its tile copies: k below slab_shifts().
int slab_shifts() {
    return TURBID_TILE_X > 0.0 && TURBID_TILE_Y > 0.0 ? 9 : 1;
}

vec3 slab_shift(int k) {
    const float tx = TURBID_TILE_X;
    const float ty = TURBID_TILE_Y;
    const int i = k % 3;
    const int j = k / 3;
    return vec3(i == 0 ? 0.0 : (i == 1 ? tx : -tx), j == 0 ? 0.0 : (j == 1 ? ty : -ty), 0.0);
}

// shifts_of of TurbidMediaTable: the shifts k in [x, y) at which the volume
// instance names lies: the tile copy's alone for a copy held apart
// (copy_key), the instance's own alone for one whose copies are held apart
// (apart), else the instance's and all its copies'.
ivec2 shifts_of(int instance, bool apart) {
    const int first = key_shift(instance);
    return ivec2(first, first > 0 || apart ? first + 1 : slab_shifts());
}

// Those of a box, whose record marks copies held apart (turbid_slabs_hold_copies_apart), and of a cell of lattice l.
ivec2 box_shifts(int instance) {
    return shifts_of(instance, instances[key_instance(instance)].slabs[3].w > 1.5);
}

ivec2 lattice_shifts(int instance, int l) {
    return shifts_of(instance, (lattices[l].flags & LATTICE_OWN_COPIES) != 0);
}

// Whether p may lie in instance or a tile copy of it: false only outside its box.
bool turbid_may_hold(int instance, vec3 p) {
    if (!slabs_known(instance)) return true;
    const Box b = box_of(instance);
    const float slack = box_slack_at(b, largest_coordinate(p));
    const ivec2 shifted = box_shifts(instance);
    for (int k = shifted.x; k < shifted.y; ++k) {
        if (box_holds(b, box_offsets(b, p - slab_shift(k)), slack)) return true;
    }
    return false;
}

// run_in_box of TurbidMediaTable: the longest run of the ray from p along d in
// instance's box or a tile copy (0: none past slack, -1: no box).
float turbid_run_in_box(int instance, vec3 p, vec3 d) {
    if (!slabs_known(instance)) return -1.0;
    const Box b = box_of(instance);
    const float m = largest_coordinate(p);
    const float slack = box_slack_at(b, m);
    const vec3 v = box_rates(b, d);
    float run = 0.0;
    const ivec2 shifted = box_shifts(instance);
    for (int k = shifted.x; k < shifted.y; ++k) {
        const vec3 o = box_offsets(b, p - slab_shift(k));
        if (box_holds(b, o, slack)) {
            run = max(run, box_span(b, o, v, slack));
            if (box_one_copy_at(b, m)) break;
        }
    }
    return run > slack ? run : 0.0;
}

// Where the ray from origin along d, at start on it, leaves the box of
// instance at the latest (start when that point lies outside it), if that
// comes before limit by more than rounding; else 3e38.
float turbid_box_exit_before(int instance, vec3 origin, vec3 d, float start, float limit) {
    if (!slabs_known(instance)) return 3.0e38;
    const Box b = box_of(instance);
    const vec3 x = origin + start * d;
    const float m = largest_coordinate(x);
    const float slack = box_slack_at(b, m);
    const vec3 v = box_rates(b, d);
    float exit_t = start;
    const ivec2 shifted = box_shifts(instance);
    for (int k = shifted.x; k < shifted.y; ++k) {
        const vec3 o = box_offsets(b, x - slab_shift(k));
        if (box_holds(b, o, slack)) {
            exit_t = max(exit_t, start + box_span(b, o, v, slack));
            if (exit_t >= limit - box_slack_at(b, largest_coordinate(origin + exit_t * d))) return 3.0e38;
            if (box_one_copy_at(b, m)) break;
        }
    }
    return exit_t;
}

// Removes the set's held pair k, keeping the others in order.
void drop_member(int set, int k) {
    for (int j = k + 1; j < member_count[set]; ++j) {
        member_medium[8 * set + j - 1] = member_medium[8 * set + j];
        member_instance[8 * set + j - 1] = member_instance[8 * set + j];
        member_value[8 * set + j - 1] = member_value[8 * set + j];
    }
    member_count[set] -= 1;
}

// Enters or leaves the pair: entering a held pair or leaving one not held
// changes nothing. With instance_count >= 0, a held pair of the medium whose
// instance lies outside [0, instance_count) (a point placed in a medium
// without its instance) is the one the first exit through a boundary of that
// medium removes. False, leaving the set unchanged, when a ninth pair would
// be added; the walk then passes the medium as air.
bool cross_member(int set, int medium, int instance, bool leaves, int instance_count) {
    int slot = member_slot(set, medium, instance);
    if (!leaves) return slot >= 0 || add_member(set, medium, instance);
    for (int k = 0; slot < 0 && instance_count >= 0 && k < member_count[set]; ++k) {
        const int held = member_instance[8 * set + k];
        if (member_medium[8 * set + k] == medium && (held < 0 || held >= instance_count)) slot = k;
    }
    if (slot < 0) return true;
    drop_member(set, slot);
    return true;
}

// runs_in_box of TurbidMediaTable: whether the ray from p along d runs in
// instance's box or a tile copy past slack (true without a box).
bool turbid_runs_in_box(int instance, vec3 p, vec3 d) {
    if (!slabs_known(instance)) return true;
    const Box b = box_of(instance);
    const float m = largest_coordinate(p);
    const float slack = box_slack_at(b, m);
    const ivec2 shifted = box_shifts(instance);
    for (int k = shifted.x; k < shifted.y; ++k) {
        const vec3 o = box_offsets(b, p - slab_shift(k));
        if (box_holds(b, o, slack)) {
            if (box_span(b, o, box_rates(b, d), slack) > slack) return true;
            if (box_one_copy_at(b, m)) return false;
        }
    }
    return false;
}

// leave_boxes_behind of TurbidMediaTable: ends the membership of every held
// instance whose box the ray from p along d no longer runs in.
void leave_boxes_behind(int set, vec3 p, vec3 d) {
    int k = 0;
    while (k < member_count[set]) {
        if (!turbid_runs_in_box(member_instance[8 * set + k], p, d)) {
            drop_member(set, k);
        } else {
            k += 1;
        }
    }
}

// contact of TurbidMediaTable: what a crossing at p along d meets of
// instance's box and its tile copies, looked at once. contact_run: how far the
// ray runs in the box or a copy, the longest (0 where none holds p past slack,
// -1 without a box); contact_along: whether that run lies along a face plane;
// contact_edge: whether p lies on an edge or corner of a copy holding it.
float contact_run;
bool contact_along;
bool contact_edge;

void turbid_contact(int instance, vec3 p, vec3 d) {
    contact_run = -1.0;
    contact_along = false;
    contact_edge = true;
    if (!slabs_known(instance)) return;
    const Box b = box_of(instance);
    const float m = largest_coordinate(p);
    const float slack = box_slack_at(b, m);
    const vec3 v = box_rates(b, d);
    float run = 0.0;
    contact_edge = false;
    const ivec2 shifted = box_shifts(instance);
    for (int k = shifted.x; k < shifted.y; ++k) {
        const vec3 o = box_offsets(b, p - slab_shift(k));
        if (box_holds(b, o, slack)) {
            const float span = box_span(b, o, v, slack);
            if (span > run) {
                run = span;
                contact_along = box_along_face(b, o, v, span, slack);
            }
            contact_edge = contact_edge || box_faces_at(b, o, slack) >= 2;
            if (box_one_copy_at(b, m)) break;
        }
    }
    contact_run = run > slack ? run : 0.0;
}

// Whether a crossing at h along d into medium enters nothing (enters_nothing
// of TurbidMediaTable), given the contact of the crossed box there: it enters
// the instance only at an edge or corner of its box, where the intersector may
// count one face and not the next, or it runs along a face of the box where
// another instance of the medium held in set goes on.
bool turbid_enters_nothing(int set, int medium, Hit h, vec3 d) {
    if (contact_run == 0.0) return true;
    if (contact_run < 0.0 || !contact_along) return false;
    for (int k = 0; k < member_count[set]; ++k) {
        const int other = member_instance[8 * set + k];
        if (member_medium[8 * set + k] == medium && other != h.instance_id &&
            turbid_run_in_box(other, h.position, d) > 0.0) {
            return true;
        }
    }
    return false;
}

// cross_member() at a boundary hit h of medium crossed along d (leaves: as an
// exit), except where an entry enters nothing (turbid_enters_nothing); then,
// at an edge or corner of the crossed box, the membership of the boxes the ray
// has left ends (leave_passed_boxes). One look at the crossed box serves both:
// its contact_edge is at_box_edge there.
bool cross_face(int set, int medium, Hit h, vec3 d, int instance_count, bool leaves) {
    turbid_contact(h.instance_id, h.position, d);
    const bool crossed = leaves ? cross_member(set, medium, h.instance_id, true, instance_count)
                                : turbid_enters_nothing(set, medium, h, d) ||
                                      cross_member(set, medium, h.instance_id, false, instance_count);
    if (member_count[set] > 0 && contact_edge) leave_boxes_behind(set, h.position, d);
    return crossed;
}

// cross_lattice of TurbidMediaTable: crosses a lattice event into the cell
// entered: no cell of its lattice is held past it but the one entered, an
// instance of medium. Returns whether the ray leaves the medium there.
bool turbid_cross_lattice(int set, Hit h, int medium, int instance_count) {
    const int lattice = turbid_lattice_of(h.instance_id);
    const int shift = key_shift(h.instance_id);
    for (int k = 0; lattice >= 0 && k < member_count[set];) {
        const int held = member_instance[8 * set + k];
        if (turbid_lattice_of(held) == lattice && key_shift(held) == shift) {
            drop_member(set, k);
        } else {
            ++k;
        }
    }
    if (h.global_primitive_id >= 0) {
        cross_member(set, medium, h.global_primitive_id, true, instance_count);
    }
    if (h.face == LATTICE_EXIT) {
        return true;
    }
    cross_member(set, medium, h.instance_id, false, instance_count);
    return false;
}

// ---- lattices whose cells hold several media (TurbidMediaTable) --------------
// The host stores the majorant (optical_turbid_majorant: no medium's
// extinction exceeds it) behind the media; a buffer without it holds one
// medium per lattice event.
bool turbid_has_majorant() {
    return MEDIUM_COUNT > 0 && int(media.length()) > MEDIUM_COUNT;
}

// Whether instance is a cell of a lattice whose cells hold several media: a
// walk across whole lattices holds the cell it entered the lattice by, while
// the cells it runs in past it may hold other media.
bool turbid_varied(int instance) {
    const int lattice = turbid_lattice_of(instance);
    return lattice >= 0 && turbid_has_majorant() && lattices[lattice].material_id < 0;
}

bool turbid_any_varied(int set) {
    for (int k = 0; k < member_count[set]; ++k) {
        if (turbid_varied(member_instance[8 * set + k])) return true;
    }
    return false;
}

// The lattice coordinates r of the ray from origin along d in instance's
// lattice, or in the tile copy of it, whose full cell it runs in at t, with
// that cell's slot; false where it runs in none. Not exact: at a face crossed
// at t either cell (for a point drawn at random).
bool turbid_cell_ray(int instance, vec3 origin, vec3 d, float t, out TurbidLatticeRay r, out int slot, bool exact) {
    const int l = turbid_lattice_of(instance);
    slot = -1;
    if (l < 0) return false;
    const ivec2 shifted = lattice_shifts(instance, l);
    for (int k = shifted.x; k < shifted.y; ++k) {
        r = turbid_lattice_ray_shifted(l, origin, d, slab_shift(k));
        slot = exact ? turbid_lattice_slot_at(l, r, double(t)) : turbid_lattice_slot_near(l, r, double(t));
        if (slot >= 0 && lattice_cells[lattices[l].first_cell + slot] >= 0) return true;
    }
    return false;
}

// The medium and cell (instance) of instance's lattice that the ray from
// origin along d runs in at t; false (both kept) where it runs in none.
bool turbid_cell_medium_at(int instance, vec3 origin, vec3 d, float t, inout int medium, inout int cell,
                           bool exact) {
    TurbidLatticeRay r;
    int slot;
    if (!turbid_cell_ray(instance, origin, d, t, r, slot, exact)) return false;
    const int l = turbid_lattice_of(instance);
    cell = copy_key(lattice_cells[lattices[l].first_cell + slot], key_shift(instance));
    medium = medium_of_material(turbid_lattice_material(l, slot));
    return medium >= 0;
}

// The extinction of medium id along a direction at angle (i, frac), 0 for none.
float turbid_medium_extinction(int id, int i, float frac) {
    return id >= 0 && id < MEDIUM_COUNT ? turbid_record_extinction(id, i, frac) : 0.0;
}

// The record of the lattice last read whole (turbid_kept_lattice): the walks of one invocation mostly cross one.
int kept_lattice = -1;
TurbidLattice kept_record;

TurbidLattice turbid_kept_lattice(int l) {
    if (l != kept_lattice) {
        kept_lattice = l;
        kept_record = turbid_lattice_record(l);
    }
    return kept_record;
}

// The sum of the extinctions along the sun from the bottom of the column whose
// sums begin at table word at (size_z + 1 of them, lattice_sun_table) up to v
// cells above the bottom of its cell z0, with the cell k that height lies in
// and that cell's extinction.
float turbid_column_sum(int at, int size_z, int z0, float v, out int k, out float sigma) {
    const float whole = floor(v);
    float part = v - whole;
    k = z0 + int(whole);
    if (k < 0) {
        k = 0;
        part = 0.0;
    } else if (k >= size_z) {
        k = size_z - 1;
        part = 1.0;
    }
    const float below = intBitsToFloat(lattice_cells[at + k]);
    sigma = intBitsToFloat(lattice_cells[at + k + 1]) - below;
    return below + part * sigma;
}

// The optical depth along d of the cells of instance's lattice that the ray
// from origin runs in over [a, b], each full cell's run times the extinction
// of its own medium (turbid_lattice_depth of turbid_lattice.h). A ray along a
// face plane runs in one cell (turbid_lattice_ray). along_sun: d is the sun's
// direction, whose extinctions a lattice's table may hold as column sums.
float turbid_lattice_depth(int instance, vec3 origin, vec3 d, float a, float b, bool along_sun) {
    const int l = turbid_lattice_of(instance);
    if (!(b > a) || l < 0) return 0.0;
    const TurbidLattice record = turbid_kept_lattice(l);
    // The lattice, or its tile copy, whose outer box holds the middle of the stretch.
    const double middle = 0.5LF * (double(a) + double(b));
    TurbidLatticeRay r;
    bool held = false;
    const ivec2 shifted = lattice_shifts(instance, l);
    for (int k = shifted.x; k < shifted.y && !held; ++k) {
        r = turbid_lattice_ray_shifted(record, origin, d, slab_shift(k));
        held = true;
        for (int axis = 0; axis < 3; ++axis) {
            const double u = r.u0[axis] + middle * r.du[axis];
            held = held && u >= 0.0LF && u <= double(record.cells[axis]);
        }
    }
    if (!held) return 0.0;
    double enter = 0.0;
    double leave = 0.0;
    if (!turbid_lattice_span(record, r, enter, leave)) return 0.0;
    const double lo = double(a) > enter ? double(a) : enter;
    const double hi = double(b) < leave ? double(b) : leave;
    if (!(hi > lo)) return 0.0;
    // The cell the ray runs in at lo and how far past lo it crosses each axis's next plane, in float: a point
    // rounded onto the wrong side of a plane steps across it after no length.
    const dvec3 u_lo = dvec3(r.u0[0], r.u0[1], r.u0[2]) + lo * dvec3(r.du[0], r.du[1], r.du[2]);
    const vec3 du = vec3(float(r.du[0]), float(r.du[1]), float(r.du[2]));
    ivec3 cell = ivec3(floor(u_lo));
    const vec3 past = vec3(u_lo - dvec3(cell));
    const ivec3 move = ivec3(sign(du));
    // From the lattice's record: its cells per axis, its material (-1: each cell's follows the instances) and
    // where its part of the table begins (turbid_lattice_slot, turbid_lattice_material).
    const ivec3 size = ivec3(record.cells[0], record.cells[1], record.cells[2]);
    const int one_material = record.material_id;
    const int first = record.first_cell;
    const int materials = first + size.x * size.y * size.z;
    const bool full = (record.flags & LATTICE_FULL) != 0;
    const bool sun_table = along_sun && (record.flags & LATTICE_SUN_TABLE) != 0;
    const int extinctions = materials + size.x * size.y * size.z;
    int angle_i = 0;
    float angle_frac = 0.0;
    if (!sun_table) turbid_projection_angle(d.z, angle_i, angle_frac);
    // One axis a step (a step across an edge or corner crosses a cell of no length); each plane a cell's width in
    // t past the last, in float from lo on: a sum of lengths. Within the lattice an axis crosses at most its cells'
    // count and one planes, and the walk ends after the last.
    vec3 widths;
    vec3 planes;
    for (int axis = 0; axis < 3; ++axis) {
        widths[axis] = du[axis] != 0.0 ? 1.0 / abs(du[axis]) : 0.0;
        planes[axis] = du[axis] > 0.0 ? (1.0 - past[axis]) * widths[axis]
                                      : (du[axis] < 0.0 ? past[axis] * widths[axis] : 3.0e38);
    }
    const float far = float(hi - lo);
    float from = 0.0;
    float depth = 0.0;
    if (sun_table) {
        // Column by column: a column's depth is the difference of its sums at the heights the ray enters and leaves
        // it by, or within one cell that cell's extinction times the run.
        const int column = size.z + 1;
        const float width_z = du.z != 0.0 ? 1.0 / abs(du.z) : 0.0;
        int at_column = extinctions + column * (cell.x + size.x * cell.y);
        for (int steps = size.x + size.y + 3; steps > 0; --steps) {
            const float next = min(planes.x, planes.y);
            const float end = min(next, far);
            if (end > from && cell.x >= 0 && cell.y >= 0 && cell.x < size.x && cell.y < size.y) {
                int k0;
                int k1;
                float sigma;
                const float below = turbid_column_sum(at_column, size.z, cell.z, past.z + from * du.z, k0, sigma);
                const float above = turbid_column_sum(at_column, size.z, cell.z, past.z + end * du.z, k1, sigma);
                depth += k0 == k1 ? sigma * (end - from) : abs(above - below) * width_z;
            }
            if (!(next < far)) break;
            from = max(next, from);
            if (planes.y < planes.x) {
                cell.y += move.y;
                at_column += column * size.x * move.y;
                planes.y += widths.y;
            } else {
                cell.x += move.x;
                at_column += column * move.x;
                planes.x += widths.x;
            }
        }
        return depth;
    }
    const int sy = move.y * size.x;
    const int sz = move.z * size.x * size.y;
    int at = cell.x + size.x * (cell.y + size.y * cell.z);
    int last_material = -2;
    float last_sigma = 0.0;
    for (int steps = size.x + size.y + size.z + 4; steps > 0; --steps) {
        const float next = min(planes.x, min(planes.y, planes.z));
        const float end = min(next, far);
        if (end > from && all(greaterThanEqual(cell, ivec3(0))) && all(lessThan(cell, size))) {
            if (full || lattice_cells[first + at] >= 0) {
                const int material = one_material >= 0 ? one_material : lattice_cells[materials + at];
                if (material != last_material) {
                    last_material = material;
                    last_sigma = turbid_medium_extinction(medium_of_material(material), angle_i, angle_frac);
                }
                depth += last_sigma * (end - from);
            }
        }
        if (!(next < far)) break;
        from = max(next, from);
        if (planes.z < min(planes.x, planes.y)) {
            cell.z += move.z;
            at += sz;
            planes.z += widths.z;
        } else if (planes.y < planes.x) {
            cell.y += move.y;
            at += sy;
            planes.y += widths.y;
        } else {
            cell.x += move.x;
            at += move.x;
            planes.x += widths.x;
        }
    }
    return depth;
}

// The cell of instance's lattice (or of the tile copy of it that instance is
// keyed by) that the ray from origin along d runs in at t; instance itself
// where it is no lattice cell or t lies in none (lattice_cell of
// TurbidMediaTable).
int turbid_lattice_cell_of(int instance, vec3 origin, vec3 d, float t) {
    const int lattice = turbid_lattice_of(instance);
    if (lattice < 0) {
        return instance;
    }
    const int shift = key_shift(instance);
    const int cell =
        turbid_lattice_cell_at(lattice, turbid_lattice_ray_shifted(lattice, origin, d, slab_shift(shift)), double(t));
    return cell >= 0 ? copy_key(cell, shift) : instance;
}

bool cross_boundary_hit(int set, int medium, Hit h, vec3 d, int instance_count) {
    if (turbid_lattice_event(h)) return turbid_cross_lattice(set, h, medium, instance_count);
    return cross_face(set, medium, h, d, instance_count,
                      turbid_crossing_leaves(h.back_face, turbid_outward(medium, h.instance_id)));
}

// cross_boundary_hit(), true when it leaves an instance whose exits are
// clear: nothing but the instance lies near the exit point.
bool cross_boundary_hit_to_clear(int set, int medium, Hit h, vec3 d, int instance_count) {
    if (turbid_lattice_event(h)) {
        turbid_cross_lattice(set, h, medium, instance_count);
        return false;
    }
    const bool leaves = turbid_crossing_leaves(h.back_face, turbid_outward(medium, h.instance_id));
    cross_face(set, medium, h, d, instance_count, leaves);
    return leaves && (turbid_outward_flags(h.instance_id) & CLEAR_EXIT) != 0;
}

// Whether a ray leaving a point of instance's surface meets nothing near it.
bool turbid_clear_departure(int instance) {
    return (turbid_outward_flags(instance) & CLEAR_DEPARTURE) != 0;
}

void copy_members(int to, int from) {
    member_count[to] = member_count[from];
    for (int k = 0; k < member_count[from]; ++k) {
        member_medium[8 * to + k] = member_medium[8 * from + k];
        member_instance[8 * to + k] = member_instance[8 * from + k];
        member_value[8 * to + k] = member_value[8 * from + k];
    }
}


// ---- collect_enclosing_turbid_media, one cast at a time ---------------------
// The caller traces from cast_origin along cast_direction, from cast_t_min on,
// skipping the faces of walk CAST_WALK, and hands each hit to
// enclosing_cast_step() until it returns false; set `into` then holds the
// medium instances whose boundary the ray first crossed as an exit. The first
// cast starts at t_min: 0 on a tile face, as the walk's next ray does there.
vec3 cast_origin;
vec3 cast_from;
vec3 cast_direction;
float cast_t_min;
float cast_start;
int cast_count;
int cast_into;
int seen[MAX_ENCLOSING_CASTS];
int seen_count;
int cast_lattice_events;
const int MAX_LATTICE_EVENTS = 1 << 16;  // lattice cells a cast may cross on top of its casts

void start_enclosing_cast(vec3 origin, vec3 direction, int into, float t_min) {
    cast_origin = origin;
    cast_from = origin;
    cast_t_min = t_min;
    cast_start = 0.0;
    cast_direction = direction;
    cast_count = 0;
    cast_into = into;
    seen_count = 0;
    cast_lattice_events = 0;
    member_count[into] = 0;
    clear_skip(CAST_WALK);
    // A lattice's first event tells whether the ray runs in it; the cell it runs in is looked up.
    whole_lattices[CAST_WALK] = true;
    whole_kept_count[CAST_WALK] = 0;
}

bool enclosing_cast_step(Hit h) {
    if (!h.hit) return false;
    const int medium = medium_of_material(h.material_id);
    const bool lattice = turbid_lattice_event(h);
    if (lattice) {
        // The first event of a lattice tells whether the ray runs in a cell of
        // it from t_min: one it leaves later (the cell is the one it runs in at
        // t_min, of its own medium), or the one it enters there. Its later
        // events cost no cast. An exit at t_min leaves it there.
        const bool later = h.t > cast_t_min;
        // Each tile copy held apart is a lattice of its own.
        const int key = -2 - (9 * turbid_lattice_of(h.instance_id) + key_shift(h.instance_id));
        bool first = (later || h.face == LATTICE_ENTRY) && medium >= 0 && medium < MEDIUM_COUNT;
        for (int k = 0; first && k < seen_count; ++k) first = seen[k] != key;
        if (first) {
            seen[seen_count] = key;
            seen_count += 1;
            int held = later ? h.global_primitive_id : h.instance_id;
            int held_medium = medium;
            if (later && held >= 0) {
                int cell = -1;
                int cell_medium = -1;
                if (turbid_cell_medium_at(h.instance_id, cast_origin, cast_direction, cast_t_min, cell_medium, cell, true) &&
                    cell_medium < MEDIUM_COUNT) {
                    held = cell;
                    held_medium = cell_medium;
                }
            }
            if (held >= 0 && member_slot(cast_into, held_medium, held) < 0 &&
                !add_member(cast_into, held_medium, held)) {
                return false;
            }
            cast_count += 1;
        } else if (++cast_lattice_events >= MAX_LATTICE_EVENTS) {
            cast_count += 1;
        }
    } else if (medium >= 0) {
        bool known = false;
        for (int k = 0; k < seen_count; ++k) known = known || seen[k] == h.instance_id;
        // Only the first crossing of an instance's boundary tells inside from outside.
        if (!known) {
            seen[seen_count] = h.instance_id;
            seen_count += 1;
            const bool inside = turbid_crossing_leaves(h.back_face, turbid_outward(medium, h.instance_id));
            // A ray through an edge of an instance it passes by may meet one face there and not the other.
            if (inside && member_slot(cast_into, medium, h.instance_id) < 0 &&
                turbid_may_hold(h.instance_id, cast_from) && !add_member(cast_into, medium, h.instance_id)) {
                return false;
            }
        }
    }
    // One call for both kinds of event: each call is compiled whole.
    skip_crossed_face(CAST_WALK, cast_origin, cast_start, h.position, cast_direction, h.t, h.instance_id, h.face,
                      abs(dot(cast_direction, h.geometric_normal)));
    // A face crossing costs a cast (a lattice event costs what it counted above).
    if (!lattice) cast_count += 1;
    if (cast_count > 0) cast_t_min = 0.0;
    return cast_count < MAX_ENCLOSING_CASTS;
}

#ifdef TURBID_COLLISION_DRAW
// ---- draw_turbid_collision of turbid_path_steps.h ----------------------------
// The includer provides rng_uniform(). A leaf collision drawn on the ray from
// origin along d past from and before end through set's media, where a held
// cell may lie in a lattice of several media: such a slot is drawn against the
// majorant, and a draw is kept in proportion to the extinction of the cell it
// falls in (else the ray goes on from there). Returns the slot, -1 where the
// ray reaches end; the collision's distance along the ray, medium and
// instance (the cell it falls in for a lattice of several media) in
// drawn_distance, drawn_medium and drawn_instance.
float drawn_distance;
int drawn_medium;
int drawn_instance;

// The ray the draws last looked a cell up along, in lattice draw_lattice's coordinates (not a tile copy's): the
// points drawn along one ray mostly lie in one lattice.
int draw_lattice = -1;
vec3 draw_origin;
vec3 draw_direction;
TurbidLatticeRay draw_ray;

// turbid_cell_medium_at(instance, origin, d, t, medium, cell, false): a full cell of the lattice itself is looked
// up along the kept ray, the rest as there.
bool turbid_drawn_cell_medium(int instance, vec3 origin, vec3 d, float t, inout int medium, inout int cell) {
    const int l = turbid_lattice_of(instance);
    if (l < 0) return false;
    // A tile copy held apart is looked up as there (one call of the look-up: each call is compiled whole).
    if (key_shift(instance) == 0) {
        const TurbidLattice record = turbid_kept_lattice(l);
        if (l != draw_lattice || origin != draw_origin || d != draw_direction) {
            draw_lattice = l;
            draw_origin = origin;
            draw_direction = d;
            draw_ray = turbid_lattice_ray_shifted(record, origin, d, vec3(0.0));
        }
        const ivec3 cells = ivec3(record.cells[0], record.cells[1], record.cells[2]);
        const dvec3 u = dvec3(draw_ray.u0[0], draw_ray.u0[1], draw_ray.u0[2]) +
                        double(t) * dvec3(draw_ray.du[0], draw_ray.du[1], draw_ray.du[2]);
        if (all(greaterThanEqual(u, dvec3(0.0LF))) && all(lessThan(u, dvec3(cells)))) {
            const ivec3 c = ivec3(u);
            const int slot = c.x + cells.x * (c.y + cells.y * c.z);
            const int held = lattice_cells[record.first_cell + slot];
            if (held >= 0) {
                const int count = cells.x * cells.y * cells.z;
                cell = held;
                medium = medium_of_material(record.material_id >= 0 ? record.material_id
                                                                    : lattice_cells[record.first_cell + count + slot]);
                return medium >= 0;
            }
        }
    }
    return turbid_cell_medium_at(instance, origin, d, t, medium, cell, false);
}

// The float next to x towards larger values.
float next_float_up(float x) {
    if (x == 0.0) return intBitsToFloat(1);
    return intBitsToFloat(floatBitsToInt(x) + (x > 0.0 ? 1 : -1));
}

int draw_turbid_collision(int set, vec3 origin, vec3 d, float from, float end) {
    const int count = member_count[set];
    int angle_i;
    float angle_frac;
    turbid_projection_angle(d.z, angle_i, angle_frac);
    // Each slot's extinction along d, that of the majorant for a cell of a lattice of several media.
    const float majorant = turbid_record_extinction(MEDIUM_COUNT, angle_i, angle_frac);
    int varied = 0;
    float total = 0.0;
    for (int j = 0; j < count; ++j) {
        const bool of_cells = turbid_varied(member_instance[8 * set + j]);
        varied |= of_cells ? 1 << j : 0;
        total += of_cells ? majorant : turbid_medium_extinction(member_medium[8 * set + j], angle_i, angle_frac);
    }
    if (!(total > 0.0)) return -1;
    for (;;) {
        float at = from - log(max(1.0 - rng_uniform(), 1e-7)) / total;
        if (!(at < end)) return -1;
        // A draw that rounds to where the last one lay moves one float on.
        at = at > from ? at : next_float_up(from);
        float r = min(max(rng_uniform(), 0.0), 0.99999994) * total;
        int slot = count - 1;
        for (int j = 0; j < count; ++j) {
            r -= ((varied >> j) & 1) != 0 ? majorant
                                          : turbid_medium_extinction(member_medium[8 * set + j], angle_i, angle_frac);
            if (r <= 0.0) {
                slot = j;
                break;
            }
        }
        // Another slot keeps its instance, as a leaf drawn in proportion to extinction does: the walks look the
        // leaf's cell up where they need it (turbid_lattice_cell_of).
        const int instance = member_instance[8 * set + slot];
        int medium = member_medium[8 * set + slot];
        int cell = instance;
        if (((varied >> slot) & 1) != 0) {
            const float kept = turbid_drawn_cell_medium(instance, origin, d, at, medium, cell)
                                   ? turbid_medium_extinction(medium, angle_i, angle_frac)
                                   : 0.0;
            if (rng_uniform() * majorant >= kept) {
                from = at;
                continue;
            }
        }
        drawn_distance = at;
        drawn_medium = medium;
        drawn_instance = cell;
        return slot;
    }
}
#endif

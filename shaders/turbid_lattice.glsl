// Touching boxes of one turbid medium on a common lattice, walked as one voxel
// grid in the lattice's integer coordinates (src/physics/turbid_lattice.h,
// line by line). A ray's lattice coordinates are u(t) = u0 + t du per axis,
// in double; it crosses the plane of integer b on axis a at
// t = (b - u0) / du, so a face, an edge or a corner is an integer event and a
// ray along a face plane holds exactly one cell. No inner face is a ray query.
//
// The includer defines LATTICE_BINDING and LATTICE_CELL_BINDING (the former's
// range holds the scene's lattices exactly: the walks count them by it), a buffer
// instances[] whose records hold the int lattice (-1 for none), and a struct
// Hit with the fields hit, t, position, normal, geometric_normal, material_id,
// instance_id, global_primitive_id, face and back_face; turbid_skip.glsl
// comes first (turbid_lattice_skips).
#extension GL_EXT_control_flow_attributes : require

// The primitive of a lattice event (turbid_lattice_entry, turbid_lattice_exit).
const int LATTICE_ENTRY = 0x40000000;
const int LATTICE_EXIT = 0x40000001;

bool turbid_lattice_event(Hit hit) {
    return hit.face == LATTICE_ENTRY || hit.face == LATTICE_EXIT;
}

// TurbidLattice, as the host stores it: its axes (unit rows), the origin of
// the grid, the cell size per axis, the grid's cell where it begins, its cells
// per axis, its material (-1 where the cells hold several: each cell's
// material then follows the cells' instances in the table), where its cells
// begin in the cell table (an int64 read as its low word: the table is far
// shorter), its closed upper faces and its flags.
struct TurbidLattice {
    double axis[9];
    double origin[3];
    double spacing[3];
    double first[3];
    int cells[3];
    int material_id;
    int first_cell;
    int first_cell_high;
    int closed_faces;
    int flags;
};

// TurbidLattice flags: the tile copy of a lattice; every cell full and of one
// material; every cell full; the lattice and its tile copies meet or overlap,
// each copy's cells keyed by its shift index held from LATTICE_SHIFT_BIT on
// (turbid_lattice_key_shift).
const int LATTICE_TILE_COPY = 1;
const int LATTICE_SOLID = 2;
const int LATTICE_FULL = 4;
const int LATTICE_OWN_COPIES = 8;
const int LATTICE_SHIFT_BIT = 4;
// Behind its cells' materials the table holds each column's sums of its cells' extinctions along the sun
// (lattice_sun_table).
const int LATTICE_SUN_TABLE = 1 << 8;
layout(std430, set = 0, binding = LATTICE_BINDING) readonly buffer Lattices { TurbidLattice lattices[]; };
// 0 for a scene without lattices, whose walks then compile none of the lattice code (about half of a turbid walk
// kernel's compilation): a specialization constant where the includer defines LATTICES_CONSTANT_ID.
#ifdef LATTICES_CONSTANT_ID
layout(constant_id = LATTICES_CONSTANT_ID) const int SCENE_LATTICES = 1;
#else
const int SCENE_LATTICES = 1;
#endif
layout(std430, set = 0, binding = LATTICE_CELL_BINDING) readonly buffer LatticeCells { int lattice_cells[]; };

// Lattice l's record, read member by member (a buffer's struct does not copy as a whole); the loops are kept, as
// lavapipe compiles each read of a buffer once per lane and value.
TurbidLattice turbid_lattice_record(int l) {
    TurbidLattice record;
    [[dont_unroll]] for (int k = 0; k < 9; ++k) record.axis[k] = lattices[l].axis[k];
    [[dont_unroll]] for (int a = 0; a < 3; ++a) {
        record.origin[a] = lattices[l].origin[a];
        record.spacing[a] = lattices[l].spacing[a];
        record.first[a] = lattices[l].first[a];
        record.cells[a] = lattices[l].cells[a];
    }
    record.material_id = lattices[l].material_id;
    record.first_cell = lattices[l].first_cell;
    record.first_cell_high = lattices[l].first_cell_high;
    record.closed_faces = lattices[l].closed_faces;
    record.flags = lattices[l].flags;
    return record;
}

int turbid_lattice_of(int instance) {
    if (SCENE_LATTICES == 0) return -1;
    const int own = key_instance(instance);
    return own >= 0 && own < int(instances.length()) ? instances[own].lattice : -1;
}

// The shift index a walk keys the cells of a lattice with: 0 but for a copy of a lattice meeting its own copies.
int lattice_key_shift_of(int flags) {
    return (flags & LATTICE_OWN_COPIES) != 0 ? (flags >> LATTICE_SHIFT_BIT) & 15 : 0;
}

int turbid_lattice_key_shift(TurbidLattice lattice) { return lattice_key_shift_of(lattice.flags); }

// The index-taking forms read only the members they need: the whole record costs a walk's every step.
int turbid_lattice_key_shift(int l) { return lattice_key_shift_of(lattices[l].flags); }

// The lattice coordinates of the ray from o along d.
struct TurbidLatticeRay {
    double u0[3];
    double du[3];
};

// Those in the lattice's tile copy by shift (as its own record holds them).
TurbidLatticeRay turbid_lattice_ray_shifted(TurbidLattice lattice, vec3 o, vec3 d, vec3 shift) {
    TurbidLatticeRay r;
    const double p[3] = double[3](double(o.x) - (lattice.origin[0] + double(shift.x)),
                                  double(o.y) - (lattice.origin[1] + double(shift.y)),
                                  double(o.z) - lattice.origin[2]);
    for (int a = 0; a < 3; ++a) {
        const double e0 = lattice.axis[3 * a], e1 = lattice.axis[3 * a + 1], e2 = lattice.axis[3 * a + 2];
        r.u0[a] = (e0 * p[0] + e1 * p[1] + e2 * p[2]) / lattice.spacing[a] - lattice.first[a];
        r.du[a] = (e0 * double(d.x) + e1 * double(d.y) + e2 * double(d.z)) / lattice.spacing[a];
        // A ray lying in a closed upper face runs in the last cell.
        const double top = double(lattice.cells[a]);
        if (r.du[a] == 0.0 && ((lattice.closed_faces >> a) & 1) != 0 && r.u0[a] >= top &&
            r.u0[a] <= top * (1.0LF + 1e-12LF)) {
            r.u0[a] = top - 0.5LF;
        }
    }
    return r;
}

TurbidLatticeRay turbid_lattice_ray_shifted(int l, vec3 o, vec3 d, vec3 shift) {
    return turbid_lattice_ray_shifted(turbid_lattice_record(l), o, d, shift);
}

TurbidLatticeRay turbid_lattice_ray(int l, vec3 o, vec3 d) {
    return turbid_lattice_ray_shifted(l, o, d, vec3(0.0));
}

// Where the ray crosses the plane of integer b on an axis it moves along.
double turbid_lattice_plane_t(TurbidLatticeRay r, int a, double b) {
    return (b - r.u0[a]) / r.du[a];
}

// The next crossing at or past lo on axis a of a ray moving along it: the
// plane index b (the smallest with t_b >= lo moving up, the largest moving
// down) and its t.
double turbid_lattice_next_plane(TurbidLatticeRay r, int a, double lo, out double b) {
    const double u = r.u0[a] + lo * r.du[a];
    if (r.du[a] > 0.0) {
        b = ceil(u);
        while (turbid_lattice_plane_t(r, a, b - 1.0) >= lo) b -= 1.0;
        while (turbid_lattice_plane_t(r, a, b) < lo) b += 1.0;
    } else {
        b = floor(u);
        while (turbid_lattice_plane_t(r, a, b + 1.0) >= lo) b += 1.0;
        while (turbid_lattice_plane_t(r, a, b) < lo) b -= 1.0;
    }
    return turbid_lattice_plane_t(r, a, b);
}

// One event of a ray in a lattice: where, the cells left and entered
// (lattice coordinates; a cell outside the lattice is empty), the axis
// crossed first and the material of the cell the event is a boundary of.
struct TurbidLatticeStep {
    double t;
    ivec3 left;
    ivec3 entered;
    int axis;
    int material;
};

// Where a cell lies in the lattice's part of the table, -1 outside the lattice.
int lattice_slot_of(ivec3 cells, ivec3 c) {
    for (int a = 0; a < 3; ++a) {
        if (c[a] < 0 || c[a] >= cells[a]) {
            return -1;
        }
    }
    return c[0] + cells[0] * (c[1] + cells[1] * c[2]);
}

int turbid_lattice_slot(TurbidLattice lattice, ivec3 c) {
    return lattice_slot_of(ivec3(lattice.cells[0], lattice.cells[1], lattice.cells[2]), c);
}

int turbid_lattice_slot(int l, ivec3 c) {
    return lattice_slot_of(ivec3(lattices[l].cells[0], lattices[l].cells[1], lattices[l].cells[2]), c);
}

// The instance of a cell, -1 for an empty cell or one outside the lattice.
int turbid_lattice_cell(int l, ivec3 c) {
    const int slot = turbid_lattice_slot(l, c);
    return slot < 0 ? -1 : lattice_cells[lattices[l].first_cell + slot];
}

// The material of the cell at slot (turbid_lattice_slot).
int lattice_material_of(int material_id, int first_cell, ivec3 cells, int slot) {
    return material_id >= 0 ? material_id : lattice_cells[first_cell + cells[0] * cells[1] * cells[2] + slot];
}

int turbid_lattice_material(TurbidLattice lattice, int slot) {
    return lattice_material_of(lattice.material_id, lattice.first_cell,
                               ivec3(lattice.cells[0], lattice.cells[1], lattice.cells[2]), slot);
}

int turbid_lattice_material(int l, int slot) {
    return lattice_material_of(lattices[l].material_id, lattices[l].first_cell,
                               ivec3(lattices[l].cells[0], lattices[l].cells[1], lattices[l].cells[2]), slot);
}

// The span [enter, leave] of parameters where the ray runs within the
// lattice's outer box (in lattice coordinates [0, cells]); false when it
// misses it. A ray along an axis keeps its cell: on a plane b it runs in cell
// b, so on the box's upper face plane it runs outside unless that face is
// closed (turbid_lattice_ray).
bool turbid_lattice_span(TurbidLattice lattice, TurbidLatticeRay r, out double enter, out double leave) {
    enter = -1e300LF;
    leave = 1e300LF;
    for (int a = 0; a < 3; ++a) {
        if (r.du[a] == 0.0) {
            if (!(r.u0[a] >= 0.0 && r.u0[a] < double(lattice.cells[a]))) {
                return false;
            }
            continue;
        }
        const double t0 = turbid_lattice_plane_t(r, a, 0.0);
        const double t1 = turbid_lattice_plane_t(r, a, double(lattice.cells[a]));
        enter = max(enter, min(t0, t1));
        leave = min(leave, max(t0, t1));
    }
    return leave > enter;
}

bool turbid_lattice_span(int l, TurbidLatticeRay r, out double enter, out double leave) {
    return turbid_lattice_span(turbid_lattice_record(l), r, enter, leave);
}

// Where a walk through a lattice stands from the parameter from on: per
// axis the next plane crossed, where, the cell the ray runs in and its step
// (0 along no plane).
void turbid_lattice_walk_from(TurbidLatticeRay r, double from, out double next_t[3], out double plane[3],
                              out ivec3 cell, out ivec3 move) {
    for (int a = 0; a < 3; ++a) {
        plane[a] = 0.0;
        if (r.du[a] == 0.0) {
            next_t[a] = 1e300LF;
            cell[a] = int(floor(r.u0[a]));
            move[a] = 0;
            continue;
        }
        next_t[a] = turbid_lattice_next_plane(r, a, from, plane[a]);
        move[a] = r.du[a] > 0.0 ? 1 : -1;
        cell[a] = int(plane[a]) - (r.du[a] > 0.0 ? 1 : 0);
    }
}

// Whether walk's whole_kept holds instance.
bool turbid_lattice_keeps(int walk, int instance) {
    for (int k = 0; walk >= 0 && k < whole_kept_count[walk]; ++k) {
        if (whole_kept[8 * walk + k] == instance) return true;
    }
    return false;
}

// The first event at or past lo and at or before hi on the ray that is no
// cell boundary of two empty cells (with whole, none of two full cells either,
// whatever their media, unless walk's whole_kept holds one of them) and that
// walk's skip state (turbid_lattice_skips of the ray from o along d) does not
// exclude; false when none. Events past the lattice's outer box are none.
// Between full cells, of one medium or two, the event is the entry into the
// cell entered (its material). The cells' instances are keyed by the
// lattice's shift (turbid_lattice_key_shift).
bool turbid_lattice_first_event(int l, TurbidLatticeRay r, double lo, double hi, int walk, vec3 o, vec3 d,
                                out TurbidLatticeStep step, out int entered, out int left, bool whole) {
    // The record read once serves every event.
    const TurbidLattice lattice = turbid_lattice_record(l);
    double enter = 0.0;
    double leave = 0.0;
    if (!turbid_lattice_span(lattice, r, enter, leave) || leave < lo || enter > hi) {
        return false;
    }
    // Start at the box's entry when lo comes before it: the entry is the first event then.
    double next_t[3];
    double plane[3];
    ivec3 cell;
    ivec3 move;
    turbid_lattice_walk_from(r, lo > enter ? lo : enter, next_t, plane, cell, move);
    const int key_shift = turbid_lattice_key_shift(lattice);
    for (;;) {
        double t = next_t[0];
        t = next_t[1] < t ? next_t[1] : t;
        t = next_t[2] < t ? next_t[2] : t;
        if (t > hi || t > leave) {
            return false;
        }
        step.t = t;
        step.axis = -1;
        for (int a = 0; a < 3; ++a) {
            step.left[a] = cell[a];
            if (next_t[a] == t) {
                cell[a] += move[a];
                plane[a] += double(move[a]);
                next_t[a] = turbid_lattice_plane_t(r, a, plane[a]);
                step.axis = step.axis < 0 ? a : step.axis;
            }
            step.entered[a] = cell[a];
        }
        const int left_slot = turbid_lattice_slot(lattice, step.left);
        const int entered_slot = turbid_lattice_slot(lattice, step.entered);
        left = left_slot < 0 ? -1 : lattice_cells[lattice.first_cell + left_slot];
        entered = entered_slot < 0 ? -1 : lattice_cells[lattice.first_cell + entered_slot];
        if (left < 0 && entered < 0) {
            continue;
        }
        if (key_shift != 0) {
            left = copy_key(left, key_shift);
            entered = copy_key(entered, key_shift);
        }
        const int left_material = left < 0 ? -1 : turbid_lattice_material(lattice, left_slot);
        const int entered_material = entered < 0 ? -1 : turbid_lattice_material(lattice, entered_slot);
        if (whole && left >= 0 && entered >= 0 && !turbid_lattice_keeps(walk, left) &&
            !turbid_lattice_keeps(walk, entered)) {
            // In a full lattice nothing lies before the way out.
            if (whole_kept_count[walk] == 0 && (lattice.flags & LATTICE_FULL) != 0) {
                turbid_lattice_walk_from(r, leave, next_t, plane, cell, move);
            }
            continue;
        }
        const int instance = entered >= 0 ? entered : left;
        const int primitive = entered >= 0 ? LATTICE_ENTRY : LATTICE_EXIT;
        if (!turbid_lattice_skips(walk, o, d, instance, primitive, float(t))) {
            step.material = entered >= 0 ? entered_material : left_material;
            return true;
        }
    }
}

// The slot (turbid_lattice_slot) of the cell the ray runs in at lo, -1
// outside the lattice: the one it enters there where it crosses a face at lo.
int turbid_lattice_slot_at(int l, TurbidLatticeRay r, double lo) {
    ivec3 cell;
    for (int a = 0; a < 3; ++a) {
        if (r.du[a] == 0.0) {
            cell[a] = int(floor(r.u0[a]));
            continue;
        }
        double plane = 0.0;
        turbid_lattice_next_plane(r, a, lo, plane);
        // The next plane lies past lo: the cell below it moving up, above it moving down; a
        // plane exactly at lo is crossed there, into the cell past it.
        const bool at = turbid_lattice_plane_t(r, a, plane) == lo;
        cell[a] = int(plane) + (r.du[a] > 0.0 ? (at ? 0 : -1) : (at ? -1 : 0));
    }
    return turbid_lattice_slot(l, cell);
}

// The slot of a cell the ray runs in at t, -1 outside the lattice: at a face
// crossed at t either of its two cells (turbid_lattice_slot_near).
int turbid_lattice_slot_near(int l, TurbidLatticeRay r, double t) {
    ivec3 cell;
    for (int a = 0; a < 3; ++a) {
        const double u = r.u0[a] + t * r.du[a];
        if (!(u >= 0.0LF && u < double(lattices[l].cells[a]))) return -1;
        cell[a] = int(u);
    }
    return turbid_lattice_slot(l, cell);
}

// The instance of the cell the ray runs in at lo, -1 outside the lattice's
// cells (turbid_lattice_slot_at).
int turbid_lattice_cell_at(int l, TurbidLatticeRay r, double lo) {
    const int slot = turbid_lattice_slot_at(l, r, lo);
    return slot < 0 ? -1 : lattice_cells[lattices[l].first_cell + slot];
}

// A lattice event as the walks meet it: a boundary hit of the instance of the
// cell entered (or, leaving for an empty cell, of the one left) at step.t of
// the ray from o along d, with that cell's material and the crossed axis as
// its normal, facing the ray; back_face for an exit. The walks cross it by
// its primitive (turbid_cross_lattice).
Hit turbid_lattice_hit(int l, TurbidLatticeStep step, int entered, int left, vec3 o, vec3 d) {
    Hit hit;
    hit.hit = true;
    hit.t = float(step.t);
    hit.position = o + hit.t * d;
    hit.material_id = step.material;
    hit.instance_id = entered >= 0 ? entered : left;
    hit.face = entered >= 0 ? LATTICE_ENTRY : LATTICE_EXIT;
    hit.global_primitive_id = left;
    vec3 n = vec3(float(lattices[l].axis[3 * step.axis]), float(lattices[l].axis[3 * step.axis + 1]),
                  float(lattices[l].axis[3 * step.axis + 2]));
    if (dot(n, d) > 0.0) {
        n = -n;
    }
    hit.normal = n;
    hit.geometric_normal = n;
    hit.back_face = entered < 0;
    return hit;
}

// ---- the merge of EmbreeSceneManager::trace_scene and lattice_hit ----------
// The first lattice event of the ray from origin along direction in [lo, hi]
// that walk's skip state does not exclude, nearer than hit; else hit. The
// lattices' tile copies only where the query is tiled.
Hit turbid_lattice_merge(Hit hit, vec3 origin, vec3 direction, float lo, float hi, int walk, bool tiled) {
    // A scene without a lattice holds one of no cells.
    if (lattices[0].cells[0] == 0) return hit;
    // Past the last lattice event crossed on this ray the events need no reach behind. The walk
    // starts half a float step before it, where events that round to it lie (those the walk
    // crossed there are skipped, one it did not is met).
    double walk_lo = double(lo);
    if (walk >= 0 && lattice_t[walk] > lo && origin == lattice_origin[walk] && direction == lattice_direction[walk]) {
        lo = lattice_t[walk];
        walk_lo = double(lo) - 6e-8LF * double(lo);
    }
    double best = double(hit.hit ? hit.t : hi);
    bool found = false;
    TurbidLatticeStep best_step;
    int best_lattice = -1, best_entered = -1, best_left = -1;
    for (int l = 0; l < (SCENE_LATTICES == 0 ? 0 : int(lattices.length())); ++l) {
        if (!tiled && (lattices[l].flags & LATTICE_TILE_COPY) != 0) continue;
        const TurbidLatticeRay ray = turbid_lattice_ray(l, origin, direction);
        TurbidLatticeStep step;
        int entered = -1;
        int left = -1;
        if (turbid_lattice_first_event(l, ray, walk_lo, best, walk, origin, direction, step, entered, left,
                                       walk >= 0 && whole_lattices[walk])) {
            best = double(float(step.t));
            found = true;
            best_step = step;
            best_lattice = l;
            best_entered = entered;
            best_left = left;
        }
    }
    return found ? turbid_lattice_hit(best_lattice, best_step, best_entered, best_left, origin, direction) : hit;
}

#pragma once

// Touching boxes of one turbid medium on a common lattice, walked as one voxel
// grid in the lattice's integer coordinates. A ray's lattice coordinates are
// u(t) = u0 + t du per axis; it crosses the plane of integer b on axis a at
// t = (b - u0) / du, the same number each time the ray is traced, so a face,
// an edge or a corner is an integer event (the cell left, the cell entered)
// and a ray along a face plane holds exactly one cell. A walk meets such an
// event as a boundary hit of the cell's instance whose primitive tells entry
// or exit (turbid_lattice_entry, turbid_lattice_exit): no inner face is a
// ray query.

#include <math.h>

#include <cstdint>

#include "physics/periodic_tile.h"
#include "physics/scene_records.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

// The primitive of a lattice event: the ray enters the cell of the hit's
// instance, or leaves it for an empty cell or the outside. The global
// primitive of the hit holds the instance of the cell left, -1 for none.
inline constexpr std::int32_t turbid_lattice_entry = 0x40000000;
inline constexpr std::int32_t turbid_lattice_exit = 0x40000001;

VORA_HD inline bool turbid_lattice_event(const backend::RayHit& hit) {
    return hit.primitive_id == turbid_lattice_entry || hit.primitive_id == turbid_lattice_exit;
}

// A lattice: its axes (unit rows in the world), the world point of the low
// corner of cell 0 of a grid it shares with the lattices on the same one, the
// cell size per axis, the grid's cell where it begins, its cells per axis and
// where their instances (-1 for an empty cell) begin in the cell table, x
// fastest. Lattices on one grid see a ray at the same grid coordinates.
// material_id: the material of every cell, or -1 where the cells hold
// several; each cell's material then follows the cells' instances in the
// table, in the same order.
// closed_faces: bit a set where no other turbid box lies across the upper
// face of axis a, so that a ray lying in that face runs in the last cell, as
// one in the lower face runs in the first. flags: turbid_lattice_tile_copy
// for the copy of a lattice one tile over in a periodic scene, met only by
// the walks that follow the tiling; turbid_lattice_full where every cell is
// full, turbid_lattice_solid where they are also of one material.
struct TurbidLattice {
    double axis[3][3];
    double origin[3];
    double spacing[3];
    double first[3];
    std::int32_t cells[3];
    std::int32_t material_id;
    std::int64_t first_cell;
    std::int32_t closed_faces;
    std::int32_t flags;
};

inline constexpr std::int32_t turbid_lattice_tile_copy = 1;
inline constexpr std::int32_t turbid_lattice_solid = 2;
inline constexpr std::int32_t turbid_lattice_full = 4;
// The lattice and its tile copies meet or overlap (meets_own_copies): each
// copy's cells are held apart from the lattice's, keyed by the copy's shift
// index (turbid_copy_key), which a copy's flags hold from bit 4 on.
inline constexpr std::int32_t turbid_lattice_own_copies = 8;
inline constexpr std::int32_t turbid_lattice_shift_bit = 4;

// The shift index a walk keys the cells of the lattice (or copy) with: 0 but
// for a copy of a lattice meeting its own copies.
VORA_HD inline std::int32_t turbid_lattice_key_shift(const TurbidLattice& lattice) {
    return (lattice.flags & turbid_lattice_own_copies) != 0 ? lattice.flags >> turbid_lattice_shift_bit : 0;
}

// fmin and fmax as the C library gives them (the other value where one is
// NaN, the second where they compare equal), inline: the walks call them
// for every lattice a query meets.
VORA_HD inline double turbid_fmin(double a, double b) { return a < b || b != b ? a : b; }
VORA_HD inline double turbid_fmax(double a, double b) { return a > b || b != b ? a : b; }

// The lattice coordinates of the ray from o along d.
struct TurbidLatticeRay {
    double u0[3];
    double du[3];
};

// With shift, those in the lattice's tile copy by shift (as its own record
// holds them).
VORA_HD inline TurbidLatticeRay turbid_lattice_ray(const TurbidLattice& lattice, float3 o, float3 d,
                                                   float3 shift = float3{0.0f, 0.0f, 0.0f}) {
    TurbidLatticeRay r;
    const double p[3] = {double(o.x) - (lattice.origin[0] + double(shift.x)),
                         double(o.y) - (lattice.origin[1] + double(shift.y)), double(o.z) - lattice.origin[2]};
    for (int a = 0; a < 3; ++a) {
        const double* e = lattice.axis[a];
        r.u0[a] = (e[0] * p[0] + e[1] * p[1] + e[2] * p[2]) / lattice.spacing[a] - lattice.first[a];
        r.du[a] = (e[0] * double(d.x) + e[1] * double(d.y) + e[2] * double(d.z)) / lattice.spacing[a];
        // A ray lying in a closed upper face runs in the last cell.
        const double top = double(lattice.cells[a]);
        if (r.du[a] == 0.0 && ((lattice.closed_faces >> a) & 1) != 0 && r.u0[a] >= top &&
            r.u0[a] <= top * (1.0 + 1e-12)) {
            r.u0[a] = top - 0.5;
        }
    }
    return r;
}

// Where the ray crosses the plane of integer b on an axis it moves along.
VORA_HD inline double turbid_lattice_plane_t(const TurbidLatticeRay& r, int a, double b) {
    return (b - r.u0[a]) / r.du[a];
}

// The next crossing at or past lo on axis a of a ray moving along it: the
// plane index b (the smallest with t_b >= lo moving up, the largest moving
// down) and its t.
VORA_HD inline double turbid_lattice_next_plane(const TurbidLatticeRay& r, int a, double lo, double& b) {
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
    double t = 0.0;
    std::int64_t left[3] = {0, 0, 0};
    std::int64_t entered[3] = {0, 0, 0};
    int axis = 0;
    std::int32_t material = -1;
};

// Where a cell lies in the lattice's part of the table, -1 outside the lattice.
VORA_HD inline std::int64_t turbid_lattice_slot(const TurbidLattice& lattice, const std::int64_t* c) {
    for (int a = 0; a < 3; ++a) {
        if (c[a] < 0 || c[a] >= lattice.cells[a]) {
            return -1;
        }
    }
    return c[0] + lattice.cells[0] * (c[1] + std::int64_t(lattice.cells[1]) * c[2]);
}

// The instance of a cell, -1 for an empty cell or one outside the lattice.
VORA_HD inline std::int32_t turbid_lattice_cell(const TurbidLattice& lattice, const std::int32_t* table,
                                                const std::int64_t* c) {
    const std::int64_t slot = turbid_lattice_slot(lattice, c);
    return slot < 0 ? -1 : table[lattice.first_cell + slot];
}

// The material of the cell at slot (turbid_lattice_slot).
VORA_HD inline std::int32_t turbid_lattice_material(const TurbidLattice& lattice, const std::int32_t* table,
                                                    std::int64_t slot) {
    if (lattice.material_id >= 0) {
        return lattice.material_id;
    }
    const std::int64_t count = std::int64_t(lattice.cells[0]) * lattice.cells[1] * lattice.cells[2];
    return table[lattice.first_cell + count + slot];
}

// The span [enter, leave] of parameters where the ray runs within the
// lattice's outer box (in lattice coordinates [0, cells]); false when it
// misses it. A ray along an axis keeps its cell: on a plane b it runs in cell
// b, so on the box's upper face plane it runs outside unless that face is
// closed (turbid_lattice_ray).
VORA_HD inline bool turbid_lattice_span(const TurbidLattice& lattice, const TurbidLatticeRay& r, double& enter,
                                        double& leave) {
    enter = -1e300;
    leave = 1e300;
    for (int a = 0; a < 3; ++a) {
        if (r.du[a] == 0.0) {
            if (!(r.u0[a] >= 0.0 && r.u0[a] < double(lattice.cells[a]))) {
                return false;
            }
            continue;
        }
        const double t0 = turbid_lattice_plane_t(r, a, 0.0);
        const double t1 = turbid_lattice_plane_t(r, a, double(lattice.cells[a]));
        enter = turbid_fmax(enter, turbid_fmin(t0, t1));
        leave = turbid_fmin(leave, turbid_fmax(t0, t1));
    }
    return leave > enter;
}

// Where a walk through a lattice stands: per axis the next plane crossed,
// where, the cell the ray runs in and its step (0 along no plane).
struct TurbidLatticeWalk {
    double next_t[3];
    double plane[3];
    std::int64_t cell[3];
    std::int64_t move[3];
};

// The walk from the parameter from on, within the lattice's outer box.
VORA_HD inline void turbid_lattice_walk_from(const TurbidLatticeRay& r, double from, TurbidLatticeWalk& w) {
    for (int a = 0; a < 3; ++a) {
        if (r.du[a] == 0.0) {
            w.next_t[a] = 1e300;
            w.plane[a] = 0.0;
            w.cell[a] = static_cast<std::int64_t>(floor(r.u0[a]));
            w.move[a] = 0;
            continue;
        }
        w.next_t[a] = turbid_lattice_next_plane(r, a, from, w.plane[a]);
        w.move[a] = r.du[a] > 0.0 ? 1 : -1;
        w.cell[a] = static_cast<std::int64_t>(w.plane[a]) - (r.du[a] > 0.0 ? 1 : 0);
    }
}

// Whether instance is one of the count instances kept.
VORA_HD inline bool turbid_lattice_keeps(const std::int32_t* kept, std::int32_t count, std::int32_t instance) {
    for (std::int32_t k = 0; k < count; ++k) {
        if (kept[k] == instance) {
            return true;
        }
    }
    return false;
}

// Walks on to the next event at or past lo and at or before hi and leave
// (where the ray leaves the outer box) that is no cell boundary of two empty
// cells (with whole, none of two full cells either, whatever their media,
// unless one of them is among the kept_count instances kept) and that
// skipped(instance, primitive, t) does not exclude; false when none, the walk
// then left at the first plane past hi. Between full cells, of one medium or
// two, the event is the entry into the cell entered (its material). The cells'
// instances are keyed by the lattice's shift (turbid_lattice_key_shift).
template <class Skipped>
VORA_HD bool turbid_lattice_walk_on(const TurbidLattice& lattice, const std::int32_t* table,
                                    const TurbidLatticeRay& r, TurbidLatticeWalk& w, double lo, double hi,
                                    double leave, const Skipped& skipped, TurbidLatticeStep& step,
                                    std::int32_t& entered, std::int32_t& left, bool whole,
                                    const std::int32_t* kept = nullptr, std::int32_t kept_count = 0) {
    const std::int32_t key_shift = turbid_lattice_key_shift(lattice);
    for (;;) {
        double t = w.next_t[0];
        t = w.next_t[1] < t ? w.next_t[1] : t;
        t = w.next_t[2] < t ? w.next_t[2] : t;
        if (t > hi || t > leave) {
            return false;
        }
        step.t = t;
        step.axis = -1;
        for (int a = 0; a < 3; ++a) {
            step.left[a] = w.cell[a];
            if (w.next_t[a] == t) {
                w.cell[a] += w.move[a];
                w.plane[a] += double(w.move[a]);
                w.next_t[a] = turbid_lattice_plane_t(r, a, w.plane[a]);
                step.axis = step.axis < 0 ? a : step.axis;
            }
            step.entered[a] = w.cell[a];
        }
        if (t < lo) {
            continue;
        }
        const std::int64_t left_slot = turbid_lattice_slot(lattice, step.left);
        const std::int64_t entered_slot = turbid_lattice_slot(lattice, step.entered);
        left = left_slot < 0 ? -1 : table[lattice.first_cell + left_slot];
        entered = entered_slot < 0 ? -1 : table[lattice.first_cell + entered_slot];
        if (left < 0 && entered < 0) {
            continue;
        }
        if (key_shift != 0) {
            left = turbid_copy_key(left, key_shift);
            entered = turbid_copy_key(entered, key_shift);
        }
        const std::int32_t left_material = left < 0 ? -1 : turbid_lattice_material(lattice, table, left_slot);
        const std::int32_t entered_material = entered < 0 ? -1 : turbid_lattice_material(lattice, table, entered_slot);
        if (whole && left >= 0 && entered >= 0 && !turbid_lattice_keeps(kept, kept_count, left) &&
            !turbid_lattice_keeps(kept, kept_count, entered)) {
            // In a full lattice nothing lies before the way out.
            if (kept_count == 0 && (lattice.flags & turbid_lattice_full) != 0) {
                turbid_lattice_walk_from(r, leave, w);
            }
            continue;
        }
        const std::int32_t instance = entered >= 0 ? entered : left;
        const std::int32_t primitive = entered >= 0 ? turbid_lattice_entry : turbid_lattice_exit;
        if (!skipped(instance, primitive, static_cast<float>(t))) {
            step.material = entered >= 0 ? entered_material : left_material;
            return true;
        }
    }
}

// The first event at or past lo and at or before hi on the ray that is no
// cell boundary of two empty cells (with whole, none of two full cells
// either) and that skipped (the keys (instance, primitive) of the events a
// walk has passed) does not exclude; false when none. Events past the
// lattice's outer box are none.
template <class Skipped>
VORA_HD bool turbid_lattice_first_event(const TurbidLattice& lattice, const std::int32_t* table,
                                        const TurbidLatticeRay& r, double lo, double hi, const Skipped& skipped,
                                        TurbidLatticeStep& step, std::int32_t& entered, std::int32_t& left,
                                        bool whole = false) {
    double enter = 0.0;
    double leave = 0.0;
    if (!turbid_lattice_span(lattice, r, enter, leave) || leave < lo || enter > hi) {
        return false;
    }
    // Start at the box's entry when lo comes before it: the entry is the first event then.
    TurbidLatticeWalk w;
    turbid_lattice_walk_from(r, lo > enter ? lo : enter, w);
    return turbid_lattice_walk_on(lattice, table, r, w, lo, hi, leave, skipped, step, entered, left, whole);
}

// The slot (turbid_lattice_slot) of the cell the ray runs in at lo, -1
// outside the lattice: the one it enters there where it crosses a face at lo.
VORA_HD inline std::int64_t turbid_lattice_slot_at(const TurbidLattice& lattice, const TurbidLatticeRay& r,
                                                   double lo) {
    std::int64_t cell[3];
    for (int a = 0; a < 3; ++a) {
        if (r.du[a] == 0.0) {
            cell[a] = static_cast<std::int64_t>(floor(r.u0[a]));
            continue;
        }
        double plane = 0.0;
        turbid_lattice_next_plane(r, a, lo, plane);
        // The next plane lies past lo: the cell below it moving up, above it moving down; a
        // plane exactly at lo is crossed there, into the cell past it.
        const bool at = turbid_lattice_plane_t(r, a, plane) == lo;
        cell[a] = static_cast<std::int64_t>(plane) + (r.du[a] > 0.0 ? (at ? 0 : -1) : (at ? -1 : 0));
    }
    return turbid_lattice_slot(lattice, cell);
}

// The slot of a cell the ray runs in at t, -1 outside the lattice: at a face
// crossed at t either of its two cells (along a face plane, the one
// turbid_lattice_ray gives).
VORA_HD inline std::int64_t turbid_lattice_slot_near(const TurbidLattice& lattice, const TurbidLatticeRay& r,
                                                     double t) {
    std::int64_t cell[3];
    for (int a = 0; a < 3; ++a) {
        const double u = r.u0[a] + t * r.du[a];
        if (!(u >= 0.0 && u < double(lattice.cells[a]))) {
            return -1;
        }
        cell[a] = static_cast<std::int64_t>(u);
    }
    return turbid_lattice_slot(lattice, cell);
}

// The instance of the cell the ray runs in at lo, -1 outside the lattice's
// cells (turbid_lattice_slot_at).
VORA_HD inline std::int32_t turbid_lattice_cell_at(const TurbidLattice& lattice, const std::int32_t* table,
                                                   const TurbidLatticeRay& r, double lo) {
    const std::int64_t slot = turbid_lattice_slot_at(lattice, r, lo);
    return slot < 0 ? -1 : table[lattice.first_cell + slot];
}

// The optical depth of the ray over [a, b] within the lattice's outer box:
// each full cell's run times sigma(material of its slot). A ray along a face
// plane runs in one cell (turbid_lattice_ray).
template <class Sigma>
VORA_HD double turbid_lattice_depth(const TurbidLattice& lattice, const std::int32_t* table,
                                    const TurbidLatticeRay& r, double a, double b, const Sigma& sigma) {
    double enter = 0.0;
    double leave = 0.0;
    if (!turbid_lattice_span(lattice, r, enter, leave)) {
        return 0.0;
    }
    a = a > enter ? a : enter;
    b = b < leave ? b : leave;
    if (!(b > a)) {
        return 0.0;
    }
    TurbidLatticeWalk w;
    turbid_lattice_walk_from(r, a, w);
    const std::int64_t count = std::int64_t(lattice.cells[0]) * lattice.cells[1] * lattice.cells[2];
    // Where each cell's instance and material lie: the slot steps along with the cell.
    const std::int32_t* instances = table + lattice.first_cell;
    const std::int32_t* materials = lattice.material_id < 0 ? instances + count : nullptr;
    const bool full = (lattice.flags & turbid_lattice_full) != 0;
    const std::uint64_t nx = std::uint64_t(lattice.cells[0]);
    const std::uint64_t ny = std::uint64_t(lattice.cells[1]);
    const std::uint64_t nz = std::uint64_t(lattice.cells[2]);
    // One axis a step (a step across an edge or corner crosses a cell of no length); each plane a
    // cell's width in t past the last, near enough for a sum of lengths. Each axis keeps its walk in
    // registers of its own.
    const double ix = r.du[0] != 0.0 ? 1.0 / fabs(r.du[0]) : 0.0;
    const double iy = r.du[1] != 0.0 ? 1.0 / fabs(r.du[1]) : 0.0;
    const double iz = r.du[2] != 0.0 ? 1.0 / fabs(r.du[2]) : 0.0;
    double tx = w.next_t[0], ty = w.next_t[1], tz = w.next_t[2];
    std::int64_t cx = w.cell[0], cy = w.cell[1], cz = w.cell[2];
    const std::int64_t mx = w.move[0], my = w.move[1], mz = w.move[2];
    const std::int64_t sx = mx, sy = my * std::int64_t(nx), sz = mz * std::int64_t(nx * ny);
    std::int64_t slot = cx + std::int64_t(nx) * (cy + std::int64_t(ny) * cz);
    double depth = 0.0;
    double t = a;
    std::int32_t last_material = -2;
    double last_sigma = 0.0;
    for (;;) {
        const double txy = ty < tx ? ty : tx;
        const double next = tz < txy ? tz : txy;
        const double end = next < b ? next : b;
        if (end > t && std::uint64_t(cx) < nx && std::uint64_t(cy) < ny && std::uint64_t(cz) < nz &&
            (full || instances[slot] >= 0)) {
            const std::int32_t material = materials != nullptr ? materials[slot] : lattice.material_id;
            if (material != last_material) {
                last_material = material;
                last_sigma = sigma(material);
            }
            depth += last_sigma * (end - t);
        }
        if (!(next < b)) {
            return depth;
        }
        t = next > t ? next : t;
        if (tz < txy) {
            cz += mz;
            slot += sz;
            tz += iz;
        } else if (ty < tx) {
            cy += my;
            slot += sy;
            ty += iy;
        } else {
            cx += mx;
            slot += sx;
            tx += ix;
        }
    }
}

// A lattice event as the walks meet it: a boundary hit of the instance of the
// cell entered (or, leaving for an empty cell, of the one left) at step.t of
// the ray from o along d, with that cell's material and the crossed axis as
// its normal, facing the ray; is_back_face for an exit. The walks cross it by
// its primitive (TurbidMediaTable::cross_lattice).
VORA_HD inline backend::RayHit turbid_lattice_hit(const TurbidLattice& lattice, const TurbidLatticeStep& step,
                                                  std::int32_t entered, std::int32_t left, float3 o, float3 d) {
    backend::RayHit hit;
    hit.hit = true;
    hit.t = static_cast<float>(step.t);
    hit.position = o + hit.t * d;
    hit.material_id = step.material;
    hit.instance_id = entered >= 0 ? entered : left;
    hit.primitive_id = entered >= 0 ? turbid_lattice_entry : turbid_lattice_exit;
    hit.global_primitive_id = left;
    const double* e = lattice.axis[step.axis];
    float3 n{static_cast<float>(e[0]), static_cast<float>(e[1]), static_cast<float>(e[2])};
    if (dot(n, d) > 0.0f) {
        n = -n;
    }
    hit.normal = n;
    hit.geometric_normal = n;
    hit.is_back_face = entered < 0;
    return hit;
}

}  // namespace vora::embree

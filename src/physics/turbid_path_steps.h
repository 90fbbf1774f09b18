#pragma once

// Steps of a backward path through optical turbid media that do not depend on
// the backend, shared by the CPU tracer and the GPU ray program. Scene
// traversal comes in as callables: trace(origin, direction, t_min, t_max,
// skip) gives the closest RayHit in that range that skip does not exclude
// (with the copies of a periodic scene's geometry that reach into its tile),
// medium_of(material_id) the medium a material bounds or -1.

#include <math.h>

#include <cstdint>

#include "physics/bsdf.h"
#include "physics/optical_turbid_medium.h"
#include "physics/periodic_tile.h"
#include "physics/planck.h"
#include "physics/rng.h"
#include "physics/turbid_lattice.h"
#include "physics/turbid_membership.h"
#include "platform/portability.h"

namespace vora::embree {

inline constexpr float turbid_no_hit_distance = 1e16f;
inline constexpr float turbid_no_box_exit = 3.0e38f;
inline constexpr int turbid_max_enclosing_casts = 128;
// Lattice cells a cast may cross on top of its casts.
inline constexpr std::int32_t turbid_max_lattice_events = 1 << 16;

// The media records of a scene, with the outward record of every instance
// (turbid_instance_outward): the side of its boundary mesh (+1: its winding
// normals point out, -1: in, 0: unknown) and its clear flags.
struct TurbidMediaTable {
    const OpticalTurbidMediumData* records = nullptr;
    std::int32_t count = 0;
    const std::int32_t* instance_outward = nullptr;
    std::int32_t instance_count = 0;
    // turbid_slab_floats an instance (turbid_instance_slabs), or none; with
    // the tile of a periodic scene, whose copies lie one tile over.
    const float* instance_slabs = nullptr;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    // Per instance, the voxel lattice it is a cell of (-1 for none), or none;
    // with the lattices and their cell table.
    const std::int32_t* instance_lattice = nullptr;
    const TurbidLattice* lattices = nullptr;
    const std::int32_t* lattice_cells = nullptr;
    // The medium of each material (-1 for none), for the cells of a lattice
    // whose cells hold several media, and the record no medium's extinction
    // exceeds (optical_turbid_majorant); without it every lattice's walk
    // holds one medium per event.
    const std::int32_t* material_medium = nullptr;
    std::int32_t material_count = 0;
    const OpticalTurbidMediumData* majorant = nullptr;
    // Each material's extinction along directions whose vertical component
    // is sun_mu (material_turbid_extinctions), or none.
    const float* sun_extinction = nullptr;
    float sun_mu = 2.0f;

    // Whether instance is a cell of a lattice whose cells hold several media:
    // a walk across whole lattices holds the cell it entered the lattice by,
    // while the cells it runs in past it may hold other media.
    VORA_HD bool varied(std::int32_t instance) const {
        const std::int32_t lattice = lattice_of(instance);
        return majorant != nullptr && lattice >= 0 && lattices != nullptr && lattices[lattice].material_id < 0;
    }

    VORA_HD bool any_varied(const ActiveTurbidMedia& active) const {
        for (std::int32_t k = 0; majorant != nullptr && k < active.count; ++k) {
            if (varied(active.instance_id[k])) {
                return true;
            }
        }
        return false;
    }

    VORA_HD std::int32_t medium_of_material(std::int32_t material) const {
        return material_medium != nullptr && material >= 0 && material < material_count && material_medium[material] >= 0
                   ? material_medium[material]
                   : -1;
    }

    // The lattice coordinates of the ray from origin along d in instance's
    // lattice, or in the tile copy of it, whose full cell it runs in at t,
    // with that cell's slot; false where it runs in none. Not exact: at a
    // face crossed at t either cell (for a point drawn at random).
    VORA_HD bool cell_ray(std::int32_t instance, float3 origin, float3 d, float t, TurbidLatticeRay& r,
                          std::int64_t& slot, bool exact = true) const {
        const std::int32_t lattice = lattice_of(instance);
        if (lattice < 0 || lattices == nullptr) {
            return false;
        }
        const TurbidLattice& l = lattices[lattice];
        const ShiftRange shifted = lattice_shifts(instance, l);
        for (std::int32_t k = shifted.first; k < shifted.end; ++k) {
            r = turbid_lattice_ray(l, origin, d, tile_shift(k));
            slot = exact ? turbid_lattice_slot_at(l, r, t) : turbid_lattice_slot_near(l, r, t);
            if (slot >= 0 && lattice_cells[l.first_cell + slot] >= 0) {
                return true;
            }
        }
        return false;
    }

    // The medium and cell (instance) of instance's lattice that the ray from
    // origin along d runs in at t; false where it runs in none.
    VORA_HD bool cell_medium_at(std::int32_t instance, float3 origin, float3 d, float t, std::int32_t& medium,
                                std::int32_t& cell, bool exact = true) const {
        TurbidLatticeRay r;
        std::int64_t slot = -1;
        if (!cell_ray(instance, origin, d, t, r, slot, exact)) {
            return false;
        }
        const TurbidLattice& l = lattices[lattice_of(instance)];
        cell = turbid_copy_key(lattice_cells[l.first_cell + slot], turbid_key_shift(instance));
        medium = medium_of_material(turbid_lattice_material(l, lattice_cells, slot));
        return medium >= 0;
    }

    // The optical depth along d of the cells of instance's lattice that the
    // ray from origin runs in over [a, b], each with its own medium.
    VORA_HD float lattice_depth(std::int32_t instance, float3 origin, float3 d, float a, float b) const {
        const std::int32_t lattice = lattice_of(instance);
        if (!(b > a) || lattice < 0 || lattices == nullptr) {
            return 0.0f;
        }
        // The lattice, or its tile copy, whose outer box holds the middle of the stretch.
        const TurbidLattice& l = lattices[lattice];
        const double middle = 0.5 * (double(a) + double(b));
        TurbidLatticeRay r;
        bool held = false;
        const ShiftRange shifted = lattice_shifts(instance, l);
        for (std::int32_t k = shifted.first; k < shifted.end && !held; ++k) {
            r = turbid_lattice_ray(l, origin, d, tile_shift(k));
            held = true;
            for (int axis = 0; axis < 3; ++axis) {
                const double u = r.u0[axis] + middle * r.du[axis];
                held = held && u >= 0.0 && u <= double(l.cells[axis]);
            }
        }
        if (!held) {
            return 0.0f;
        }
        const bool along_sun = sun_extinction != nullptr && d.z == sun_mu;
        // Along the sun the table holds each material's; else the direction's place in the records' tables.
        const TurbidProjectionAngle angle = along_sun ? TurbidProjectionAngle{} : turbid_projection_angle(d.z);
        const auto sigma = [&](std::int32_t material) {
            if (along_sun) {
                return material >= 0 && material < material_count ? double(sun_extinction[material]) : 0.0;
            }
            const std::int32_t medium = medium_of_material(material);
            return medium >= 0 && medium < count ? double(optical_turbid_extinction(records[medium], angle)) : 0.0;
        };
        return static_cast<float>(turbid_lattice_depth(l, lattice_cells, r, double(a), double(b), sigma));
    }

    // The extinction along angle of the medium of slot k of active, that of
    // the majorant for a cell of a lattice of several media.
    VORA_HD float drawn_extinction(const ActiveTurbidMedia& active, std::int32_t k, TurbidProjectionAngle angle) const {
        return varied(active.instance_id[k]) ? optical_turbid_extinction(*majorant, angle)
                                             : extinction(active.medium_id[k], angle);
    }

    // The cell of instance's lattice (or of the tile copy of it that instance
    // is keyed by) that the ray from origin along d runs in at t; instance
    // itself where it is no lattice cell or t lies in none.
    VORA_HD std::int32_t lattice_cell(std::int32_t instance, float3 origin, float3 d, float t) const {
        const std::int32_t lattice = lattice_of(instance);
        if (lattice < 0 || lattices == nullptr) {
            return instance;
        }
        const std::int32_t shift = turbid_key_shift(instance);
        const std::int32_t cell = turbid_lattice_cell_at(lattices[lattice], lattice_cells,
                                                         turbid_lattice_ray(lattices[lattice], origin, d, tile_shift(shift)), t);
        return cell >= 0 ? turbid_copy_key(cell, shift) : instance;
    }

    VORA_HD std::int32_t lattice_of(std::int32_t instance) const {
        return instance_lattice != nullptr && known(instance) ? instance_lattice[turbid_key_instance(instance)] : -1;
    }

    // Crosses a lattice event (turbid_lattice_event) into the cell entered:
    // no cell of its lattice (or of the tile copy held apart that the event
    // lies in) is held past it but the one entered, an instance of medium.
    // Returns whether the ray leaves the medium there.
    VORA_HD bool cross_lattice(ActiveTurbidMedia& active, const backend::RayHit& hit, std::int32_t medium,
                               std::int32_t instance_count = -1) const {
        const std::int32_t lattice = lattice_of(hit.instance_id);
        const std::int32_t shift = turbid_key_shift(hit.instance_id);
        for (std::int32_t k = 0; lattice >= 0 && k < active.count;) {
            if (lattice_of(active.instance_id[k]) == lattice && turbid_key_shift(active.instance_id[k]) == shift) {
                remove_turbid_member(active, k);
            } else {
                ++k;
            }
        }
        if (hit.global_primitive_id >= 0) {
            cross_turbid_boundary(active, medium, hit.global_primitive_id, true, instance_count);
        }
        if (hit.primitive_id == turbid_lattice_exit) {
            return true;
        }
        cross_turbid_boundary(active, medium, hit.instance_id, false, instance_count);
        return false;
    }

    // The outward side of a boundary of medium on instance: the mesh's own,
    // else the medium's declared orientation.
    VORA_HD std::int32_t outward(std::int32_t medium, std::int32_t instance) const {
        const std::int32_t side = known(instance) ? turbid_outward_side(instance_outward[turbid_key_instance(instance)]) : 0;
        if (side != 0) {
            return side;
        }
        if (records != nullptr && medium >= 0 && medium < count && records[medium].orientation < 0) {
            return -1;
        }
        return 1;
    }

    // Whether crossing hit (a boundary of medium) leaves the medium.
    VORA_HD bool leaves(const backend::RayHit& hit, std::int32_t medium) const {
        return turbid_crossing_leaves(hit.is_back_face, outward(medium, hit.instance_id));
    }

    // Whether p may lie in instance (or a tile copy of it): false only when
    // it lies outside the instance's box by more than the rounding of p.
    VORA_HD bool may_hold(std::int32_t instance, float3 p) const {
        const float* slabs = slabs_of(instance);
        if (slabs == nullptr) {
            return true;
        }
        const float slack = turbid_box_slack(slabs, p);
        const ShiftRange shifted = box_shifts(instance, slabs);
        for (std::int32_t k = shifted.first; k < shifted.end; ++k) {
            if (turbid_slabs_hold(slabs, p - tile_shift(k), slack)) {
                return true;
            }
        }
        return false;
    }

    // What a crossing at p along d meets of instance's box and its tile copies,
    // looked at once: run, how far the ray runs in the box or a copy, the
    // longest (0 where none holds p, -1 for an instance without a box; slack,
    // a lower bound, where p lies deep in a box no other copy needs looking
    // at, turbid_slabs_deep); along,
    // whether that run lies along a face plane of the box; edge (looked at only
    // with edges), whether p lies on an edge or corner of a copy holding it.
    struct BoxContact {
        float run = -1.0f;
        bool along = false;
        bool edge = true;
    };
    // With reach, a p that no copy holds within slack is looked at again with
    // slack grown by reach: a hit point that the rounding of its distance
    // along a long ray put off the face it lies on (turbid_hit_rounding).
    VORA_HD BoxContact contact(std::int32_t instance, float3 p, float3 d, bool edges = true,
                               float reach = 0.0f) const {
        BoxContact c;
        const float* slabs = slabs_of(instance);
        if (slabs == nullptr) {
            return c;
        }
        const float m = turbid_largest_coordinate(p);
        const float slack = turbid_box_slack_at(slabs, m);
        const TurbidSlabOffsets rates = turbid_slab_rates(slabs, d);
        float run = 0.0f;
        c.edge = false;
        const ShiftRange shifted = box_shifts(instance, slabs);
        bool any = false;
        for (int pass = 0; pass < 2 && !any; ++pass) {
            const float held = pass == 0 ? slack : slack + reach;
            for (std::int32_t k = shifted.first; k < shifted.end; ++k) {
                TurbidSlabOffsets q;
                if (turbid_slabs_hold(slabs, p - tile_shift(k), held, q)) {
                    any = true;
                    if (k == shifted.first && (shifted.end - shifted.first == 1 || one_copy_at(slabs, m)) &&
                        turbid_slabs_deep(slabs, q, rates, slack)) {
                        c.run = slack;
                        return c;
                    }
                    const float span = turbid_slabs_span(slabs, q, rates, slack);
                    if (span > run) {
                        run = span;
                        c.along = turbid_slabs_along_face(slabs, q, rates, span, slack);
                    }
                    c.edge = c.edge || (edges && turbid_slabs_faces_at(slabs, q, slack) >= 2);
                    if (one_copy_at(slabs, m)) {
                        break;
                    }
                }
            }
            if (!(reach > 0.0f)) {
                break;
            }
        }
        c.run = run > slack ? run : 0.0f;
        return c;
    }

    // How far the ray from p along d runs in instance's box or a tile copy of
    // it, as contact gives it.
    VORA_HD float run_in_box(std::int32_t instance, float3 p, float3 d) const {
        return contact(instance, p, d, false).run;
    }

    // Whether crossing hit along d into medium enters nothing: it enters the
    // instance only at an edge or corner of its box (the intersector may count
    // a ray through an edge as crossing one face there and not the other, and
    // the ray would never leave), or it runs along a face of the box where
    // another instance of the medium that active holds goes on (a ray in the
    // face plane of touching boxes is in the medium once).
    VORA_HD bool enters_nothing(const backend::RayHit& hit, float3 d, std::int32_t medium,
                                const ActiveTurbidMedia& active) const {
        return enters_nothing(contact(hit.instance_id, hit.position, d, false), hit, d, medium, active);
    }
    // The same with the crossed box's contact already looked at.
    VORA_HD bool enters_nothing(const BoxContact& box, const backend::RayHit& hit, float3 d, std::int32_t medium,
                                const ActiveTurbidMedia& active) const {
        if (box.run == 0.0f) {
            return true;
        }
        if (box.run < 0.0f || !box.along) {
            return false;
        }
        for (std::int32_t k = 0; k < active.count; ++k) {
            if (active.medium_id[k] == medium && active.instance_id[k] != hit.instance_id &&
                run_in_box(active.instance_id[k], hit.position, d) > 0.0f) {
                return true;
            }
        }
        return false;
    }

    // Whether the ray from p along d runs in instance's box or a tile copy of
    // it past slack; true for an instance without a box.
    VORA_HD bool runs_in_box(std::int32_t instance, float3 p, float3 d) const {
        const float* slabs = slabs_of(instance);
        if (slabs == nullptr) {
            return true;
        }
        const float m = turbid_largest_coordinate(p);
        const float slack = turbid_box_slack_at(slabs, m);
        const ShiftRange shifted = box_shifts(instance, slabs);
        for (std::int32_t k = shifted.first; k < shifted.end; ++k) {
            TurbidSlabOffsets q;
            if (turbid_slabs_hold(slabs, p - tile_shift(k), slack, q)) {
                if (turbid_slabs_span(slabs, q, turbid_slab_rates(slabs, d), slack) > slack) {
                    return true;
                }
                if (one_copy_at(slabs, m)) {
                    return false;
                }
            }
        }
        return false;
    }

    // Whether p lies on an edge or corner of instance's box or a tile copy of
    // it (within slack of the faces of two axes); true for an instance
    // without a box.
    VORA_HD bool at_box_edge(std::int32_t instance, float3 p) const {
        const float* slabs = slabs_of(instance);
        if (slabs == nullptr) {
            return true;
        }
        const float m = turbid_largest_coordinate(p);
        const float slack = turbid_box_slack_at(slabs, m);
        const ShiftRange shifted = box_shifts(instance, slabs);
        for (std::int32_t k = shifted.first; k < shifted.end; ++k) {
            TurbidSlabOffsets q;
            if (turbid_slabs_hold(slabs, p - tile_shift(k), slack, q)) {
                const int faces = turbid_slabs_faces_at(slabs, q, slack);
                if (faces >= 2 || one_copy_at(slabs, m)) {
                    return faces >= 2;
                }
            }
        }
        return false;
    }

    // Ends, at a crossing of hit along d on an edge or corner of its box, the
    // membership of every held instance whose box the ray no longer runs in:
    // a ray that leaves a box through an edge or corner, where touching boxes
    // meet, may cross no face of it there.
    VORA_HD void leave_passed_boxes(ActiveTurbidMedia& active, const backend::RayHit& hit, float3 d) const {
        if (active.count == 0 || !at_box_edge(hit.instance_id, hit.position)) {
            return;
        }
        leave_boxes_behind(active, hit.position, d);
    }
    // Ends the membership of every held instance whose box the ray from p
    // along d no longer runs in.
    VORA_HD void leave_boxes_behind(ActiveTurbidMedia& active, float3 p, float3 d) const {
        for (std::int32_t k = 0; k < active.count;) {
            if (!runs_in_box(active.instance_id[k], p, d)) {
                remove_turbid_member(active, k);
            } else {
                ++k;
            }
        }
    }

    // Where the ray from origin along d, at start on it, leaves the box of
    // instance at the latest (start itself when that point lies outside it),
    // if that comes before limit by more than rounding; else, and for an
    // instance without a box, turbid_no_box_exit.
    VORA_HD float box_exit_before(std::int32_t instance, float3 origin, float3 d, float start, float limit) const {
        const float* slabs = slabs_of(instance);
        if (slabs == nullptr) {
            return turbid_no_box_exit;
        }
        const float3 x = origin + start * d;
        const float m = turbid_largest_coordinate(x);
        const float slack = turbid_box_slack_at(slabs, m);
        float exit = start;
        const ShiftRange shifted = box_shifts(instance, slabs);
        for (std::int32_t k = shifted.first; k < shifted.end; ++k) {
            TurbidSlabOffsets p;
            if (turbid_slabs_hold(slabs, x - tile_shift(k), slack, p)) {
                exit = turbid_greater(exit, start + turbid_slabs_span(slabs, p, turbid_slab_rates(slabs, d), slack));
                if (exit >= limit - turbid_box_slack(slabs, origin + exit * d)) {
                    return turbid_no_box_exit;
                }
                if (one_copy_at(slabs, m)) {
                    break;
                }
            }
        }
        return exit;
    }

    VORA_HD const float* slabs_of(std::int32_t instance) const {
        // A lattice cell has no record: the walks tell its faces by the lattice.
        if (instance_slabs == nullptr || !known(instance) || lattice_of(instance) >= 0) {
            return nullptr;
        }
        const float* slabs = instance_slabs + turbid_slab_floats * static_cast<std::int64_t>(turbid_key_instance(instance));
        return slabs[15] > 0.0f ? slabs : nullptr;
    }
    // The shifts to the instance (the first) and its tile copies: tile_shift(k) for k below shifts().
    VORA_HD std::int32_t shifts() const { return tile_x > 0.0f && tile_y > 0.0f ? 9 : 1; }
    // The shifts tile_shift(k), k in [first, end), at which the volume
    // instance names lies: the tile copy's alone for a copy held apart
    // (turbid_copy_key), the instance's own alone for one whose copies are
    // held apart (apart), else the instance's and all its copies'.
    struct ShiftRange {
        std::int32_t first;
        std::int32_t end;
    };
    VORA_HD ShiftRange shifts_of(std::int32_t instance, bool apart) const {
        const std::int32_t first = turbid_key_shift(instance);
        return {first, first > 0 || apart ? first + 1 : shifts()};
    }
    // Those of a box with slabs, and of a cell of lattice l.
    VORA_HD ShiftRange box_shifts(std::int32_t instance, const float* slabs) const {
        return shifts_of(instance, turbid_slabs_hold_copies_apart(slabs));
    }
    VORA_HD ShiftRange lattice_shifts(std::int32_t instance, const TurbidLattice& l) const {
        return shifts_of(instance, (l.flags & turbid_lattice_own_copies) != 0);
    }
    // Whether no copy but the first that holds a point near p need be looked
    // at (turbid_box_one_copy); always without tile copies.
    VORA_HD bool one_copy(const float* slabs, float3 p) const { return one_copy_at(slabs, turbid_largest_coordinate(p)); }
    // The same at a point with largest coordinate m.
    VORA_HD bool one_copy_at(const float* slabs, float m) const {
        return shifts() == 1 || turbid_box_one_copy(slabs, m, tile_x, tile_y);
    }
    VORA_HD float3 tile_shift(std::int32_t k) const {
        const std::int32_t i = k % 3;
        const std::int32_t j = k / 3;
        return float3{i == 0 ? 0.0f : (i == 1 ? tile_x : -tile_x), j == 0 ? 0.0f : (j == 1 ? tile_y : -tile_y),
                      0.0f};
    }

    // Whether a ray leaving instance meets nothing near its exit point, and
    // whether one leaving a point of its surface does. The flags weigh no
    // tile copies or faces: a walk that wraps at the tile faces of a repeated
    // scene (repetitions > 0) looks behind every event.
    VORA_HD bool clear_exit(std::int32_t instance, std::int32_t repetitions = 0) const {
        return clear(instance, repetitions, turbid_clear_exit_flag);
    }
    VORA_HD bool clear_departure(std::int32_t instance, std::int32_t repetitions = 0) const {
        return clear(instance, repetitions, turbid_clear_departure_flag);
    }
    // Whether instance (or the instance a tile copy's key names) has records.
    VORA_HD bool known(std::int32_t instance) const {
        return instance_outward != nullptr && instance >= 0 && turbid_key_instance(instance) < instance_count;
    }
    VORA_HD bool clear(std::int32_t instance, std::int32_t repetitions, std::int32_t flag) const {
        return repetitions <= 0 && known(instance) &&
               (turbid_outward_flags(instance_outward[turbid_key_instance(instance)]) & flag) != 0;
    }

    VORA_HD float extinction(std::int32_t id, float mu) const {
        return extinction(id, turbid_projection_angle(mu));
    }
    VORA_HD float extinction(std::int32_t id, TurbidProjectionAngle angle) const {
        if (records == nullptr || id < 0 || id >= count) {
            return 0.0f;
        }
        return optical_turbid_extinction(records[id], angle);
    }
};

// Enters or leaves the medium of boundary hit, crossed along d
// (cross_turbid_boundary), except where the crossing enters nothing
// (enters_nothing), and ends the membership of the boxes the ray has left
// (leave_passed_boxes). Returns whether the crossing leaves.
VORA_HD inline bool cross_turbid_face(const TurbidMediaTable& table, ActiveTurbidMedia& active,
                                      const backend::RayHit& hit, std::int32_t medium, float3 d,
                                      std::int32_t instance_count = -1) {
    if (turbid_lattice_event(hit)) {
        return table.cross_lattice(active, hit, medium, instance_count);
    }
    const bool leaves = table.leaves(hit, medium);
    if (leaves) {
        cross_turbid_boundary(active, medium, hit.instance_id, true, instance_count);
        table.leave_passed_boxes(active, hit, d);
        return true;
    }
    // An entry looks at the crossed box once for both checks.
    const TurbidMediaTable::BoxContact box =
        table.contact(hit.instance_id, hit.position, d, true, turbid_hit_rounding(hit.t));
    if (!table.enters_nothing(box, hit, d, medium, active)) {
        cross_turbid_boundary(active, medium, hit.instance_id, false, instance_count);
    }
    if (active.count > 0 && box.edge) {
        table.leave_boxes_behind(active, hit.position, d);
    }
    return false;
}

// Periodic tiling and height range of a scene, as the turbid steps need them.
struct TurbidTiling {
    std::int32_t repetitions = 0;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    float min_height = 0.0f;
    float max_height = 0.0f;
    const HeightBands* bands = nullptr;  // the heights holding geometry, when known
};

// Optical depth of one path segment through the media; the per-slot shares
// refer to the slots of the path's own ActiveTurbidMedia.
struct TurbidSegmentDepth {
    float optical_depth = 0.0f;
    bool blocked = false;
    float shared_length[max_active_turbid_media] = {};
    float shared_optical_depth[max_active_turbid_media] = {};
    // Where each slot's shared stretch begins: the stretches shared in the
    // slots the segment met before it (conditional_hotspot_transmittance).
    float shared_offset[max_active_turbid_media] = {};
};

// The medium instances whose boundary the ray from origin first crosses as an
// exit; at most eight, in the order their boundaries are met. The first cast
// starts at t_min (0 on a tile face, as the walk's next ray does there); each
// later one just behind the face before it, ignoring the faces crossed there.
template <class Trace, class MediumOf>
VORA_HD ActiveTurbidMedia collect_enclosing_turbid_media(const TurbidMediaTable& media, const Trace& trace,
                                                         const MediumOf& medium_of, float3 origin, float3 direction,
                                                         float t_min = 0.0f) {
    ActiveTurbidMedia out;
    const float3 from = origin;
    std::int32_t seen[turbid_max_enclosing_casts];
    int seen_count = 0;
    std::int32_t lattice_events = 0;
    TurbidSkip skip;
    // A lattice's first event tells whether the ray runs in it; the cell it runs in is looked up.
    skip.whole_lattices = true;
    float start = 0.0f;
    for (int cast = 0; cast < turbid_max_enclosing_casts; ++cast) {
        const backend::RayHit hit = trace(origin, direction, cast == 0 ? t_min : 0.0f, 1e30f, &skip);
        if (!hit.hit) {
            break;
        }
        const std::int32_t medium = medium_of(hit.material_id);
        if (turbid_lattice_event(hit)) {
            // The first event of a lattice tells whether the ray runs in a
            // cell of it from t_min: one it leaves later (the cell is the one
            // it runs in at t_min, of its own medium), or the one it enters
            // there. Its later events cost no cast. An exit at t_min leaves
            // it there.
            const bool later = hit.t > (cast == 0 ? t_min : 0.0f);
            // Each tile copy held apart is a lattice of its own.
            const std::int32_t key = -2 - (9 * media.lattice_of(hit.instance_id) + turbid_key_shift(hit.instance_id));
            bool first = (later || hit.primitive_id == turbid_lattice_entry) && medium >= 0 && medium < media.count;
            for (int k = 0; first && k < seen_count; ++k) {
                first = seen[k] != key;
            }
            if (first) {
                seen[seen_count++] = key;
                std::int32_t held = later ? hit.global_primitive_id : hit.instance_id;
                std::int32_t held_medium = medium;
                if (later && held >= 0) {
                    std::int32_t cell = -1;
                    std::int32_t cell_medium = -1;
                    if (media.cell_medium_at(hit.instance_id, origin, direction, cast == 0 ? t_min : 0.0f,
                                             cell_medium, cell) &&
                        cell_medium < media.count) {
                        held = cell;
                        held_medium = cell_medium;
                    }
                }
                if (held >= 0 && turbid_member_slot(out, held_medium, held) < 0 &&
                    !add_turbid_member(out, held_medium, held)) {
                    return out;
                }
            } else if (++lattice_events < turbid_max_lattice_events) {
                --cast;
            }
            skip_crossed_face(skip, origin, start, hit.position, direction, hit.t, hit.instance_id, hit.primitive_id,
                              false, fabsf(dot(direction, hit.geometric_normal)));
            continue;
        }
        bool first = medium >= 0 && medium < media.count;
        for (int k = 0; first && k < seen_count; ++k) {
            first = seen[k] != hit.instance_id;
        }
        // Only the first crossing of an instance's boundary tells inside from outside.
        if (first) {
            seen[seen_count++] = hit.instance_id;
            // A ray through an edge of an instance it passes by may meet one face there and not the other.
            if (media.leaves(hit, medium) && turbid_member_slot(out, medium, hit.instance_id) < 0 &&
                media.may_hold(hit.instance_id, from)) {
                if (!add_turbid_member(out, medium, hit.instance_id)) {
                    return out;
                }
            }
        }
        skip_crossed_face(skip, origin, start, hit.position, direction, hit.t, hit.instance_id, hit.primitive_id, false,
                          fabsf(dot(direction, hit.geometric_normal)));
    }
    return out;
}

// How many media lying in one tile face a walk looks past for a surface there.
inline constexpr std::int32_t media_looked_past_in_tile_face = 4;

// The look past a medium's side in the tile face that hit lies in, for a
// segment the face ends (turbid_tile_face_ends_segment).
template <class Trace, class MediumOf>
VORA_HD bool turbid_tile_face_looks_past(const Trace& trace, const MediumOf& medium_of, float3 origin,
                                         float3 direction, const TileSegment& segment, const TurbidSkip* skip,
                                         backend::RayHit& hit, std::int32_t& medium) {
    TurbidSkip past = skip != nullptr ? *skip : TurbidSkip{};
    past.window = segment.t_max;
    // From as far before the side as the segment reaches past the face.
    const float reach = segment.t_max - segment.exit.distance;
    const float from = hit.t - reach > 0.0f ? hit.t - reach : 0.0f;
    backend::RayHit side = hit;
    for (std::int32_t k = 0; k < media_looked_past_in_tile_face; ++k) {
        turbid_skip_detail::append(past, side.instance_id, -1, segment.t_max);
        side = trace(origin, direction, from, segment.t_max, &past);
        if (!side.hit) {
            return true;
        }
        const std::int32_t side_medium = medium_of(side.material_id);
        if (side_medium < 0) {
            hit = side;
            medium = side_medium;
            return false;
        }
    }
    return true;
}

// tile_face_ends_segment for a turbid walk's hit (medium: its medium, -1 for
// a surface). A segment ending at a tile face on the side of a medium lying in
// that face first looks at what else lies there: a surface in the face, or a
// tile copy of one, lies at the side's distance, where the intersector reports
// either. hit and medium become that surface's, met before the walk wraps.
// trace(origin, direction, t_min, t_max, skip) is the walk's query, skip its list.
template <class Trace, class MediumOf>
VORA_HD bool turbid_tile_face_ends_segment(const Trace& trace, const MediumOf& medium_of, float3 origin,
                                           float3 direction, const TileSegment& segment, const TurbidSkip* skip,
                                           backend::RayHit& hit, std::int32_t& medium) {
    if (!tile_face_ends_segment(segment, hit.hit, hit.t, medium >= 0, hit.geometric_normal)) {
        return false;
    }
    return !hit.hit || turbid_tile_face_looks_past(trace, medium_of, origin, direction, segment, skip, hit, medium);
}

// Whether a point lies above or below every geometry of the scene (heights
// min_height..max_height), where no medium can enclose it.
VORA_HD inline bool beyond_scene_heights(float3 p, float min_height, float max_height) {
    return p.z > max_height || p.z < min_height;
}

// Collects into out and appends every new pair to running (when given), as
// many as it holds; the path goes on past the rest.
template <class Trace, class MediumOf>
VORA_HD void merge_enclosing_turbid_media(const TurbidMediaTable& media, const Trace& trace, const MediumOf& medium_of,
                                          float3 origin, float3 direction, ActiveTurbidMedia& out,
                                          ActiveTurbidMedia* running, float t_min = 0.0f) {
    const ActiveTurbidMedia found = collect_enclosing_turbid_media(media, trace, medium_of, origin, direction, t_min);
    if (running != nullptr) {
        for (std::int32_t i = 0; i < found.count; ++i) {
            if (turbid_member_slot(*running, found.medium_id[i], found.instance_id[i]) >= 0) {
                continue;
            }
            if (running->count >= max_active_turbid_media) {
                break;
            }
            const std::int32_t slot = running->count++;
            running->medium_id[slot] = found.medium_id[i];
            running->instance_id[slot] = found.instance_id[i];
            running->observation_distance[slot] = 0.0f;
        }
    }
    out = found;
}

// The optical depth from which a sun segment passes nothing: exp(-depth) is 0
// in doubles (from 745).
inline constexpr float turbid_opaque_depth = 750.0f;

// Whether the segment's transmittance (turbid_shadow_transmittance, or the
// plain exp(-depth)) is 0 however far it goes on: its depth that no gap shared
// with the camera ray (reference) credits, and each shared medium's depth past
// the most the hot spot credits it (the camera ray's length there times the
// leaf area density, the Ross G-function being at most 1), reach
// turbid_opaque_depth together. Both only grow as the segment goes on.
VORA_HD inline bool turbid_segment_opaque(const TurbidMediaTable& media, const TurbidSegmentDepth& segment,
                                          const ActiveTurbidMedia* reference) {
    if (!(segment.optical_depth >= turbid_opaque_depth)) {
        return false;
    }
    float uncredited = segment.optical_depth;
    for (std::int32_t i = 0; reference != nullptr && i < reference->count; ++i) {
        const std::int32_t id = reference->medium_id[i];
        if (id < 0 || id >= media.count) {
            continue;
        }
        const float credit = reference->observation_distance[i] * media.records[id].leaf_area_density;
        uncredited -= tile_detail::smaller(segment.shared_optical_depth[i], credit);
    }
    return uncredited >= turbid_opaque_depth;
}

// A level segment whose course closes on itself (closed_round) gains in each
// round it skips the depth and shared shares of its first whole round, from
// its first tile face (first) to now (segment); rounds: the faces skipped
// over the faces of a round.
VORA_HD inline void add_skipped_rounds(TurbidSegmentDepth& segment, const TurbidSegmentDepth& first, float rounds) {
    segment.optical_depth += rounds * (segment.optical_depth - first.optical_depth);
    for (std::int32_t j = 0; j < max_active_turbid_media; ++j) {
        segment.shared_length[j] += rounds * (segment.shared_length[j] - first.shared_length[j]);
        segment.shared_optical_depth[j] += rounds * (segment.shared_optical_depth[j] - first.shared_optical_depth[j]);
    }
}

// Optical depth from origin along direction out of the scene, through the
// neighbouring tiles; blocked when an ordinary surface or an endless medium
// stops it. The shares of the reference slots (when given) are kept apart.
// A level course that closes on itself skips its rounds between the first
// and the last (skip_closed_rounds), gaining the first's depth in each; the
// walk ends once nothing passes (turbid_segment_opaque), and a level one
// between the heights that hold geometry at once (level_course_meets_nothing).
// A ray that starts behind a surface event ignores first_skip there and
// counts from first_start on.
template <class Trace, class MediumOf>
VORA_HD TurbidSegmentDepth turbid_segment_optical_depth(const TurbidMediaTable& media, const TurbidTiling& tiling,
                                                        const Trace& trace, const MediumOf& medium_of, float3 origin,
                                                        float3 direction, const ActiveTurbidMedia* reference,
                                                        ActiveTurbidMedia active, const TurbidSkip* first_skip = nullptr,
                                                        float first_start = 0.0f) {
    TurbidSegmentDepth result;
    float3 o = origin;
    std::int32_t crossings = 0;
    bool from_tile_face = false;
    TurbidSkip skip = first_skip != nullptr ? *first_skip : TurbidSkip{};
    // Only the depth counts, and the reference cells' shares: the segment crosses the other cells of a lattice as one.
    skip.whole_lattices = true;
    skip.whole_kept = reference;
    float start = first_start;
    std::int32_t stalled = 0;
    TileStretch stretch;
    bool on_stretch = false;
    const ClosedRound round = closed_round(direction, tiling.repetitions, tiling.tile_x, tiling.tile_y);
    TurbidSegmentDepth first_face;
    // Tile crossings are bounded by the tiling's own rule, medium faces by
    // turbid_crossing_stalls.
    for (;;) {
        // Whether the next tile face counts matters only once the counted crossings reach the repetitions.
        const bool wraps =
            tiling.repetitions > 0 &&
            (crossings < tiling.repetitions ||
             tile_crossing_allowed(tile_crossing_counts(o, direction, tiling.tile_x, tiling.tile_y, tiling.min_height,
                                                        tiling.max_height),
                                   crossings, tiling.repetitions));
        const TileSegment segment = tile_segment(o, direction, wraps, tiling.tile_x, tiling.tile_y, from_tile_face);
        backend::RayHit hit = trace(o, direction, 0.0f, segment.t_max, &skip);
        from_tile_face = false;
        std::int32_t medium = hit.hit ? medium_of(hit.material_id) : -1;
        const bool crosses_tile =
            turbid_tile_face_ends_segment(trace, medium_of, o, direction, segment, &skip, hit, medium);
        const float end = crosses_tile ? segment.exit.distance : (hit.hit ? hit.t : turbid_no_hit_distance);
        const float length = end > start ? end - start : 0.0f;
        if (active.count > 0) {
            float sigma = 0.0f;
            // Cells of a lattice of several media count each cell's own.
            float cells_depth = 0.0f;
            bool cells = false;
            for (std::int32_t j = 0; j < active.count; ++j) {
                if (media.varied(active.instance_id[j])) {
                    cells = true;
                    cells_depth += media.lattice_depth(active.instance_id[j], o, direction, start, end);
                } else {
                    sigma += media.extinction(active.medium_id[j], direction.z);
                }
            }
            result.optical_depth += sigma * length + cells_depth;
            if (reference != nullptr) {
                float shared_before = 0.0f;
                for (std::int32_t j = 0; j < reference->count; ++j) {
                    shared_before += fminf(result.shared_length[j], reference->observation_distance[j]);
                }
                for (std::int32_t j = 0; j < reference->count; ++j) {
                    if (turbid_member_slot(active, reference->medium_id[j], reference->instance_id[j]) >= 0) {
                        if (result.shared_length[j] == 0.0f) result.shared_offset[j] = shared_before;
                        result.shared_length[j] += length;
                        result.shared_optical_depth[j] += media.extinction(reference->medium_id[j], direction.z) * length;
                    }
                }
            }
            // Inside a medium with nothing ahead, the ray never gets out.
            if (!hit.hit && !crosses_tile && (sigma > 0.0f || cells)) {
                result.blocked = true;
                return result;
            }
        }
        if (!crosses_tile) {
            if (!hit.hit) {
                return result;
            }
            if (medium < 0 || turbid_crossing_stalls(stalled, hit.t, start, hit.position)) {
                result.blocked = true;
                return result;
            }
            const bool leaves = cross_turbid_face(media, active, hit, medium, direction);
            skip_crossed_face(skip, o, start, hit.position, direction, hit.t, hit.instance_id, hit.primitive_id,
                              leaves && media.clear_exit(hit.instance_id, tiling.repetitions),
                              fabsf(dot(direction, hit.geometric_normal)));
            continue;
        }
        if (turbid_segment_opaque(media, result, reference)) {
            return result;
        }
        if (!on_stretch) {
            first_face = result;
        }
        const std::int32_t walked = crossings;
        skip_closed_rounds(stretch, round, crossings, tiling.repetitions, tiling.tile_x, tiling.tile_y);
        if (crossings != walked) {
            const std::int32_t faces = (round.x < 0 ? -round.x : round.x) + (round.y < 0 ? -round.y : round.y);
            add_skipped_rounds(result, first_face, static_cast<float>(crossings - walked) / static_cast<float>(faces));
        }
        crossings += tile_crossing_counts(o, direction, tiling.tile_x, tiling.tile_y, tiling.min_height,
                                          tiling.max_height)
                         ? 1
                         : 0;
        turbid_tile_crossing_gets_on(stalled, segment.exit.distance, start, o + segment.exit.distance * direction);
        o = wrap_along_stretch(stretch, on_stretch, o, direction, tiling.tile_x, tiling.tile_y);
        on_stretch = true;
        skip.count = 0;
        skip.from = 0.0f;
        start = 0.0f;
        // Above the scene heading up (or below it heading down), or level between the heights that hold
        // geometry, nothing is met any more.
        if (ray_leaves_height_range(o, direction, tiling.min_height, tiling.max_height) ||
            (tiling.bands != nullptr &&
             level_course_meets_nothing(*tiling.bands, o.z, direction, tiling.repetitions - crossings,
                                        tiling.tile_x, tiling.tile_y))) {
            return result;
        }
        active = collect_enclosing_turbid_media(media, trace, medium_of, o, direction, 0.0f);
        from_tile_face = true;
    }
}

// Transmittance of a shadow segment with the gaps it shares with the camera
// ray near the hot spot credited per medium.
VORA_HD inline float turbid_shadow_transmittance(const TurbidMediaTable& media, const TurbidSegmentDepth& segment,
                                                 const ActiveTurbidMedia& active, const float3& source_direction,
                                                 const float3& observation_direction) {
    float product = 1.0f;
    float shared_depth = 0.0f;
    for (std::int32_t i = 0; i < active.count; ++i) {
        const std::int32_t id = active.medium_id[i];
        const float length_inside = segment.shared_length[i];
        const float tau = segment.shared_optical_depth[i];
        if (id < 0 || id >= media.count || length_inside <= 0.0f || tau <= 0.0f) {
            continue;
        }
        // Without an observation path inside the medium the correction falls
        // back to plain attenuation.
        product *= conditional_hotspot_transmittance(media.records[id], tau, length_inside,
                                                     active.observation_distance[i], source_direction,
                                                     observation_direction, segment.shared_offset[i]);
        shared_depth += tau;
    }
    return expf(-fmaxf(segment.optical_depth - shared_depth, 0.0f)) * product;
}

// Credits length to every camera-ray slot whose medium encloses the path.
VORA_HD inline void observe_turbid_length(const ActiveTurbidMedia& active, ActiveTurbidMedia& camera, float length) {
    for (std::int32_t j = 0; j < camera.count; ++j) {
        if (turbid_member_slot(active, camera.medium_id[j], camera.instance_id[j]) >= 0) {
            camera.observation_distance[j] += length;
        }
    }
}

// The slot of the medium a leaf collision belongs to, drawn in proportion to
// extinction along mu; -1 when no active medium attenuates.
VORA_HD inline std::int32_t colliding_turbid_slot(const TurbidMediaTable& media, const ActiveTurbidMedia& active,
                                                  float mu, float u) {
    float sigma[max_active_turbid_media] = {};
    float sigma_sum = 0.0f;
    for (std::int32_t j = 0; j < active.count; ++j) {
        sigma[j] = media.extinction(active.medium_id[j], mu);
        sigma_sum += sigma[j];
    }
    if (sigma_sum <= 0.0f) {
        return -1;
    }
    return turbid_slot_drawn(sigma, active.count, sigma_sum, u);
}

// A leaf collision drawn on the ray from origin along d past from and before
// end through active's media, where a held cell may lie in a lattice of
// several media: such a slot is drawn against the majorant, and a draw is kept
// in proportion to the extinction of the cell it falls in (else the ray goes
// on from there). slot -1 where the ray reaches end.
struct TurbidCollisionDraw {
    float distance = 0.0f;
    std::int32_t slot = -1;
    std::int32_t medium = -1;
    std::int32_t instance = -1;
};

template <class Rng>
VORA_HD TurbidCollisionDraw draw_turbid_collision(const TurbidMediaTable& media, const ActiveTurbidMedia& active,
                                                  float3 origin, float3 d, float from, float end, Rng& rng) {
    TurbidCollisionDraw draw;
    float sigma[max_active_turbid_media] = {};
    float total = 0.0f;
    const TurbidProjectionAngle angle = turbid_projection_angle(d.z);
    for (std::int32_t j = 0; j < active.count; ++j) {
        sigma[j] = media.drawn_extinction(active, j, angle);
        total += sigma[j];
    }
    if (!(total > 0.0f)) {
        return draw;
    }
    for (;;) {
        float at = from - logf(fmaxf(1.0f - rng.uniform(), 1e-7f)) / total;
        if (!(at < end)) {
            return draw;
        }
        // A draw that rounds to where the last one lay moves one float on.
        at = at > from ? at : nextafterf(from, end);
        const std::int32_t slot = turbid_slot_drawn(sigma, active.count, total, rng.uniform());
        std::int32_t medium = active.medium_id[slot];
        std::int32_t cell = -1;
        if (media.varied(active.instance_id[slot])) {
            const float kept =
                media.cell_medium_at(active.instance_id[slot], origin, d, at, medium, cell, false)
                    ? media.extinction(medium, angle)
                    : 0.0f;
            if (rng.uniform() * sigma[slot] >= kept) {
                from = at;
                continue;
            }
        } else {
            cell = media.lattice_cell(active.instance_id[slot], origin, d, at);
        }
        draw.distance = at;
        draw.slot = slot;
        draw.medium = medium;
        draw.instance = cell;
        return draw;
    }
}

// Samples the direction leaving a leaf (local frame), updates the throughput
// of every band and plays Russian roulette; false when the path ends.
VORA_HD inline bool scatter_leaf_throughput(const MaterialData& leaf, const float* params, std::int32_t bands,
                                            bool back, const ThermalEmissivity& thermal, float3 wo,
                                            std::int32_t bounces,
                                            std::int32_t rr_depth, RNG& rng, double* throughput, float3& wi) {
    const float a = rng.uniform();
    const float b1 = rng.uniform();
    const float c = rng.uniform();
    float pdf = 0.0f;
    if (thermal.thermal) {
        sample_thermal_bsdf(leaf, params, bands, thermal, float3{c, b1, a}, wi, pdf);
    } else {
        sample_bsdf_band_averaged(leaf, params, bands, back, float3{c, b1, a}, wi, pdf);
    }
    if (pdf < 1e-8f || wi.z == 0.0f) {
        return false;
    }
    const float cosine = fabsf(wi.z);
    double largest = 0.0;
    RpvShapeMemo memo;
    for (std::int32_t b = 0; b < bands; ++b) {
        const float f = evaluate_mode_bsdf(leaf, b, wo, wi, params, bands, back, thermal, memo);
        double& t = throughput[b];
        t *= static_cast<double>(f * cosine / pdf);
        largest = largest < t ? t : largest;
    }
    if (largest <= static_cast<double>(1e-6f)) {
        return false;
    }
    if (bounces >= rr_depth) {
        const float q = static_cast<float>(largest) < 0.95f ? static_cast<float>(largest) : 0.95f;
        if (q <= 0.0f || rng.uniform() >= q) {
            return false;
        }
        for (std::int32_t b = 0; b < bands; ++b) {
            throughput[b] /= static_cast<double>(q);
        }
    }
    return true;
}

// Sun light of one band scattered by a leaf towards wo, the sun path's
// transmittance t applied.
VORA_HD inline float leaf_sun_light(const MaterialData& leaf, const float* params, std::int32_t bands, std::int32_t b,
                                    bool back, float3 wo, float3 wi_sun, float irradiance, float t) {
    const float f = evaluate_bsdf(leaf.type, leaf.param_offset, b, wo, wi_sun, params, bands, back, false);
    return f * irradiance * fabsf(wi_sun.z) * t;
}

// Leaf temperatures of an instance from its thermal state (arrays of count
// entries, or null) or else from the leaf material.
struct LeafThermalSource {
    float sunlit = 0.0f;
    float shaded = 0.0f;
    float emissivity = -1.0f;  // negative: the material's emissivity per band
    double sunlit_share = 0.5;
};

VORA_HD inline LeafThermalSource leaf_thermal_source(const float* sunlit, const float* shaded, const float* fraction,
                                                     const float* emissivity, std::int32_t count,
                                                     std::int32_t instance, const MaterialData& leaf) {
    LeafThermalSource s;
    if (sunlit != nullptr && shaded != nullptr && fraction != nullptr && emissivity != nullptr && instance >= 0 &&
        instance < count) {
        s.sunlit = sunlit[instance];
        s.shaded = shaded[instance];
        s.emissivity = emissivity[instance];
        const float f = fraction[instance];
        s.sunlit_share = f < 0.0f ? 0.0f : (1.0f < f ? 1.0f : f);
    } else {
        s.sunlit = leaf.scalar_params[3];
        s.shaded = leaf.scalar_params[4];
        if (s.sunlit <= 0.0f || s.shaded <= 0.0f) {
            s.sunlit = s.shaded = leaf.scalar_params[2];
            s.sunlit_share = 0.0;
        }
    }
    return s;
}

// The emissivity a leaf of an instance emits and scatters with in thermal
// mode: the instance's thermal state's (count entries, or null) when it is
// not negative, else the leaf material's parameter 0.
VORA_HD inline ThermalEmissivity leaf_emissivity(bool thermal, const float* emissivity, std::int32_t count,
                                                 std::int32_t instance) {
    ThermalEmissivity e;
    e.thermal = thermal;
    if (thermal && emissivity != nullptr && instance >= 0 && instance < count && emissivity[instance] >= 0.0f) {
        e.overridden = true;
        e.value = emissivity[instance];
    }
    return e;
}

// Thermal radiance of a leaf at wavelength w (nm): sunlit and shaded parts
// mixed by sunlit_share, times emissivity e.
VORA_HD inline double leaf_thermal_radiance(float w, const LeafThermalSource& s, double sunlit_share, double e) {
    return ((1.0 - sunlit_share) * planck_radiance(w, s.shaded) + sunlit_share * planck_radiance(w, s.sunlit)) * e;
}

}  // namespace vora::embree

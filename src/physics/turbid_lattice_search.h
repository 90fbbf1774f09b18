#pragma once

// The first lattice event of a ray among a scene's voxel lattices. A walk
// queries the same ray again past each event it crosses; a thread's memo
// keeps the walk through the lattice of the last event, so the next query
// goes on from there instead of walking again from the ray's start.

#include <cstdint>

#include "physics/turbid_lattice.h"
#include "physics/turbid_membership.h"
#include "platform/portability.h"

namespace vora::embree {

// A lattice's outer box in the world, grown past the rounding of its
// corners: a ray that misses it meets none of the lattice's events.
struct TurbidLatticeBounds {
    double lo[3];
    double hi[3];
};

// How many events met at one float distance a memo keeps.
inline constexpr std::int32_t turbid_lattice_memo_events = 4;

// A thread's walk in the lattice of the last event it found on one ray: the
// walk past that event, and the events met at its float distance up to it
// (turbid_lattice_memo_events at most, count -1 for more). A query from that
// distance meets those again unless its skip list holds every one.
struct TurbidLatticeMemo {
    std::uint64_t serial = 0;
    std::int32_t lattice = -1;
    float3 origin{};
    float3 direction{};
    bool whole = false;
    const ActiveTurbidMedia* kept = nullptr;
    TurbidLatticeRay ray{};
    double leave = 0.0;
    TurbidLatticeWalk walk{};
    float t = -1.0f;
    std::int32_t count = 0;
    std::int32_t instance[turbid_lattice_memo_events];
    std::int32_t primitive[turbid_lattice_memo_events];
};

// Whether the ray from o along d may meet the box in [lo, hi] of its parameter.
VORA_HD inline bool turbid_lattice_bounds_meet(const TurbidLatticeBounds& b, float3 o, float3 d, double lo,
                                               double hi) {
    const double p[3] = {double(o.x), double(o.y), double(o.z)};
    const double v[3] = {double(d.x), double(d.y), double(d.z)};
    for (int a = 0; a < 3; ++a) {
        if (v[a] == 0.0) {
            if (p[a] < b.lo[a] || p[a] > b.hi[a]) {
                return false;
            }
            continue;
        }
        const double t0 = (b.lo[a] - p[a]) / v[a];
        const double t1 = (b.hi[a] - p[a]) / v[a];
        lo = turbid_fmax(lo, turbid_fmin(t0, t1));
        hi = turbid_fmin(hi, turbid_fmax(t0, t1));
    }
    return lo <= hi;
}

// Whether memo's walk goes on for this query: the same scene, lattice, ray
// and whole cells kept, and skip's last crossed event is the memo's, with every
// event met at its float distance listed.
VORA_HD inline bool turbid_lattice_memo_holds(const TurbidLatticeMemo& memo, std::uint64_t serial,
                                              std::int32_t lattice, float3 o, float3 d, const TurbidSkip* skip) {
    if (skip == nullptr || memo.serial != serial || memo.lattice != lattice || memo.count <= 0 ||
        memo.whole != skip->whole_lattices || memo.kept != skip->whole_kept || skip->lattice_t != memo.t || o.x != memo.origin.x ||
        o.y != memo.origin.y || o.z != memo.origin.z || d.x != memo.direction.x || d.y != memo.direction.y ||
        d.z != memo.direction.z) {
        return false;
    }
    for (std::int32_t k = 0; k < memo.count; ++k) {
        if (!turbid_lattice_skips(skip, o, d, memo.instance[k], memo.primitive[k], memo.t)) {
            return false;
        }
    }
    return true;
}

// The first lattice event of the ray from o along d in [lo, hi] that skip
// does not exclude (turbid_lattice_skips), as a hit (turbid_lattice_hit); no
// hit for none. bounds null: no box test. copies: the lattices' tile copies
// instead of the lattices. Of events at one distance the last lattice's is taken. With
// memo (a thread's own, serial the scene's), a query past an event the memo
// found goes on from its walk; the events found are those of a walk from lo.
VORA_HD inline backend::RayHit turbid_lattice_first_hit(const TurbidLattice* lattices,
                                                        const TurbidLatticeBounds* bounds, std::int32_t count,
                                                        const std::int32_t* cells, float3 o, float3 d, float lo,
                                                        float hi, const TurbidSkip* skip, TurbidLatticeMemo* memo,
                                                        std::uint64_t serial, bool copies = false) {
    backend::RayHit best;
    best.t = hi;
    // Past the last lattice event crossed on this ray the events need no reach behind. The walk
    // starts half a float step before it, where events that round to it lie (those the walk
    // crossed there are skipped, one it did not is met).
    double walk_lo = lo;
    if (skip != nullptr && skip->lattice_t > lo && o.x == skip->lattice_origin.x && o.y == skip->lattice_origin.y &&
        o.z == skip->lattice_origin.z && d.x == skip->lattice_direction.x && d.y == skip->lattice_direction.y &&
        d.z == skip->lattice_direction.z) {
        lo = skip->lattice_t;
        walk_lo = double(lo) - 6e-8 * double(lo);
    }
    const bool whole = skip != nullptr && skip->whole_lattices;
    const ActiveTurbidMedia* kept = skip != nullptr ? skip->whole_kept : nullptr;
    // The events met at the float distance of the last one, for the memo.
    float met_t = -1.0f;
    std::int32_t met = 0;
    std::int32_t met_instance[turbid_lattice_memo_events];
    std::int32_t met_primitive[turbid_lattice_memo_events];
    const auto skipped = [&](std::int32_t instance, std::int32_t primitive, float t) {
        if (t != met_t) {
            met_t = t;
            met = 0;
        }
        if (met >= 0 && met < turbid_lattice_memo_events) {
            met_instance[met] = instance;
            met_primitive[met] = primitive;
            ++met;
        } else {
            met = -1;
        }
        return turbid_lattice_skips(skip, o, d, instance, primitive, t);
    };
    std::int32_t found = -1;
    TurbidLatticeRay found_ray{};
    TurbidLatticeWalk found_walk{};
    double found_leave = 0.0;
    for (std::int32_t l = 0; l < count; ++l) {
        const TurbidLattice& lattice = lattices[l];
        if (((lattice.flags & turbid_lattice_tile_copy) != 0) != copies) {
            continue;
        }
        TurbidLatticeStep step;
        std::int32_t entered = -1;
        std::int32_t left = -1;
        TurbidLatticeRay ray;
        TurbidLatticeWalk walk;
        double leave = 0.0;
        met_t = -1.0f;
        met = 0;
        if (memo != nullptr && turbid_lattice_memo_holds(*memo, serial, l, o, d, skip)) {
            ray = memo->ray;
            walk = memo->walk;
            leave = memo->leave;
            met_t = memo->t;
            met = memo->count;
            for (std::int32_t k = 0; k < met; ++k) {
                met_instance[k] = memo->instance[k];
                met_primitive[k] = memo->primitive[k];
            }
        } else {
            if (bounds != nullptr && !turbid_lattice_bounds_meet(bounds[l], o, d, lo, best.t)) {
                continue;
            }
            ray = turbid_lattice_ray(lattice, o, d);
            double enter = 0.0;
            if (!turbid_lattice_span(lattice, ray, enter, leave) || leave < walk_lo || enter > best.t) {
                continue;
            }
            // Start at the box's entry when lo comes before it: the entry is the first event then.
            turbid_lattice_walk_from(ray, walk_lo > enter ? walk_lo : enter, walk);
        }
        if (turbid_lattice_walk_on(lattice, cells, ray, walk, walk_lo, best.t, leave, skipped, step, entered, left, whole,
                                   kept != nullptr ? kept->instance_id : nullptr, kept != nullptr ? kept->count : 0)) {
            best = turbid_lattice_hit(lattice, step, entered, left, o, d);
            found = l;
            found_ray = ray;
            found_walk = walk;
            found_leave = leave;
            if (memo != nullptr && skip != nullptr) {
                memo->count = met;
                for (std::int32_t k = 0; k < met; ++k) {
                    memo->instance[k] = met_instance[k];
                    memo->primitive[k] = met_primitive[k];
                }
                memo->t = met_t;
            }
        }
    }
    if (memo != nullptr && skip != nullptr && found >= 0) {
        memo->serial = serial;
        memo->lattice = found;
        memo->origin = o;
        memo->direction = d;
        memo->whole = whole;
        memo->kept = kept;
        memo->ray = found_ray;
        memo->walk = found_walk;
        memo->leave = found_leave;
    }
    return best;
}

}  // namespace vora::embree

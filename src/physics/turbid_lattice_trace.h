#pragma once

// A scene's voxel lattices as its ray queries meet them: the traversal holds
// none of their cells, and the first lattice event before its hit takes the
// hit's place. Every backend's queries merge the events here.

#include <string.h>

#include <cstdint>

#include "physics/scene_records.h"
#include "physics/turbid_lattice.h"
#include "physics/turbid_membership.h"
#include "platform/portability.h"

namespace vora::embree {

// The lattices of a scene and their cell table (turbid_lattice_build.h);
// count 0 for none.
struct TurbidLatticeTable {
    const TurbidLattice* lattices = nullptr;
    std::int32_t count = 0;
    const std::int32_t* cells = nullptr;
};

VORA_HD inline bool turbid_same_bits(float3 a, float3 b) {
    std::uint32_t x[3];
    std::uint32_t y[3];
    memcpy(x, &a, sizeof x);
    memcpy(y, &b, sizeof y);
    return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
}

// Where a query with skip looks from: skip's from when it lies past t_min.
VORA_HD inline float turbid_query_from(float t_min, const TurbidSkip* skip) {
    return skip != nullptr && skip->from > t_min ? skip->from : t_min;
}

// The first lattice event of the ray in [lo, hi] that skip does not list; no hit for none.
VORA_HD inline backend::RayHit turbid_lattice_first_hit(const TurbidLatticeTable& table, float3 origin,
                                                        float3 direction, float lo, float hi,
                                                        const TurbidSkip* skip) {
    backend::RayHit best;
    best.t = hi;
    const auto skipped = [skip, origin, direction](std::int32_t instance, std::int32_t primitive, float t) {
        return turbid_lattice_skips(skip, origin, direction, instance, primitive, t);
    };
    // Past the last lattice event crossed on this ray the events need no reach behind.
    if (skip != nullptr && skip->lattice_t > lo && turbid_same_bits(origin, skip->lattice_origin) &&
        turbid_same_bits(direction, skip->lattice_direction)) {
        lo = skip->lattice_t;
    }
    for (std::int32_t k = 0; k < table.count; ++k) {
        const TurbidLattice& lattice = table.lattices[k];
        const TurbidLatticeRay ray = turbid_lattice_ray(lattice, origin, direction);
        TurbidLatticeStep step;
        std::int32_t entered = -1;
        std::int32_t left = -1;
        if (turbid_lattice_first_event(lattice, table.cells, ray, lo, best.t, skipped, step, entered, left,
                                       skip != nullptr && skip->whole_lattices)) {
            best = turbid_lattice_hit(lattice, step, entered, left, origin, direction);
        }
    }
    return best;
}

// The closest of hit, the traversal's answer to the query from t_min to
// t_max with skip, and the lattice events before it.
VORA_HD inline backend::RayHit turbid_lattice_merged(const TurbidLatticeTable& table, float3 origin, float3 direction,
                                                     float t_min, float t_max, const TurbidSkip* skip,
                                                     const backend::RayHit& hit) {
    if (table.count == 0) {
        return hit;
    }
    const backend::RayHit event = turbid_lattice_first_hit(table, origin, direction, turbid_query_from(t_min, skip),
                                                           hit.hit ? hit.t : t_max, skip);
    return event.hit ? event : hit;
}

}  // namespace vora::embree

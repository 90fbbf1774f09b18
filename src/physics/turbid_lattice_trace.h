#pragma once

// A scene's voxel lattices as its ray queries meet them: the traversal holds
// none of their cells, and the first lattice event before its hit takes the
// hit's place. Every backend's queries merge the events here.

#include <string.h>

#include <cstdint>

#include "physics/scene_records.h"
#include "physics/turbid_lattice.h"
#include "physics/turbid_lattice_search.h"
#include "physics/turbid_membership.h"
#include "platform/portability.h"

namespace vora::embree {

// The lattices of a scene and their cell table (turbid_lattice_build.h);
// count 0 for none. The queries meet the lattices, or with copies only their
// tile copies (those of the tile copies' scene).
struct TurbidLatticeTable {
    const TurbidLattice* lattices = nullptr;
    std::int32_t count = 0;
    const std::int32_t* cells = nullptr;
    const TurbidLatticeBounds* bounds = nullptr;  // per lattice; null for no box test
    bool copies = false;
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

// The last traversal hit of a walk's queries in a scene with lattices, with
// the query that found it: inside a lattice the walk's next queries repeat
// the ray from a cell face further on, and the hit holds while nothing else
// they skip changed. serial tells the traced scene's build (0 for none) and
// scene the structure traced.
struct TurbidLatticeQueryMemo {
    std::uint64_t serial = 0;
    std::uint64_t scene = 0;
    float3 origin{};
    float3 direction{};
    float t_max = 0.0f;
    float lo = 0.0f;
    TurbidSkip skip;
    backend::RayHit hit;

    VORA_HD static bool is_lattice_entry(const TurbidSkip& skip, std::int32_t k) {
        return skip.primitive[k] == turbid_lattice_entry || skip.primitive[k] == turbid_lattice_exit;
    }

    VORA_HD static bool lists(const TurbidSkip& skip, std::int32_t instance, std::int32_t primitive) {
        for (std::int32_t k = 0; k < skip.count; ++k) {
            if (skip.instance[k] == instance && skip.primitive[k] == primitive) {
                return true;
            }
        }
        return false;
    }

    VORA_HD void keep(std::uint64_t s, std::uint64_t traced, float3 o, float3 d, float far, float near,
                      const TurbidSkip* skipping, const backend::RayHit& found) {
        serial = s;
        scene = traced;
        origin = o;
        direction = d;
        t_max = far;
        lo = near;
        skip = skipping != nullptr ? *skipping : TurbidSkip{};
        hit = found;
    }

    // Whether the hit is the closest of the same ray from near on, past the
    // faces skipping lists: those it lists besides lattice events it listed
    // before, no nearer than then, and those listed before and not now lie
    // before near.
    VORA_HD bool holds(std::uint64_t s, std::uint64_t traced, float3 o, float3 d, float far, float near,
                       const TurbidSkip* skipping) const {
        if (s == 0 || s != serial || traced != scene || far != t_max || near < lo || !turbid_same_bits(o, origin) ||
            !turbid_same_bits(d, direction)) {
            return false;
        }
        if (hit.hit && (hit.t < near || turbid_skips(skipping, hit.instance_id, hit.primitive_id, hit.t))) {
            return false;
        }
        const TurbidSkip none{};
        const TurbidSkip& now = skipping != nullptr ? *skipping : none;
        for (std::int32_t k = 0; k < now.count; ++k) {
            if (!is_lattice_entry(now, k) &&
                (!lists(skip, now.instance[k], now.primitive[k]) || now.window < skip.window)) {
                return false;
            }
        }
        for (std::int32_t k = 0; k < skip.count; ++k) {
            if (!is_lattice_entry(skip, k) && skip.t[k] >= near && !lists(now, skip.instance[k], skip.primitive[k])) {
                return false;
            }
        }
        return true;
    }
};

// The first lattice event of the ray in [lo, hi] that skip does not list; no
// hit for none. memo: a thread's walk memo (turbid_lattice_search.h) or null.
VORA_HD inline backend::RayHit turbid_lattice_first_hit(const TurbidLatticeTable& table, float3 origin,
                                                        float3 direction, float lo, float hi,
                                                        const TurbidSkip* skip, TurbidLatticeMemo* memo = nullptr,
                                                        std::uint64_t serial = 0) {
    return turbid_lattice_first_hit(table.lattices, table.bounds, table.count, table.cells, origin, direction, lo,
                                    hi, skip, memo, serial, table.copies);
}

// The closest of hit, the traversal's answer to the query from t_min to
// t_max with skip, and the lattice events before it (memo as for
// turbid_lattice_first_hit).
VORA_HD inline backend::RayHit turbid_lattice_merged(const TurbidLatticeTable& table, float3 origin, float3 direction,
                                                     float t_min, float t_max, const TurbidSkip* skip,
                                                     const backend::RayHit& hit, TurbidLatticeMemo* memo = nullptr,
                                                     std::uint64_t serial = 0) {
    if (table.count == 0) {
        return hit;
    }
    const backend::RayHit event = turbid_lattice_first_hit(table, origin, direction, turbid_query_from(t_min, skip),
                                                           hit.hit ? hit.t : t_max, skip, memo, serial);
    return event.hit ? event : hit;
}

}  // namespace vora::embree

#pragma once

// Membership of a path in the optical turbid media it crosses, and how a walk
// goes on after an event. A boundary crossing enters or leaves a medium
// instance by the side of the face it crosses (the outward side of each closed
// boundary mesh is fixed once from its signed volume), so a face met twice or
// missed never inverts the set. After an event the next ray starts a little
// behind the event point and ignores the faces just crossed there: faces that
// coincide with the event, even computed a hair behind it, are still crossed.

#include <math.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "physics/optical_turbid_medium.h"
#include "physics/ray_offset.h"
#include "physics/scene_records.h"
#include "physics/turbid_lattice.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

// The medium that material_id bounds, -1 for an ordinary surface.
inline std::int32_t medium_of_material(const std::vector<std::int32_t>& material_medium_ids,
                                       std::int32_t material_id) {
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= material_medium_ids.size()) {
        return -1;
    }
    const std::int32_t medium = material_medium_ids[static_cast<std::size_t>(material_id)];
    return medium >= 0 ? medium : -1;
}

// Whether the two material-to-medium maps give the same materials a medium:
// the tracers hold a turbid instance by whether it bounds one, so a build
// made with one map traces the other's media alike.
inline bool same_turbid_materials(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
    const std::size_t count = std::max(a.size(), b.size());
    for (std::size_t m = 0; m < count; ++m) {
        const auto material = static_cast<std::int32_t>(m);
        if ((medium_of_material(a, material) >= 0) != (medium_of_material(b, material) >= 0)) {
            return false;
        }
    }
    return true;
}

// +1 when the winding normals of a closed mesh point out of the volume it
// encloses, -1 when they point in, 0 for a mesh without volume.
inline std::int32_t mesh_outward_sign(const float3* vertices, const int3* triangles, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const float3 a = vertices[triangles[i].x];
        const float3 b = vertices[triangles[i].y];
        const float3 c = vertices[triangles[i].z];
        const double cx = double(b.y) * c.z - double(b.z) * c.y;
        const double cy = double(b.z) * c.x - double(b.x) * c.z;
        const double cz = double(b.x) * c.y - double(b.y) * c.x;
        sum += a.x * cx + a.y * cy + a.z * cz;
    }
    return sum > 0.0 ? 1 : (sum < 0.0 ? -1 : 0);
}

// An instance's outward record: its mesh's outward side (-1, 0 or +1, as
// mesh_outward_sign) plus 4 times its clear flags (turbid_instance_outward).
inline constexpr std::int32_t turbid_clear_exit_flag = 1;       // a ray leaving it meets nothing near its exit
inline constexpr std::int32_t turbid_clear_departure_flag = 2;  // a ray leaving its surface meets nothing near
// Its faces bound a medium: set by the Vulkan walks' packed records, whose
// rays keep such faces to cross them without tracing again.
inline constexpr std::int32_t turbid_boundary_flag = 4;

VORA_HD inline std::int32_t turbid_outward_flags(std::int32_t record) { return (record + 1) >> 2; }

VORA_HD inline std::int32_t turbid_outward_side(std::int32_t record) {
    return record - 4 * turbid_outward_flags(record);
}

// True when a ray crossing a boundary face leaves the medium: it travels
// along the outward normal. is_back_face tells that it travels along the
// face's winding normal as placed in the world (kept by a mirror).
VORA_HD inline bool turbid_crossing_leaves(bool is_back_face, std::int32_t outward) {
    return outward < 0 ? !is_back_face : is_back_face;
}

// The slot holding the pair, -1 when the set does not hold it.
VORA_HD inline std::int32_t turbid_member_slot(const ActiveTurbidMedia& media, std::int32_t medium,
                                               std::int32_t instance) {
    for (std::int32_t k = 0; k < media.count; ++k) {
        if (media.medium_id[k] == medium && media.instance_id[k] == instance) {
            return k;
        }
    }
    return -1;
}

// Appends the pair with no observed length yet; false, leaving the set
// unchanged, when it already holds the most pairs it can.
VORA_HD inline bool add_turbid_member(ActiveTurbidMedia& media, std::int32_t medium, std::int32_t instance) {
    if (media.count >= max_active_turbid_media) {
        return false;
    }
    media.medium_id[media.count] = medium;
    media.instance_id[media.count] = instance;
    media.observation_distance[media.count] = 0.0f;
    ++media.count;
    return true;
}

// Removes the pair in slot, keeping the order of the rest and their floats.
VORA_HD inline void remove_turbid_member(ActiveTurbidMedia& media, std::int32_t slot) {
    for (std::int32_t j = slot + 1; j < media.count; ++j) {
        media.medium_id[j - 1] = media.medium_id[j];
        media.instance_id[j - 1] = media.instance_id[j];
        media.observation_distance[j - 1] = media.observation_distance[j];
    }
    --media.count;
}

// Enters (adds the pair unless held) or leaves (removes it if held, keeping
// the order of the rest and their floats). With instance_count >= 0, a held
// pair of the medium whose instance lies outside [0, instance_count) (a point
// placed in a medium without its instance) is the one the first exit through
// a boundary of that medium removes. False only when a ninth pair would be
// added; the set is then unchanged and the walk passes that medium as air.
VORA_HD inline bool cross_turbid_boundary(ActiveTurbidMedia& media, std::int32_t medium, std::int32_t instance,
                                          bool leaves, std::int32_t instance_count = -1) {
    std::int32_t slot = turbid_member_slot(media, medium, instance);
    if (!leaves) {
        return slot >= 0 || add_turbid_member(media, medium, instance);
    }
    for (std::int32_t k = 0; slot < 0 && instance_count >= 0 && k < media.count; ++k) {
        const std::int32_t held = media.instance_id[k];
        if (media.medium_id[k] == medium && (held < 0 || held >= instance_count)) {
            slot = k;
        }
    }
    if (slot >= 0) {
        remove_turbid_member(media, slot);
    }
    return true;
}

inline constexpr int turbid_max_skipped_faces = 8;

// How far behind an event the next ray starts: more than the rounding of the
// event point, so that a face coincident with it is still met.
VORA_HD inline float turbid_event_reach(float3 x) {
    // Compares rather than fmaxf, which the host build calls out of line.
    const float ax = fabsf(x.x);
    const float ay = fabsf(x.y);
    const float az = fabsf(x.z);
    const float m = ax > ay ? (ax > az ? ax : az) : (ay > az ? ay : az);
    // One to two float steps of the largest coordinate: a reach of many steps
    // would span a small box far from the origin.
    return 1e-5f + 1.2e-7f * m;
}

// How far the rounding of a hit's distance t along its ray may move the hit
// point off the face it lies on: four float steps of t.
VORA_HD inline float turbid_hit_rounding(float t) { return 4.8e-7f * fabsf(t); }

// The slabs of an instance's placed mesh box (turbid_instance_slabs): three
// of (unit normal, mid-plane offset, half thickness), then 1 for a known box,
// turbid_slabs_own_copies for one whose tile copies a walk holds apart from it
// (meets_own_copies).
inline constexpr int turbid_slab_floats = 16;
inline constexpr float turbid_slabs_own_copies = 2.0f;

VORA_HD inline bool turbid_slabs_hold_copies_apart(const float* slabs) {
    return slabs[15] > 0.5f * (1.0f + turbid_slabs_own_copies);
}

// Where p lies across slab s (a row of the slabs): its offset from the mid-plane.
VORA_HD inline float turbid_slab_offset(const float* s, float3 p) { return s[0] * p.x + s[1] * p.y + s[2] * p.z - s[3]; }

// How fast a ray along d moves across slab s.
VORA_HD inline float turbid_slab_rate(const float* s, float3 d) { return s[0] * d.x + s[1] * d.y + s[2] * d.z; }

// The offsets of p across the three slabs of a box, looked at once for the
// tests below that take them.
struct TurbidSlabOffsets {
    float q[3];
};

VORA_HD inline TurbidSlabOffsets turbid_slab_offsets(const float* slabs, float3 p) {
    return {{turbid_slab_offset(slabs, p), turbid_slab_offset(slabs + 5, p), turbid_slab_offset(slabs + 10, p)}};
}

// The rates of d across the three slabs of a box.
VORA_HD inline TurbidSlabOffsets turbid_slab_rates(const float* slabs, float3 d) {
    return {{turbid_slab_rate(slabs, d), turbid_slab_rate(slabs + 5, d), turbid_slab_rate(slabs + 10, d)}};
}

// Whether the point at offsets o lies in the box, or within slack of it.
VORA_HD inline bool turbid_slabs_hold(const float* slabs, const TurbidSlabOffsets& o, float slack) {
    for (int a = 0; a < 3; ++a) {
        if (fabsf(o.q[a]) > slabs[5 * a + 4] + slack) {
            return false;
        }
    }
    return true;
}

// The same, with the offsets of p (turbid_slab_offsets) worked out axis by
// axis into o: a point outside leaves at the first axis that shows it, the
// later offsets unset.
VORA_HD inline bool turbid_slabs_hold(const float* slabs, float3 p, float slack, TurbidSlabOffsets& o) {
    for (int a = 0; a < 3; ++a) {
        o.q[a] = turbid_slab_offset(slabs + 5 * a, p);
        if (fabsf(o.q[a]) > slabs[5 * a + 4] + slack) {
            return false;
        }
    }
    return true;
}

// Whether p lies in the box, or within slack of it.
VORA_HD inline bool turbid_slabs_hold(const float* slabs, float3 p, float slack) {
    for (int a = 0; a < 3; ++a) {
        const float* s = slabs + 5 * a;
        if (fabsf(turbid_slab_offset(s, p)) > s[4] + slack) {
            return false;
        }
    }
    return true;
}

// How many axes of the box have the point at offsets o within slack of one of their faces.
VORA_HD inline int turbid_slabs_faces_at(const float* slabs, const TurbidSlabOffsets& o, float slack) {
    int faces = 0;
    for (int a = 0; a < 3; ++a) {
        faces += fabsf(o.q[a]) >= slabs[5 * a + 4] - slack ? 1 : 0;
    }
    return faces;
}

// The same for p.
VORA_HD inline int turbid_slabs_faces_at(const float* slabs, float3 p, float slack) {
    return turbid_slabs_faces_at(slabs, turbid_slab_offsets(slabs, p), slack);
}

// The smaller and larger of two numbers that are not NaN: compares, which
// the host build keeps inline where it calls fminf and fmaxf out of line.
VORA_HD inline float turbid_lesser(float a, float b) { return a < b ? a : b; }
VORA_HD inline float turbid_greater(float a, float b) { return a > b ? a : b; }

// The largest magnitude of the coordinates of p.
VORA_HD inline float turbid_largest_coordinate(float3 p) {
    const float ax = fabsf(p.x);
    const float ay = fabsf(p.y);
    const float az = fabsf(p.z);
    return ax > ay ? (ax > az ? ax : az) : (ay > az ? ay : az);
}

// The slack of the tests of a box at a point with largest coordinate m (turbid_box_slack).
VORA_HD inline float turbid_box_slack_at(const float* slabs, float m) {
    const float h = turbid_lesser(slabs[4], turbid_lesser(slabs[9], slabs[14]));
    const float slack = 1e-4f * h + 2.4e-7f * m + 1e-7f;
    return turbid_lesser(slack, 0.5f * h);
}

// The slack of the tests of a box at p: the rounding of coordinates as large
// as p's and a small share of the box's own size, never more than half its
// thinnest half thickness, so that far from the origin a box still has an
// inside.
VORA_HD inline float turbid_box_slack(const float* slabs, float3 p) {
    return turbid_box_slack_at(slabs, turbid_largest_coordinate(p));
}

// Whether at most one tile copy of the box (one tile_x by tile_y over) holds
// any point that the tests of the box at a point with coordinates up to m in
// magnitude hold. Their slack is at most half the thinnest half thickness, so
// a held point lies in the box grown half as large again; with faces square to
// each other (within 0.01 of the normals' cosines) two such points lie less
// than 4 times the sum of the half thicknesses apart, and copies a tile apart
// more, past the rounding of the tests. A walk then stops looking at the other
// copies once one holds its point.
VORA_HD inline bool turbid_box_one_copy(const float* slabs, float m, float tile_x, float tile_y) {
    const float c01 = slabs[0] * slabs[5] + slabs[1] * slabs[6] + slabs[2] * slabs[7];
    const float c02 = slabs[0] * slabs[10] + slabs[1] * slabs[11] + slabs[2] * slabs[12];
    const float c12 = slabs[5] * slabs[10] + slabs[6] * slabs[11] + slabs[7] * slabs[12];
    if (!(fabsf(c01) <= 0.01f && fabsf(c02) <= 0.01f && fabsf(c12) <= 0.01f)) {
        return false;
    }
    const float reach = 4.0f * (slabs[4] + slabs[9] + slabs[14]) + 1e-5f * (m + tile_x + tile_y);
    return reach < tile_x && reach < tile_y;
}

// How far the ray from p along d runs inside the box, counted from p. A p
// within slack outside a face counts as on it: a ray that runs along a face
// plane runs in the box.
VORA_HD inline float turbid_slabs_span(const float* slabs, const TurbidSlabOffsets& o, const TurbidSlabOffsets& r,
                                       float slack = 0.0f) {
    float enter = 0.0f;
    float leave = 3.0e38f;
    for (int a = 0; a < 3; ++a) {
        const float* s = slabs + 5 * a;
        float q = o.q[a];
        const float v = r.q[a];
        if (q > s[4] && q <= s[4] + slack) {
            q = s[4];
        } else if (q < -s[4] && q >= -s[4] - slack) {
            q = -s[4];
        }
        if (v == 0.0f) {
            if (fabsf(q) > s[4]) {
                return 0.0f;
            }
            continue;
        }
        const float t0 = (-s[4] - q) / v;
        const float t1 = (s[4] - q) / v;
        enter = turbid_greater(enter, turbid_lesser(t0, t1));
        leave = turbid_lesser(leave, turbid_greater(t0, t1));
    }
    return leave > enter ? leave - enter : 0.0f;
}

// The same for the ray from p along d.
VORA_HD inline float turbid_slabs_span(const float* slabs, float3 p, float3 d, float slack = 0.0f) {
    return turbid_slabs_span(slabs, turbid_slab_offsets(slabs, p), turbid_slab_rates(slabs, d), slack);
}

// Whether the point at offsets o lies deep in the box: on every axis further
// than twice slack inside both faces, with the ray's rate r across it at most
// 1.5. The ray then runs in the box past slack (turbid_slabs_span), along no
// face and at no edge (turbid_slabs_along_face, turbid_slabs_faces_at).
VORA_HD inline bool turbid_slabs_deep(const float* slabs, const TurbidSlabOffsets& o, const TurbidSlabOffsets& r,
                                      float slack) {
    for (int a = 0; a < 3; ++a) {
        const float half = slabs[5 * a + 4];
        const float q = fabsf(o.q[a]);
        if (!(q < half - slack && half - q > 2.0f * slack && fabsf(r.q[a]) <= 1.5f)) {
            return false;
        }
    }
    return true;
}

// Whether the ray from p along d runs along a face plane of the box over the
// span it runs in it, within slack.
VORA_HD inline bool turbid_slabs_along_face(const float* slabs, const TurbidSlabOffsets& o,
                                            const TurbidSlabOffsets& r, float span, float slack) {
    for (int a = 0; a < 3; ++a) {
        if (fabsf(o.q[a]) >= slabs[5 * a + 4] - slack && fabsf(r.q[a]) * span <= slack) {
            return true;
        }
    }
    return false;
}

// The guard of a walk against crossings that make no headway: a crossing of a
// medium face within reach of the ray's last event (at start on the ray, the
// face at t, the crossing point x) adds to the run of stalled crossings, one
// farther on ends the run; a crossing behind start by more than that reach
// (the walk went back along its ray) adds to a count that no headway clears.
// stalled holds the run in its low 8 bits and that count above them. A
// straight line crosses every face that lies on it, touching media's
// coincident faces included; true when the walk is stuck at one point or goes
// back and forth.
inline constexpr std::int32_t turbid_max_stalled_crossings = 128;

VORA_HD inline bool turbid_crossing_stalls(std::int32_t& stalled, float t, float start, float3 x) {
    const float reach = turbid_event_reach(x);
    const std::int32_t run = t - start > reach ? 0 : (stalled & 255) + 1;
    const std::int32_t back = (stalled >> 8) + (t < start - reach ? 1 : 0);
    stalled = (back << 8) | run;
    return run > turbid_max_stalled_crossings || back > turbid_max_stalled_crossings;
}

// A tile face crossed farther on than reach from the ray's last event starts
// the count again. The wrapped ray starts on the opposite face, where the
// intersector may report a medium's side lying in that face at distance 0.
VORA_HD inline void turbid_tile_crossing_gets_on(std::int32_t& stalled, float t, float start, float3 x) {
    if (t - start > turbid_event_reach(x)) {
        stalled = 0;
    }
}

// Faces the next trace ignores: an (instance, primitive) listed here is no
// hit at distances up to window. t is where each was crossed on the ray.
// Only the first count entries are read, so the rest are left unset: a walk
// makes one per event. The trace looks no nearer than from: a walk that
// crosses a medium face goes on along the same ray.
struct TurbidSkip {
    std::int32_t count = 0;
    float window = 0.0f;
    float from = 0.0f;
    // The walk takes the touching cells of a voxel lattice as one: the trace
    // meets only the lattice's events into or out of an empty cell, and those
    // into or out of a cell whole_kept holds (when given).
    bool whole_lattices = false;
    const ActiveTurbidMedia* whole_kept = nullptr;
    // The last lattice event the walk crossed on the ray from lattice_origin
    // along lattice_direction: the trace meets none before lattice_t on that
    // ray, nor those at lattice_t it lists. A lattice's events are ordered
    // along a ray, so they need no reach behind the event.
    float lattice_t = -1.0f;
    float3 lattice_origin{};
    float3 lattice_direction{};
    std::int32_t lattice_count = 0;
    std::int32_t lattice_instance[4];
    std::int32_t lattice_primitive[4];
    std::int32_t instance[turbid_max_skipped_faces];
    std::int32_t primitive[turbid_max_skipped_faces];
    float t[turbid_max_skipped_faces];
};

// Whether the lattice event (instance, primitive) at t on the ray from origin
// along d lies behind the last one the walk crossed on that ray, or is one it
// crossed there.
VORA_HD inline bool turbid_lattice_skips(const TurbidSkip* skip, float3 origin, float3 d, std::int32_t instance,
                                         std::int32_t primitive, float t) {
    if (skip == nullptr || skip->lattice_t < 0.0f || t > skip->lattice_t || origin.x != skip->lattice_origin.x ||
        origin.y != skip->lattice_origin.y || origin.z != skip->lattice_origin.z ||
        d.x != skip->lattice_direction.x || d.y != skip->lattice_direction.y || d.z != skip->lattice_direction.z) {
        return false;
    }
    if (t < skip->lattice_t) {
        return true;
    }
    for (std::int32_t k = 0; k < skip->lattice_count; ++k) {
        if (skip->lattice_instance[k] == instance && skip->lattice_primitive[k] == primitive) {
            return true;
        }
    }
    return false;
}

// Whether a candidate hit at distance t is to be ignored. A primitive of -1
// stands for every face of its instance.
VORA_HD inline bool turbid_skips(const TurbidSkip* skip, std::int32_t instance, std::int32_t primitive, float t) {
    if (skip == nullptr || !(t <= skip->window)) {
        return false;
    }
    for (std::int32_t k = 0; k < skip->count; ++k) {
        if (skip->instance[k] == instance && (skip->primitive[k] == primitive || skip->primitive[k] < 0)) {
            return true;
        }
    }
    return false;
}

// A query's pass through the faces of one convex medium instance a walk is
// in: the query ignores them and notes the nearest it passed, where the walk
// leaves the instance, and its hit is what lies past that exit.
struct TurbidPassage {
    std::int32_t instance = -1;       // the instance passed, -1 for none
    backend::RayHit* exit = nullptr;  // set to the nearest face passed; exit->hit false for none
};

namespace turbid_skip_detail {

VORA_HD inline void append(TurbidSkip& skip, std::int32_t instance, std::int32_t primitive, float t) {
    if (skip.count >= turbid_max_skipped_faces) {
        for (std::int32_t k = 1; k < skip.count; ++k) {
            skip.instance[k - 1] = skip.instance[k];
            skip.primitive[k - 1] = skip.primitive[k];
            skip.t[k - 1] = skip.t[k];
        }
        --skip.count;
    }
    skip.instance[skip.count] = instance;
    skip.primitive[skip.count] = primitive;
    skip.t[skip.count] = t;
    ++skip.count;
}

// Keeps each instance of a full list once among the entries within r of t,
// as a whole (primitive -1); true when instance is among them.
VORA_HD inline bool merge(TurbidSkip& skip, std::int32_t instance, float t, float r) {
    std::int32_t kept = 0;
    bool held = false;
    for (std::int32_t k = 0; k < skip.count; ++k) {
        const bool near = fabsf(skip.t[k] - t) <= r;
        std::int32_t j = 0;
        while (near && j < kept && !(skip.instance[j] == skip.instance[k] && fabsf(skip.t[j] - t) <= r)) {
            ++j;
        }
        if (near && j < kept) {
            skip.primitive[j] = -1;
            continue;
        }
        skip.instance[kept] = skip.instance[k];
        skip.primitive[kept] = skip.primitive[k];
        skip.t[kept] = skip.t[k];
        if (near && skip.instance[k] == instance) {
            skip.primitive[kept] = -1;
            held = true;
        }
        ++kept;
    }
    skip.count = kept;
    return held;
}

// Past an event at x where nothing else lies near (a clear exit or departure,
// turbid_instance_outward): the ray goes on from a step past x, skipping
// nothing, its media path still measured from x.
VORA_HD inline void step_past(TurbidSkip& skip, float3& origin, float& start, float3 x, float3 d, float reach) {
    const float step = 20.0f * reach;
    skip.count = 0;
    skip.window = 0.0f;
    skip.from = 0.0f;
    origin = x + step * d;
    start = -step;
}

}  // namespace turbid_skip_detail

// How far behind a crossing of a face at x, a distance t along its ray, the
// next ray starts, for a ray meeting the face at cosine |d . n|: the rounding
// of x across the face, along the ray (a grazing ray meets a face coincident
// with the one it crossed far from x along it), but no farther back than the
// ray's own origin, which may lie on a tile face.
VORA_HD inline float turbid_crossing_reach(float3 x, float t, float cosine) {
    // At least a few float steps of t: the walk retraces its ray from t - reach.
    const float r = turbid_greater(turbid_event_reach(x), 4.8e-7f * t);
    const float along = r / (cosine > 1e-3f ? cosine : 1e-3f);
    const float reach = along < t ? along : t;
    return reach > r ? reach : r;
}

// The ray after crossing face (instance, primitive) at distance t of the ray
// from origin along d, at the point x, met at cosine |d . n|: the same ray,
// traced again from reach before t (turbid_crossing_reach; start = t is where
// x lies on it), ignoring the faces crossed within reach of x. A ray started
// anew from near x would be another line, which can miss a face of an edge
// the ray passed through. At a corner where eight boxes meet the intersector
// may report more of their faces than the list holds: a full list then keeps
// each instance crossed within reach of x once, passed whole there. Past a
// clear exit it steps on instead.
VORA_HD inline void skip_crossed_face(TurbidSkip& skip, float3& origin, float& start, float3 x, float3 d, float t,
                                      std::int32_t instance, std::int32_t primitive, bool clear_exit = false,
                                      float cosine = 1.0f) {
    if (primitive == turbid_lattice_entry || primitive == turbid_lattice_exit) {
        const bool same = t == skip.lattice_t && origin.x == skip.lattice_origin.x &&
                          origin.y == skip.lattice_origin.y && origin.z == skip.lattice_origin.z &&
                          d.x == skip.lattice_direction.x && d.y == skip.lattice_direction.y &&
                          d.z == skip.lattice_direction.z;
        skip.lattice_count = same && skip.lattice_count < 4 ? skip.lattice_count : 0;
        skip.lattice_instance[skip.lattice_count] = instance;
        skip.lattice_primitive[skip.lattice_count] = primitive;
        ++skip.lattice_count;
        skip.lattice_t = t;
        skip.lattice_origin = origin;
        skip.lattice_direction = d;
        start = t;
        return;
    }
    if (clear_exit) {
        turbid_skip_detail::step_past(skip, origin, start, x, d, turbid_event_reach(x));
        return;
    }
    const float r = turbid_crossing_reach(x, t, cosine);
    std::int32_t kept = 0;
    for (std::int32_t k = 0; k < skip.count; ++k) {
        if (skip.t[k] >= t - 2.0f * r) {
            skip.instance[kept] = skip.instance[k];
            skip.primitive[kept] = skip.primitive[k];
            skip.t[kept] = skip.t[k];
            ++kept;
        }
    }
    skip.count = kept;
    if (kept < turbid_max_skipped_faces || !turbid_skip_detail::merge(skip, instance, t, r)) {
        turbid_skip_detail::append(skip, instance, primitive, t);
    }
    skip.window = t + 2.0f * r;
    skip.from = t - r;
    start = t;
}

// The ray leaving x along d after a leaf collision (instance < 0) or after a
// surface event on face (instance, primitive), which it ignores near x
// unless the surface's departures are clear.
VORA_HD inline void restart_turbid_ray(TurbidSkip& skip, float3& origin, float& start, float3 x, float3 d,
                                       std::int32_t instance, std::int32_t primitive, bool clear_departure = false) {
    const float r = turbid_event_reach(x);
    if (clear_departure && instance >= 0) {
        turbid_skip_detail::step_past(skip, origin, start, x, d, r);
        return;
    }
    skip.count = 0;
    skip.from = 0.0f;
    if (instance >= 0) {
        turbid_skip_detail::append(skip, instance, primitive, r);
    }
    skip.window = 3.0f * r;
    origin = x - r * d;
    start = r;
}

// The ray towards the sun along d from a surface event at x on face
// (instance, primitive) of unit geometric normal ng: restart_turbid_ray, but
// for one running within 1/64 of the face's plane, which from behind x would
// stay on whichever side of the plane the rounding of x lies (a level sun from
// the ground, under a box standing on it), starting off the face on the side
// it leaves to, as a shadow ray does (offset_ray_origin).
VORA_HD inline void restart_sun_ray_from_surface(TurbidSkip& skip, float3& origin, float& start, float3 x, float3 ng,
                                                 float3 d, std::int32_t instance, std::int32_t primitive,
                                                 bool clear_departure) {
    constexpr float min_slope = 1.0f / 64.0f;
    if (fabsf(dot(ng, d)) >= min_slope) {
        restart_turbid_ray(skip, origin, start, x, d, instance, primitive, clear_departure);
        return;
    }
    skip.count = 0;
    skip.from = 0.0f;
    skip.window = 0.0f;
    origin = offset_ray_origin(x, ng, d);
    start = 0.0f;
}

}  // namespace vora::embree

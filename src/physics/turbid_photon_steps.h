#pragma once

// Steps of a forward photon inside optical turbid media shared by the CPU
// walks and the GPU photon programs: the next event (escape, surface hit,
// medium boundary, tile face or leaf collision), the leaf met and the
// scattering off it, and the passage of tile faces and medium boundaries.
// Scene traversal comes in as callables, as for the backward turbid steps.

#include <math.h>
#include <stdint.h>

#include "physics/bsdf.h"
#include "physics/leaf_normal_sampling.h"
#include "physics/optical_turbid_medium.h"
#include "physics/periodic_tile.h"
#include "physics/photon_steps.h"
#include "physics/rng.h"
#include "physics/shading_frame.h"
#include "physics/turbid_membership.h"
#include "physics/turbid_path_steps.h"
#include "platform/portability.h"

namespace vora::embree {

enum class TurbidPhotonEventType : int32_t {
    escape = 0,
    surface = 1,
    medium_boundary = 2,
    tile_crossing = 3,
    collision = 4,
};

struct TurbidPhotonEvent {
    TurbidPhotonEventType type = TurbidPhotonEventType::escape;
    backend::RayHit hit;
    TileExit tile{1e16f, -1};
    float distance = 1e16f;
    float3 position{};
    int32_t medium_id = -1;
    int32_t instance_id = -1;
    // A medium_boundary event where the ray leaves the box of a held instance
    // without meeting a face of it (an edge the intersector passed between).
    bool box_exit = false;
};

struct LeafNormalSample {
    float3 normal{0.0f, 0.0f, 1.0f};  // faces the incoming photon
    bool back = false;                // the drawn leaf faced away from the photon
};

// The photon's state that the shared event handling moves on.
struct TurbidPhotonPath {
    float3 origin{};
    float3 direction{};
    ActiveTurbidMedia media;
    int32_t scatterings = 0;
    int32_t crossings = 0;        // counted tile crossings
    int32_t boundaries = 0;       // medium faces crossed without headway (turbid_crossing_stalls)
    bool from_tile_face = false;  // the current ray came in through a tile face
    TurbidSkip skip;              // faces the current ray ignores near its origin
    float start = 0.0f;           // where the last event lies on the current ray
    TileStretch stretch;          // the straight stretch the photon wraps along
    bool on_stretch = false;      // it has wrapped and not turned since
};

namespace turbid_photon_detail {

constexpr float no_distance = 1e16f;

}  // namespace turbid_photon_detail

// Whether the next tile face the photon of path crosses counts against the
// repetition count (photon_tile_crossing_counts), with the extinction of the
// media it holds along its direction.
VORA_HD inline bool turbid_photon_crossing_counts(const TurbidMediaTable& table, const TurbidTiling& tiling,
                                                  const TurbidPhotonPath& path) {
    float extinction = 0.0f;
    for (int32_t k = 0; k < path.media.count; ++k) {
        const int32_t id = path.media.medium_id[k];
        if (table.records != nullptr && id >= 0 && id < table.count) {
            extinction += optical_turbid_extinction(table.records[id], path.direction.z);
        }
    }
    return photon_tile_crossing_counts(path.origin, path.direction, tiling.tile_x, tiling.tile_y, tiling.min_height,
                                       tiling.max_height, extinction);
}

// The next thing that happens to the photon of path (origin, unit direction,
// media, crossings). trace(origin, direction, t_min, t_max) is the closest hit
// in that range; the segment ends at the tile face while the photon wraps.
template <class Trace, class MediumOf>
VORA_HD void next_turbid_photon_event(TurbidPhotonEvent& event, const TurbidMediaTable& table,
                                      const TurbidTiling& tiling, const Trace& trace, const MediumOf& medium_of,
                                      TurbidPhotonPath& path, RNG& rng) {
    using namespace turbid_photon_detail;
    const float3 origin = path.origin;
    const float3 direction = path.direction;
    const ActiveTurbidMedia& media = path.media;
    event = TurbidPhotonEvent{};
    // Whether the next tile face counts matters only once the counted crossings reach the repetitions.
    const bool wraps = tiling.repetitions > 0 &&
                       (path.crossings < tiling.repetitions ||
                        tile_crossing_allowed(turbid_photon_crossing_counts(table, tiling, path), path.crossings,
                                              tiling.repetitions));
    const TileSegment tile =
        tile_segment(origin, direction, wraps, tiling.tile_x, tiling.tile_y, path.from_tile_face);
    path.from_tile_face = false;
    event.hit = trace(origin, direction, 0.0f, tile.t_max, &path.skip);
    event.tile = tile.exit;
    const backend::RayHit& hit = event.hit;
    int32_t hit_medium = hit.hit ? medium_of(hit.material_id) : -1;

    const bool tile_pending =
        turbid_tile_face_ends_segment(trace, medium_of, origin, direction, tile, &path.skip, event.hit, hit_medium);
    float segment = tile_pending ? event.tile.distance : (hit.hit ? hit.t : no_distance);
    // No held instance is kept past its box: the ray leaves it there at the latest
    // (a face of the instance met first lies in the box).
    int32_t left = -1;
    for (int32_t k = 0; k < media.count; ++k) {
        if (hit.hit && hit.instance_id == media.instance_id[k]) {
            continue;
        }
        const float exit = table.box_exit_before(media.instance_id[k], origin, direction, path.start, segment);
        if (exit < turbid_no_box_exit) {
            segment = exit;
            left = k;
        }
    }

    if (media.count > 0 && table.any_varied(media)) {
        const TurbidCollisionDraw draw =
            draw_turbid_collision(table, media, origin, direction, path.start, segment, rng);
        if (draw.slot >= 0) {
            event.type = TurbidPhotonEventType::collision;
            event.distance = draw.distance;
            event.position = origin + event.distance * direction;
            event.medium_id = draw.medium;
            path.media.medium_id[draw.slot] = draw.medium;
            path.media.instance_id[draw.slot] = draw.instance;
            event.instance_id = draw.instance;
            return;
        }
    } else if (media.count > 0) {
        // The distance draw is made whether or not a leaf is met.
        const float distance_sample = rng.uniform();
        const TurbidFreePathSample free_path = sample_overlapping_turbid_media(
            table.records, table.count, media.medium_id, media.count, direction, distance_sample, 0.0f);
        if (free_path.sigma_total > 0.0f && path.start + free_path.distance < segment) {
            const float selection_sample = rng.uniform();
            const TurbidFreePathSample chosen = sample_overlapping_turbid_media(
                table.records, table.count, media.medium_id, media.count, direction, distance_sample,
                selection_sample);
            event.type = TurbidPhotonEventType::collision;
            event.distance = path.start + free_path.distance;
            event.position = origin + event.distance * direction;
            event.medium_id = chosen.medium_id;
            // A walk across whole lattices holds the cell it entered a lattice by: the leaf met lies in the cell here.
            path.media.instance_id[chosen.selected_slot] = table.lattice_cell(
                media.instance_id[chosen.selected_slot], origin, direction, event.distance);
            event.instance_id = media.instance_id[chosen.selected_slot];
            return;
        }
    }

    if (left >= 0) {
        event.type = TurbidPhotonEventType::medium_boundary;
        event.box_exit = true;
        event.distance = segment;
        event.position = origin + segment * direction;
        event.medium_id = media.medium_id[left];
        event.instance_id = media.instance_id[left];
    } else if (tile_pending) {
        event.type = TurbidPhotonEventType::tile_crossing;
        event.distance = event.tile.distance;
        event.position = origin + event.distance * direction;
    } else if (hit.hit) {
        event.distance = hit.t;
        event.position = hit.position;
        event.medium_id = hit_medium;
        event.instance_id = hit.instance_id;
        event.type = hit_medium >= 0 ? TurbidPhotonEventType::medium_boundary : TurbidPhotonEventType::surface;
    }
}

// A leaf orientation met by a photon travelling along direction: drawn from the
// medium's leaf-angle distribution in proportion to the leaf's projected area.
VORA_HD inline LeafNormalSample sample_leaf_normal(const OpticalTurbidMediumData& medium, float3 direction, RNG& rng) {
    LeafNormalSample leaf;
    leaf.normal = sample_met_leaf_normal(medium.leaf_angle_type, direction, rng);
    leaf.back = dot(leaf.normal, -direction) < 0.0f;
    if (leaf.back) {
        leaf.normal = -leaf.normal;
    }
    return leaf;
}

// The material of the leaves of medium_id, or null when the medium or its
// material is unknown (the photon then ends).
VORA_HD inline const MaterialData* turbid_collision_material(const TurbidMediaTable& table,
                                                             const MaterialData* materials, int32_t material_count,
                                                             int32_t medium_id) {
    if (table.records == nullptr || medium_id < 0 || medium_id >= table.count) {
        return nullptr;
    }
    const int32_t material = table.records[medium_id].material_id;
    if (materials == nullptr || material < 0 || material >= material_count) {
        return nullptr;
    }
    return &materials[material];
}

// What a leaf collision absorbs in band b, per unit of the photon's weight,
// for the photon travelling along direction onto the leaf met.
VORA_HD inline double leaf_absorbed_fraction(const MaterialData& material, const float* params, int32_t bands,
                                             const LeafNormalSample& leaf, float3 direction, int32_t b) {
    const float a = absorbed_fraction(material, params, bands, leaf.back, b, dot(leaf.normal, -direction));
    return a < 0.0f ? 0.0 : static_cast<double>(a);
}

// Scatters the photon off the leaf at position: updates weights and path,
// applies Russian roulette from rr_depth scatterings on. False when the photon
// ends (every weight 0, as in scatter_photon).
VORA_HD inline bool scatter_off_leaf(const MaterialData& material, const float* params, int32_t bands,
                                     const LeafNormalSample& leaf, float3 position, int32_t rr_depth, double* weights,
                                     TurbidPhotonPath& path, RNG& rng) {
    const ShadingFrame frame = shading_frame_of(leaf.normal);
    const float3 wo = to_local(frame, -path.direction);
    const float first = rng.uniform();
    const float second = rng.uniform();
    const float third = rng.uniform();
    float3 wi{};
    float pdf = 0.0f;
    sample_bsdf_band_averaged(material, params, bands, leaf.back, float3{third, second, first}, wi, pdf);
    if (pdf < 1e-8f || !(fabsf(wi.z) > 0.0f) || bands <= 0) {
        return false;
    }
    bool alive = false;
    for (int32_t b = 0; b < bands; ++b) {
        const float f =
            evaluate_bsdf(material.type, material.param_offset, b, wo, wi, params, bands, leaf.back, false);
        weights[b] *= f * fabsf(wi.z) / pdf;
        alive = alive || weights[b] > 0.0;
    }
    if (!alive || (path.scatterings >= rr_depth && !survive_russian_roulette(weights, bands, rng))) {
        return false;
    }
    path.direction = normalize(to_world(frame, wi));
    restart_turbid_ray(path.skip, path.origin, path.start, position, path.direction, -1, -1);
    path.boundaries = 0;
    path.on_stretch = false;
    ++path.scatterings;
    return true;
}

// The photon's next ray after a surface event at hit sent it along
// path.direction: from just behind the hit point, ignoring that face there,
// so a medium face lying in the surface is crossed in the new direction.
VORA_HD inline void restart_after_turbid_surface(const backend::RayHit& hit, TurbidPhotonPath& path) {
    restart_turbid_ray(path.skip, path.origin, path.start, hit.position, path.direction, hit.instance_id,
                       hit.primitive_id);
    path.boundaries = 0;
    path.on_stretch = false;
}

// Moves the photon through the tile face to the opposite face and finds the
// media that enclose it there. False when it has left the scene's heights
// there for good: it escapes, as it would after wrapping on through tile
// after tile without meeting anything.
template <class Trace, class MediumOf>
VORA_HD bool cross_tile_face(const TurbidMediaTable& table, const TurbidTiling& tiling, const Trace& trace,
                             const MediumOf& medium_of, const TurbidPhotonEvent& event, TurbidPhotonPath& path) {
    const float3 d = path.direction;
    path.crossings += turbid_photon_crossing_counts(table, tiling, path) ? 1 : 0;
    turbid_tile_crossing_gets_on(path.boundaries, event.distance, path.start, event.position);
    path.origin = wrap_along_stretch(path.stretch, path.on_stretch, path.origin, d, tiling.tile_x, tiling.tile_y);
    path.on_stretch = true;
    if (ray_leaves_height_range(path.origin, d, tiling.min_height, tiling.max_height)) {
        return false;
    }
    path.media = collect_enclosing_turbid_media(table, trace, medium_of, path.origin, d, 0.0f);
    path.skip.count = 0;
    path.skip.from = 0.0f;
    path.start = 0.0f;
    path.from_tile_face = true;
    return true;
}

// Enters or leaves the medium of a boundary hit by the side of the face it
// crosses. False when the photon ends: it crossed faces at one point without
// headway (its weight then counts as escaped).
VORA_HD inline bool cross_medium_boundary(const TurbidMediaTable& table, const TurbidPhotonEvent& event,
                                          TurbidPhotonPath& path) {
    if (event.box_exit) {
        // The ray goes on from there, the faces it skips kept.
        cross_turbid_boundary(path.media, event.medium_id, event.instance_id, true);
        path.start = event.distance;
        return true;
    }
    if (turbid_crossing_stalls(path.boundaries, event.hit.t, path.start, event.position)) {
        return false;
    }
    cross_turbid_face(table, path.media, event.hit, event.medium_id, path.direction);
    skip_crossed_face(path.skip, path.origin, path.start, event.position, path.direction, event.hit.t,
                      event.instance_id, event.hit.primitive_id, false,
                      fabsf(dot(path.direction, event.hit.geometric_normal)));
    return true;
}

// A tile crossing or a medium boundary, which both walks pass without a tally.
// False when the photon ends (counted as escaped by the walks).
template <class Trace, class MediumOf>
VORA_HD bool pass_turbid_interface(const TurbidMediaTable& table, const TurbidTiling& tiling, const Trace& trace,
                                   const MediumOf& medium_of, const TurbidPhotonEvent& event, TurbidPhotonPath& path) {
    if (event.type == TurbidPhotonEventType::tile_crossing) {
        return cross_tile_face(table, tiling, trace, medium_of, event, path);
    }
    return cross_medium_boundary(table, event, path);
}

}  // namespace vora::embree

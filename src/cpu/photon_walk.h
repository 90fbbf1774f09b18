#pragma once

// Steps shared by the forward and flux photon walks: material lookup, the
// absorbed fraction of a hit, surface scattering with Russian roulette, the
// ray that wraps at the periodic tile faces and the absorption tally of a
// leaf collision.

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "physics/bsdf.h"
#include "cpu/embree_scene_manager.h"
#include "physics/periodic_tile.h"
#include "physics/photon_steps.h"
#include "cpu/photon_source.h"
#include "physics/ray_offset.h"
#include "physics/rng.h"
#include "physics/shading_frame.h"
#include "physics/turbid_photon_steps.h"

namespace vora::embree {

// A material index outside the scene's list scatters nothing and absorbs everything.
inline const MaterialData& material_or_black(const std::vector<MaterialData>& materials, std::int32_t id) {
    static const MaterialData black{static_cast<MaterialType>(-1)};
    if (id < 0 || static_cast<std::size_t>(id) >= materials.size()) {
        return black;
    }
    return materials[static_cast<std::size_t>(id)];
}

// Keeps the photon with probability q (its largest weight, at most 0.95) and
// divides its weights by q.
inline bool survive_russian_roulette(std::vector<double>& weights, RNG& rng) {
    return survive_russian_roulette(weights.data(), static_cast<std::int32_t>(weights.size()), rng);
}

// Draws the next direction at a surface hit and carries the weights along.
// False when the photon ends.
inline bool scatter_at_surface(const MaterialData& material, const float* params, std::int32_t bands,
                               const backend::RayHit& hit, const ShadingFrame& frame, float3 wo, std::int32_t depth,
                               std::int32_t rr_depth, std::vector<double>& weights, RNG& rng, float3& origin,
                               float3& direction) {
    return scatter_photon(material, params, bands, hit, frame, wo, depth, rr_depth, weights.data(), rng, origin,
                          direction);
}

// The rest of a photon's ray that left the tile through a face (the ray from
// origin met nothing up to it): wraps at each face it crosses and traces on,
// as trace_photon_ray. Out of line: most rays hit within their own tile.
[[gnu::noinline]] inline backend::RayHit trace_photon_ray_past_tile(const EmbreeSceneManager& scene,
                                                                    const SourcePhoton& photon,
                                                                    std::int32_t& crossings, float3& origin,
                                                                    float3 direction) {
    const SceneBounds& bounds = scene.bounds();
    const float tile_x = scene.tile_size_x();
    const float tile_y = scene.tile_size_y();
    TileStretch stretch(origin, direction);
    const StretchCrossings rules(direction, tile_x, tile_y, bounds.min_height, bounds.max_height);
    for (;;) {
        if (cross_empty_tiles(stretch, scene.height_bands(), rules, true, origin.z, crossings, photon.periodic_count,
                              tile_x, tile_y) == EmptyTiles::ran_out) {
            return backend::RayHit{};
        }
        // The next tile's point in doubles costs no more than telling in plain floats that the ray leaves
        // the heights there (stretch_leaves_height_range): on the host the walk takes the point at once.
        crossings += rules.photon_counts(origin.z) ? 1 : 0;
        origin = stretch.next_tile(tile_x, tile_y);
        // Above the scene heading up (or below it heading down) the ray meets nothing more.
        if (rules.leaves(origin.z)) {
            return backend::RayHit{};
        }
        const TileSegment segment = tile_segment(
            origin, direction, crossings < photon.periodic_count || !rules.photon_counts(origin.z), tile_x, tile_y,
            true);
        const backend::RayHit hit = trace_tile_segment(
            stretch, true, origin, direction, segment,
            [&](float3 o, float3 d, float t_min, float t_max) { return scene.trace_tiled(o, d, t_min, t_max); });
        if (hit.hit || segment.exit.axis < 0) {
            return hit;
        }
    }
}

// The next surface hit of the photon's ray. While the photon may cross the
// next tile face (tile_crossing_allowed), the ray ends at the tile face it leaves through and goes on
// from the opposite face; origin moves with every crossing.
inline backend::RayHit trace_photon_ray(const EmbreeSceneManager& scene, const SourcePhoton& photon,
                                        std::int32_t& crossings, float3& origin, float3 direction) {
    const SceneBounds& bounds = scene.bounds();
    const TileSegment segment =
        tile_segment(origin, direction,
                     photon.periodic && photon_tile_crossing_allowed(origin, direction, crossings,
                                                                     photon.periodic_count, scene.tile_size_x(),
                                                                     scene.tile_size_y(), bounds.min_height,
                                                                     bounds.max_height, 0.0f),
                     scene.tile_size_x(), scene.tile_size_y(), false);
    const backend::RayHit hit = scene.trace_tiled(origin, direction, segment.t_min, segment.t_max);
    if (hit.hit || segment.exit.axis < 0) {
        return hit;
    }
    return trace_photon_ray_past_tile(scene, photon, crossings, origin, direction);
}

// Adds what a leaf collision absorbs, band by band, to the cell's values of
// grid and by_source (both null for a collision beside the grid) and to the
// medium's values; the photon travels along direction onto the leaf met.
inline void tally_leaf_absorption(const MaterialData& material, const float* params, std::int32_t bands,
                                  const LeafNormalSample& leaf, float3 direction, const SourcePhoton& photon,
                                  double* grid, double* by_source, double* medium) {
    for (std::int32_t b = 0; b < bands; ++b) {
        const double v = leaf_absorbed_fraction(material, params, bands, leaf, direction, b) * photon.weights[b] *
                         photon.scale;
        if (v > 0.0) {
            if (grid != nullptr) {
                grid[b] += v;
                by_source[b] += v;
            }
            medium[b] += v;
        }
    }
}

}  // namespace vora::embree

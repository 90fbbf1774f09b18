#pragma once

// What the forward and flux photon programs need to walk through optical
// turbid media: the scene's media table, tiling, traversal and
// material-to-medium map as the shared turbid photon steps take them.

#include "physics/turbid_photon_steps.h"
#include "photon_programs.h"
#include "turbid_scene_programs.h"

namespace vora::programs {

struct TurbidPhotonScene {
    embree::TurbidMediaTable media;
    embree::TurbidTiling tiling;
    SceneTurbidTrace trace;
    SceneMediumOf medium_of;
};

__forceinline__ __device__ TurbidPhotonScene turbid_photon_scene(const SceneData& s) {
    TurbidPhotonScene t;
    t.media = turbid_media_table(s);
    t.tiling = {s.repetitions, s.tile_x, s.tile_y, s.bounds_min[2], s.bounds_max[2]};
    t.trace = scene_turbid_trace(s);
    t.medium_of = scene_medium_of(s);
    return t;
}

// The path of a photon just emitted, inside the media that enclose its origin.
__forceinline__ __device__ embree::TurbidPhotonPath start_turbid_path(const TurbidPhotonScene& t,
                                                                      const Photon& photon) {
    embree::TurbidPhotonPath path;
    path.origin = photon.origin;
    path.direction = photon.direction;
    path.crossings = photon.crossings;
    path.skip.whole_lattices = true;
    if (!embree::beyond_scene_heights(path.origin, t.tiling.min_height, t.tiling.max_height)) {
        path.media =
            embree::collect_enclosing_turbid_media(t.media, t.trace, t.medium_of, path.origin, path.direction);
    }
    return path;
}

// The leaf material of a collision, with the orientation of the leaf met;
// null when the medium or its material is unknown (the photon then ends).
__forceinline__ __device__ const MaterialData* collision_leaf(const TurbidPhotonScene& t, const SceneData& s,
                                                              const embree::TurbidPhotonEvent& event,
                                                              const embree::TurbidPhotonPath& path, RNG& rng,
                                                              embree::LeafNormalSample& leaf) {
    const MaterialData* material =
        embree::turbid_collision_material(t.media, s.materials, s.material_count, event.medium_id);
    if (material != nullptr) {
        leaf = embree::sample_leaf_normal(t.media.records[event.medium_id], path.direction, rng);
    }
    return material;
}

// Adds what a leaf collision absorbs to grid, by_source and medium (each may be
// null); the photon travels along direction onto the leaf met.
__forceinline__ __device__ void tally_leaf_absorption(const MaterialData& material, const SceneData& s,
                                                      const embree::LeafNormalSample& leaf, float3 direction,
                                                      const Photon& photon, double* grid, double* by_source,
                                                      double* medium) {
    const int32_t bands = s.band_count;
    for (int32_t b = 0; b < bands; ++b) {
        const double v = embree::leaf_absorbed_fraction(material, s.spectral_params, bands, leaf, direction, b) *
                         photon.weights[b] * photon.start.scale;
        if (!(v > 0.0)) {
            continue;
        }
        double* const tallies[] = {grid, by_source, medium};
        for (double* tally : tallies) {
            if (tally != nullptr) {
                cuda::atomic_add(tally + b, v);
            }
        }
    }
}

}  // namespace vora::programs

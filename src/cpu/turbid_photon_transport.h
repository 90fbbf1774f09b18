#pragma once

// The forward photon steps inside optical turbid media on the CPU scene: the
// shared steps of physics/turbid_photon_steps.h with the scene's traversal,
// media table and tiling.

#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.h"
#include "cpu/photon_source.h"
#include "physics/optical_turbid_medium.h"
#include "physics/rng.h"
#include "physics/turbid_photon_steps.h"

namespace vora::embree {

// The path of a photon just emitted, inside the media that enclose its origin.
TurbidPhotonPath start_turbid_photon_path(const EmbreeSceneManager& scene, const SourcePhoton& photon);

// The next thing that happens to the photon of path: escape, surface hit,
// medium boundary, tile face or leaf collision.
void next_turbid_photon_event(TurbidPhotonEvent& event, const EmbreeSceneManager& scene, TurbidPhotonPath& path,
                              RNG& rng);

// The material of the leaves of medium_id, or null when the medium or its
// material is unknown (the photon then ends).
const MaterialData* collision_material(const EmbreeSceneManager& scene, std::int32_t medium_id);

// Scatters the photon off the leaf at position: updates weights and path,
// applies Russian roulette from rr_depth scatterings on. False when the photon ends.
bool scatter_off_leaf(const MaterialData& material, const float* params, std::int32_t bands,
                      const LeafNormalSample& leaf, float3 position, std::int32_t rr_depth,
                      std::vector<double>& weights, TurbidPhotonPath& path, RNG& rng);

// A tile crossing or a medium boundary, which both walks pass without a tally.
// False when the photon ends.
bool pass_turbid_interface(const EmbreeSceneManager& scene, const TurbidPhotonEvent& event, TurbidPhotonPath& path);

}  // namespace vora::embree

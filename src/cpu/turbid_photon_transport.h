#pragma once

// The event step of a forward photon inside optical turbid media, and the
// handling of the events that the forward and flux walks treat alike: leaf
// collisions (leaf normal and leaf scattering), medium boundaries and
// periodic tile crossings.

#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.h"
#include "physics/optical_turbid_medium.h"
#include "physics/periodic_tile.h"
#include "physics/rng.h"

namespace vora::embree {

enum class TurbidPhotonEventType : std::int32_t {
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
    std::int32_t medium_id = -1;
    std::int32_t instance_id = -1;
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
    std::int32_t scatterings = 0;
    std::int32_t crossings = 0;
    std::int32_t boundaries = 0;
};

// A path from origin along direction inside the media that enclose origin.
TurbidPhotonPath start_turbid_photon_path(const EmbreeSceneManager& scene, float3 origin, float3 direction);

// The next thing that happens to a photon at origin travelling along the unit
// direction: escape, surface hit, medium boundary, tile face or leaf collision.
void next_turbid_photon_event(TurbidPhotonEvent& event, const EmbreeSceneManager& scene, float3 origin,
                              float3 direction, const ActiveTurbidMedia& media, std::int32_t crossings, RNG& rng);

// A leaf orientation met by a photon travelling along direction: drawn from the
// medium's leaf-angle distribution in proportion to the leaf's projected area.
LeafNormalSample sample_leaf_normal(const OpticalTurbidMediumData& medium, float3 direction, RNG& rng);

// The material of the leaves of medium_id, or null when the medium or its
// material is unknown (the photon then ends).
const MaterialData* collision_material(const EmbreeSceneManager& scene, std::int32_t medium_id);

// Scatters the photon off the leaf at position: updates weights and path,
// applies Russian roulette from rr_depth scatterings on. False when the photon ends.
bool scatter_off_leaf(const MaterialData& material, const float* params, std::int32_t bands,
                      const LeafNormalSample& leaf, float3 position, std::int32_t rr_depth,
                      std::vector<double>& weights, TurbidPhotonPath& path, RNG& rng);

// Moves the photon through the tile face to the opposite face and finds the
// media that enclose it there.
void cross_tile_face(const EmbreeSceneManager& scene, const TurbidPhotonEvent& event, TurbidPhotonPath& path);

// Enters or leaves the medium of a boundary hit. False when the photon ends
// (too many boundaries, or a ninth medium).
bool cross_medium_boundary(const TurbidPhotonEvent& event, TurbidPhotonPath& path);

// A tile crossing or a medium boundary, which both walks pass without a tally.
// False when the photon ends.
bool pass_turbid_interface(const EmbreeSceneManager& scene, const TurbidPhotonEvent& event, TurbidPhotonPath& path);

}  // namespace vora::embree

#pragma once

// Starting state of one forward photon of the CPU photon renderers: sun or
// sky, origin, direction, spectral weights and the scale that turns weights
// into energy (area per photon over the probability of the chosen source).

#include <cmath>
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.h"
#include "physics/photon_emission.h"
#include "physics/rng.h"

namespace vora::embree {

struct SourcePhoton {
    std::vector<double> weights;
    float3 origin{};
    float3 direction{};
    double scale = 0.0;
    bool direct = false;  // sun photon; kept for the photon's whole life
    bool periodic = false;
    std::int32_t periodic_count = 0;
    std::int32_t crossings = 0;  // counted tile crossings the walk starts with
};

// Seeds rng from photon_index and fills photon. Periodic scenes start photons
// just above the measurement plane over the extent_x by extent_y grid; other
// scenes start them outside the faces of the scene box. Returns false when the
// photon carries nothing (it still counts in the photon total).
// The emission view of a CPU scene.
PhotonSourceScene photon_source_scene(const EmbreeSceneManager& scene);

bool emit_source_photon(const EmbreeSceneManager& scene, std::int64_t photon_index, std::int32_t bands, RNG& rng,
                        SourcePhoton& photon, float extent_x, float extent_y, double area_per_photon,
                        float prob_sun);

}  // namespace vora::embree

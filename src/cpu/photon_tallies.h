#pragma once

// What the forward and flux renderers share around their tallies: the grid
// extent, per-band additions of a photon's energy and the sum over workers.

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.h"
#include "cpu/photon_source.h"

namespace vora::embree {

struct GridExtent {
    float x = 0.0f;
    float y = 0.0f;
};

// The periodic tile when both its sizes are set, else the orthographic sensor footprint.
inline GridExtent photon_grid_extent(const EmbreeSceneManager& scene) {
    if (scene.tile_size_x() > 0.0f && scene.tile_size_y() > 0.0f) {
        return {scene.tile_size_x(), scene.tile_size_y()};
    }
    return {scene.sensor().ortho_w, scene.sensor().ortho_h};
}

// The grid area each of num_photons photons stands for.
inline double area_per_photon(GridExtent extent, std::int64_t num_photons) {
    return static_cast<double>(extent.x) * static_cast<double>(extent.y) / static_cast<double>(num_photons);
}

// A worker's tally as handed to the walks: null when the render does not keep it.
inline double* tally_data(std::vector<double>& values) { return values.empty() ? nullptr : values.data(); }

// Adds v to a tally that every worker of a render shares (the per-triangle
// tallies, which would otherwise need one scene-sized copy per worker).
inline void add_to_shared_tally(double& tally, double v) {
    std::atomic_ref<double>(tally).fetch_add(v, std::memory_order_relaxed);
}

// A shared tally as float.
inline std::vector<float> shared_tally_values(const std::vector<double>& tally) {
    return std::vector<float>(tally.begin(), tally.end());
}

// Adds the photon's energy (weight times scale) of every band that carries some.
inline void add_photon_energy(double* tally, const SourcePhoton& photon, std::int32_t bands) {
    for (std::int32_t b = 0; b < bands; ++b) {
        const double v = photon.weights[b] * photon.scale;
        if (v > 0.0) {
            tally[b] += v;
        }
    }
}

// One tally summed over the workers in worker order, as float.
template <typename Tallies>
std::vector<float> sum_over_workers(const std::vector<Tallies>& workers, std::vector<double> Tallies::*tally) {
    const std::size_t size = (workers.front().*tally).size();
    std::vector<float> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        double sum = 0.0;
        for (const Tallies& worker : workers) {
            sum += (worker.*tally)[i];
        }
        out[i] = static_cast<float>(sum);
    }
    return out;
}

}  // namespace vora::embree

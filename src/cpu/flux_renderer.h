#pragma once

// The CPU flux renderer: photons from the sun and the sky, traced with the
// forward walk, tallied as the energy arriving at surfaces (downwelling) and
// leaving each cell (upwelling) over a horizontal grid; in scenes with
// optical turbid media also as absorbed, escaping and incident energy.

#include <cstdint>

#include "core/progress.h"
#include "cpu/embree_scene_manager.h"
#include "cpu/flux_result.h"

namespace vora::embree {

// max_bounces is the number of arrivals per photon recorded in the maps (0
// records all). num_threads 0 or below means one worker per hardware thread.
FluxResult render_flux(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                       std::int32_t num_bands, float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
                       std::int32_t rr_depth, std::int32_t num_threads, const ProgressCallback& progress,
                       bool decompose);

}  // namespace vora::embree

#pragma once

// The CPU forward (photon) renderer: photons from the sun and the sky,
// traced with Monte-Carlo scattering, tallied as absorbed energy in a layered
// grid over the scene, per triangle and medium, on a terrain instance, as
// escaping and incident energy and as peel-off radiance towards view directions.

#include <cstdint>
#include <vector>

#include "core/progress.h"
#include "cpu/directional_occlusion_grid.h"
#include "cpu/embree_scene_manager.h"
#include "cpu/forward_result.h"

namespace vora::embree {

// layer_heights are the ascending layer boundaries in z; brf_directions holds
// num_brf_dirs unit view directions (three floats each, pointing away from the
// scene). num_threads 0 or below means one worker per hardware thread. The
// result does not depend on the shortcuts taken.
ForwardResult render_forward(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                             const std::vector<float>& layer_heights, std::int64_t num_photons,
                             std::int32_t num_bands, bool per_leaf, float prob_sun, const float* brf_directions,
                             std::int32_t num_brf_dirs, std::int32_t max_depth, std::int32_t rr_depth,
                             std::int32_t num_threads, const ProgressCallback& progress,
                             std::int32_t terrain_instance_id,
                             RayShortcuts shortcuts = RayShortcuts::when_worthwhile);

}  // namespace vora::embree

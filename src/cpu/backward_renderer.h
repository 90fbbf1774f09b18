#pragma once

// Backward (camera) Monte-Carlo rendering of the scene's sensor: spp passes,
// one path per pixel and pass, on worker threads that own whole image rows.

#include <cstdint>

#include "core/optical_product_request.h"
#include "core/optical_product_result.h"
#include "core/progress.h"
#include "cpu/directional_occlusion_grid.h"
#include "cpu/embree_scene_manager.h"

namespace vora::embree {

// spp must be positive and the scene built. threads below 1 means one worker
// per hardware thread. progress, when set, hears (pass, spp, elapsed ms) on
// the calling thread after every pass. The image does not depend on threads,
// nor on the shortcuts taken.
OpticalProductResult render_backward(EmbreeSceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                     std::int32_t rr_depth, std::int32_t threads, ProgressCallback progress,
                                     const OpticalProductRequest& request,
                                     RayShortcuts shortcuts = RayShortcuts::when_worthwhile);

}  // namespace vora::embree

#pragma once

#include <cstdint>

#include "cpu/embree_scene_manager.h"

namespace vora::embree {

// Refuses (std::out_of_range) a render that would read the sun's, the sky's or
// a used material's spectral values past the end of the spectral array.
void check_spectral_ranges(const EmbreeSceneManager& scene, std::int64_t bands, RenderMode mode);

}  // namespace vora::embree

#pragma once

#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.h"

namespace vora::embree {

// The materials of the scene's instances and optical turbid media.
std::vector<std::int32_t> used_material_ids(const EmbreeSceneManager& scene);

// Refuses (std::out_of_range) a render that would read the sun's, the sky's or
// a used material's spectral values past the end of the spectral array, and
// (std::invalid_argument) one whose used materials hold a reflectance or
// transmittance outside [0, 1], or in thermal mode a temperature in degrees
// Celsius.
void check_spectral_ranges(const EmbreeSceneManager& scene, std::int64_t bands, RenderMode mode);

}  // namespace vora::embree

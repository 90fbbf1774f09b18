#pragma once

// The scene's own sky as the reverse-transport renderers see it when a call
// brings no sky of its own: the directional table, else the parametric sky,
// else the uniform value per band, else none.

#include <cstdint>

#include "cpu/embree_scene_manager.h"

namespace vora::embree {

struct SceneSky {
    enum class Kind : std::uint8_t { none, directional, parametric, uniform };
    Kind kind = Kind::none;
    std::int32_t offset = -1;
    float3 sun{0.0f, 0.0f, 1.0f};
    const float* params = nullptr;

    float radiance(float3 direction, std::int32_t band) const;
};

// Throws std::invalid_argument when the chosen sky's values for n_bands bands
// do not lie inside the scene's spectral parameters.
SceneSky resolve_scene_sky(const EmbreeSceneManager& scene, std::int32_t n_bands);

}  // namespace vora::embree

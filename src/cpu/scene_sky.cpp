#include "cpu/scene_sky.h"

#include <stdexcept>

#include "physics/sky_radiance.h"

namespace vora::embree {

float SceneSky::radiance(float3 direction, std::int32_t band) const {
    switch (kind) {
    case Kind::directional:
        return static_cast<float>(directional_sky_radiance(params, offset, direction, band));
    case Kind::parametric:
        return hw_sky_radiance(params, offset, direction, band, sun);
    case Kind::uniform:
        return params[offset + band];
    case Kind::none:
        break;
    }
    return 0.0f;
}

SceneSky resolve_scene_sky(const EmbreeSceneManager& scene, std::int32_t n_bands) {
    SceneSky sky;
    std::uint64_t values_per_band = 0;
    if (scene.directional_sky_offset() >= 0) {
        sky.kind = SceneSky::Kind::directional;
        sky.offset = scene.directional_sky_offset();
        values_per_band = 512;
    } else if (scene.hw_sky_offset() >= 0) {
        sky.kind = SceneSky::Kind::parametric;
        sky.offset = scene.hw_sky_offset();
        sky.sun = scene.hw_sky_sun();
        values_per_band = 10;
    } else if (scene.sky_offset() >= 0) {
        sky.kind = SceneSky::Kind::uniform;
        sky.offset = scene.sky_offset();
        values_per_band = 1;
    } else {
        return sky;
    }
    const std::uint64_t bands = n_bands > 0 ? static_cast<std::uint64_t>(n_bands) : 0;
    if (static_cast<std::uint64_t>(sky.offset) + values_per_band * bands > scene.spectral_params().size()) {
        throw std::invalid_argument("the scene sky reaches past the spectral parameters");
    }
    sky.params = scene.spectral_params().data();
    return sky;
}

}  // namespace vora::embree

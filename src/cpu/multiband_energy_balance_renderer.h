#pragma once

// Shortwave incident radiation per band on both faces of every scene
// triangle, following each sampled direction through several Lambertian
// reflections and transmissions, with the sunlit fraction of each triangle.

#include <cstdint>

#include "core/energy_balance_result.h"
#include "cpu/embree_scene_manager.h"
#include "physics/multiband_face_path.h"

namespace vora::embree {

// Throws std::invalid_argument for more than 64 bands.
void check_energy_balance_band_count(std::int32_t n_bands);

// sun_irradiance and sky_diffuse_radiance hold n_bands values, the directional
// table n_bands * 512, the optics n_bands * n_primitives() (band-major); each
// may be null. The split optics are used only when all three are given, and
// then replace sw_albedos. With neither sky array the scene's sky is used.
// Throws std::invalid_argument for more than 64 bands or a scene sky outside
// the spectral parameters, std::runtime_error on a scene never built.
EnergyBalanceResult render_energy_balance_multiband(
    const EmbreeSceneManager& scene, std::int32_t n_bands, std::int32_t n_samples, std::int32_t max_depth,
    const float* sun_irradiance, const float* sky_diffuse_radiance, const float* sky_directional_table,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const float* sw_albedos,
    const float* sw_reflectance, const float* sw_back_reflectance, const float* sw_transmittance,
    std::int32_t num_threads);

}  // namespace vora::embree

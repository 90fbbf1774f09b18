#pragma once

// Broad-band incident radiation on both faces of every scene triangle:
// shortwave (sun, sky and one reflection off the surfaces a face sees) or
// longwave (emission of the surfaces a face sees plus the sky).

#include <cstdint>

#include "core/energy_balance_result.h"
#include "cpu/embree_scene_manager.h"

namespace vora::embree {

inline constexpr std::int32_t energy_balance_shortwave = 0;
inline constexpr std::int32_t energy_balance_longwave = 1;

// band_type 1 is longwave, any other value shortwave (the direct sun on the
// sampled face itself only for 0). sun_irradiance and sky_diffuse_radiance
// point at one value or are null; sw_albedos at n_primitives() values or null.
// max_depth and the three split-optics pointers are accepted and not read.
// num_threads below 1 means one worker per hardware thread. Throws
// std::runtime_error on a scene that was never built.
EnergyBalanceResult render_energy_balance(const EmbreeSceneManager& scene, std::int32_t n_samples,
                                          std::int32_t max_depth, std::int32_t band_type,
                                          const float* sun_irradiance, const float* sky_diffuse_radiance,
                                          float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                          bool two_sided, const float* sw_albedos, const float* sw_reflectance,
                                          const float* sw_back_reflectance, const float* sw_transmittance,
                                          std::int32_t num_threads);

}  // namespace vora::embree

#pragma once

// Reverse transport to virtual leaves inside the optical turbid media: the
// total and the conditional direct irradiance on both sides of each leaf
// sample, per band, and the probability that the sample sees the sun.

#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.h"
#include "physics/optical_turbid_medium.h"
#include "physics/rng.h"

namespace vora::embree {

// Borrows caller-owned arrays for one call; a null pointer means absent.
struct TurbidLeafRRTParams {
    const float* positions = nullptr;                   // 3 per sample
    const float* normals = nullptr;                     // 3 per sample, any non-zero length
    const std::int32_t* medium_ids = nullptr;           // per sample, -1 for none
    const std::int32_t* instance_ids = nullptr;         // per sample; null means -1
    const std::int32_t* active_medium_offsets = nullptr;  // n_leaf_samples + 1
    const std::int32_t* active_medium_ids = nullptr;
    const std::int32_t* active_instance_ids = nullptr;
    std::int32_t n_leaf_samples = 0;
    std::int32_t n_active_media = 0;
    std::int32_t n_bands = 0;
    std::int32_t rays_per_sample = 0;
    std::int32_t max_depth = 0;
    std::uint64_t seed = 0;
    const float* sun_irradiance = nullptr;           // n_bands
    const float* sky_diffuse_radiance = nullptr;     // n_bands
    const float* sky_directional_table = nullptr;    // n_bands x 16 x 32
    const float* medium_reflectance = nullptr;       // [n_media][n_bands]
    const float* medium_back_reflectance = nullptr;  // [n_media][n_bands]
    const float* medium_transmittance = nullptr;     // [n_media][n_bands]
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // per scene instance
    const float* instance_emissivity = nullptr;   // per scene instance
    float3 sun_direction{0.0f, 0.0f, 1.0f};
};

// Band-major (band b of sample s at b * n_leaf_samples + s), except p_sun.
struct TurbidLeafRRTResult {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> direct_top;
    std::vector<float> direct_bottom;
    std::vector<float> p_sun;
};

// One worker per hardware thread. Throws std::runtime_error on a scene that
// was never built and std::invalid_argument when the scene sky it would use
// lies outside the spectral parameters; array lengths are the caller's.
TurbidLeafRRTResult run_turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRRTParams& params);

// Radiance reaching origin from direction (unit), by one random walk that
// starts inside media.
float leaf_rrt_trace_path(const EmbreeSceneManager& scene, std::int32_t band, const TurbidLeafRRTParams& params,
                          RNG& rng, float3 origin, float3 direction, ActiveTurbidMedia media);

// Transmittance of the turbid media and of the leaf surfaces along a straight
// ray towards the unit sun direction; surface_met tells whether a surface
// was crossed or blocked the ray.
void leaf_rrt_sun_transmittance(const EmbreeSceneManager& scene, float3 origin, const float3& sun,
                                const TurbidLeafRRTParams& params, std::int32_t band, float& medium_transmittance,
                                float& surface_transmittance, ActiveTurbidMedia media, bool& surface_met);

}  // namespace vora::embree

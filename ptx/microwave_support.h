#pragma once

// What the microwave ray programs share: their launch block, the closest-hit
// trace, the material lookup and the per-pixel random state.

#include "microwave/soil_medium.h"
#include "microwave/soil_parameters.h"
#include "optix/device_records.h"
#include "optix/microwave_records.h"
#include "physics/ray_offset.h"
#include "physics/rng.h"
#include "physics/sensor_model.h"
#include "physics/vector_math.h"
#include "platform/gpu_host/optix_device.h"

namespace vora::mw_programs {

VORA_LAUNCH_PARAMS(mw::MwLaunchParams)

constexpr float trace_t_min = 1.0e-4f;
constexpr float trace_t_max = 1.0e30f;
constexpr float cosine_floor = 0.001f;
constexpr int32_t soil_kind = 1;
constexpr int32_t vegetation_kind = 2;
constexpr int32_t trunk_kind = 3;

__forceinline__ __device__ backend::RayHit trace_mw(float3 o, float3 d) {
    backend::RayHit hit;
    hit.t = trace_t_max;
    const auto bits = reinterpret_cast<unsigned long long>(&hit);
    unsigned int p0 = static_cast<unsigned int>(bits >> 32);
    unsigned int p1 = static_cast<unsigned int>(bits & 0xFFFFFFFFull);
    optixTrace(launch_params().traversable, o, d, trace_t_min, trace_t_max, 0.0f, 255u,
               OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 2u, 0u, p0, p1);
    return hit;
}

// The microwave material of a scene material, or null when it has none.
__forceinline__ __device__ const mw::MwMaterialData* material_of(int32_t scene_material) {
    const mw::MwLaunchParams& p = launch_params();
    if (p.material_map == nullptr || scene_material < 0) {
        return nullptr;
    }
    const int32_t index = p.material_map[scene_material];
    return index >= 0 && index < p.material_count ? p.materials + index : nullptr;
}

__forceinline__ __device__ microwave::SoilParameters soil_of(const mw::MwMaterialData& m) {
    return {m.params[0], m.params[1], m.params[2],        m.params[3],           m.params[4],
            m.params[5], m.param6,    m.param7,           m.slot40.soil.param8, m.slot40.soil.model_code,
            m.slot48.soil.rms_height};
}

// Cosine of the angle between the ray and the surface normal, floored.
__forceinline__ __device__ float incidence_cosine(const backend::RayHit& hit, float3 d) {
    return fmaxf(fabsf(dot(d, hit.geometric_normal)), cosine_floor);
}

__forceinline__ __device__ float3 mirror(float3 d, float3 n) { return d - (2.0f * dot(d, n)) * n; }

// Random state of pixel i, as the host seeded it.
__forceinline__ __device__ RNG& pixel_rng(int32_t pixel) { return static_cast<RNG*>(launch_params().rngs)[pixel]; }

// Transmittance of the atmosphere along a slant path of cosine mu.
__forceinline__ __device__ float atmosphere_transmittance(float mu) {
    return expf(-launch_params().atm_tau / fmaxf(fabsf(mu), cosine_floor));
}

}  // namespace vora::mw_programs

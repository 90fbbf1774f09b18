// Lidar pulses: one thread per (beam sample, pulse). Waveform mode bins the
// first surface return of each beam sample into the pulse's raw waveform;
// direct mode records one point per pulse that hits a surface in the gate.

#include "cuda/atomics.h"
#include "physics/hemisphere_sampling.h"
#include "physics/shading_frame.h"
#include "program_support.h"

using namespace vora;

namespace {

constexpr float trace_t_min = 1e-4f;
constexpr float trace_t_max = 1e30f;
constexpr float min_cosine = 1e-6f;

__forceinline__ __device__ float3 pulse_vector(const float* values, int32_t p) {
    const float* v = values + 3 * static_cast<int64_t>(p);
    return float3{v[0], v[1], v[2]};
}

// Spectral value w of a material, 0 past the scene's bands.
__forceinline__ __device__ float material_value(const SceneData& s, int64_t offset, int32_t w) {
    return w < s.band_count && offset >= 0 ? s.spectral_params[offset + w] : 0.0f;
}

__device__ void waveform_sample(const LaunchParams& lp, const LidarLaunchRegion& l, int32_t sample, int32_t p) {
    const SceneData& s = lp.scene;
    const float3 o = pulse_vector(l.pulse_origins, p);
    const float3 pulse = normalize(pulse_vector(l.pulse_directions, p));
    float3 t;
    float3 b;
    coordinate_system(pulse, t, b);
    const float bx = l.beam_xy[2 * sample];
    const float by = l.beam_xy[2 * sample + 1];
    const float3 d = normalize(pulse + tanf(l.beam_half_angle) * (bx * t + by * b));
    const backend::RayHit hit = programs::trace_closest(s.ias_handle, o, d, trace_t_min, trace_t_max);
    if (!hit.hit) {
        return;
    }
    const float range = length(hit.position - o);
    if (range < l.min_range || range > l.max_range) {
        return;
    }
    const auto bin = static_cast<int32_t>((range - l.min_range) / l.range_resolution);
    if (bin < 0 || bin >= l.num_bins) {
        return;
    }
    const float c = fabsf(dot(d, hit.normal));
    if (c < min_cosine || hit.material_id < 0 || hit.material_id >= s.material_count) {
        return;
    }
    const MaterialData& material = s.materials[hit.material_id];
    const float a = l.beam_weights[sample] * l.pulse_energy * (l.sensor_area / (range * range)) * c / embree::pi_f;
    int64_t offset = material.param_offset;
    if (material.type == MaterialType::DiffuseTransmitting && hit.is_back_face) {
        offset += s.band_count;
    }
    float* row = l.raw_waveform + (static_cast<int64_t>(p) * l.num_bins + bin) * l.num_wavelengths;
    for (int32_t w = 0; w < l.num_wavelengths; ++w) {
        const float value = material_value(s, offset, w) * a * 1.0f;
        if (value > 0.0f) {
            cuda::atomic_add(row + w, value);
        }
    }
}

__device__ void direct_pulse(const LaunchParams& lp, const LidarLaunchRegion& l, int32_t p) {
    const SceneData& s = lp.scene;
    const float3 o = pulse_vector(l.pulse_origins, p);
    const float3 d = normalize(pulse_vector(l.pulse_directions, p));
    const backend::RayHit hit = programs::trace_closest(s.ias_handle, o, d, trace_t_min, trace_t_max);
    if (!hit.hit) {
        return;
    }
    const float r = length(hit.position - o);
    if (r < l.min_range || r > l.max_range) {
        return;
    }
    float rho = 0.0f;
    if (hit.material_id >= 0 && hit.material_id < s.material_count) {
        rho = material_value(s, s.materials[hit.material_id].param_offset, 0);
    }
    const float intensity = fabsf(dot(d, hit.normal)) * (rho * l.pulse_energy) * l.sensor_area / (embree::pi_f * r * r);
    const unsigned int slot = cuda::atomic_fetch_add(l.direct_count, 1u);
    if (slot < static_cast<unsigned int>(l.direct_capacity)) {
        float* record = l.direct_points + 6 * static_cast<int64_t>(slot);
        record[0] = hit.position.x;
        record[1] = hit.position.y;
        record[2] = hit.position.z;
        record[3] = intensity;
        record[4] = static_cast<float>(p);
        record[5] = r;
    }
}

}  // namespace

extern "C" __global__ void __raygen__lidar() {
    const LaunchParams& lp = programs::launch_params();
    const LidarLaunchRegion& l = lidar_region(lp);
    const uint3 index = optixGetLaunchIndex();
    const auto sample = static_cast<int32_t>(index.x);
    const auto p = static_cast<int32_t>(index.y);
    if (p >= l.num_pulses || sample >= l.beam_samples) {
        return;
    }
    if (l.direct_mode != 0) {
        direct_pulse(lp, l, p);
    } else {
        waveform_sample(lp, l, sample, p);
    }
}

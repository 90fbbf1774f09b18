#pragma once

// Lidar pulses against the CPU scene: a direct mode that records each pulse's
// first surface hit as a point, and a waveform mode that spreads each pulse
// over a beam footprint, bins surface and turbid-medium returns by range and
// wavelength, convolves them with the pulse shape and extracts the returns.

#include <cstdint>

#include "core/progress.h"
#include "cpu/embree_scene_manager.h"
#include "cpu/lidar_result.h"

namespace vora::embree {

// The pulse arrays hold 3 * num_pulses values each; directions are normalised
// before use. Throws std::invalid_argument for a beam, range gate or pulse
// shape without meaning and for non-finite pulses or zero directions;
// std::runtime_error on a scene that was never built. num_threads below 1
// means one worker per hardware thread; progress, when set, is called once at
// the end.
LidarResult simulate_lidar(const EmbreeSceneManager& scene, const float* pulse_origins,
                           const float* pulse_directions, std::int32_t num_pulses, float beam_half_angle_rad,
                           std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area,
                           float range_resolution, float min_range, float max_range, std::int32_t num_wavelengths,
                           float pulse_fwhm_ns, float peak_threshold, std::int32_t max_returns_per_pulse,
                           bool direct_mode, std::int32_t num_threads, const ProgressCallback& progress);

}  // namespace vora::embree

#pragma once

// What every lidar backend prepares on the host: the checks of the settings
// and pulses, the beam footprint, the range bins and the pulse kernel; and
// what the CPU and Vulkan lidars do with a pulse's raw bins: the convolution
// with the kernel and the search for returns.

#include <cstdint>
#include <vector>

#include "physics/vector_math.h"

namespace vora::embree {

struct BeamSample {
    float x = 0.0f;
    float y = 0.0f;
    float weight = 1.0f;
};

// A grid over the unit disc with Gaussian weights summing to 1; the single
// central sample when no grid point falls inside.
std::vector<BeamSample> make_beam_samples(std::int32_t n);

// Gaussian pulse shape in range bins, 2 h + 3 weights summing to 1.
std::vector<float> make_pulse_kernel(float pulse_fwhm_ns, float range_resolution, std::int32_t& half_width);

std::int32_t range_bin_count(float range_resolution, float min_range, float max_range);

// Refuses settings that would divide by zero, overflow, leave the kernel
// undefined or give a non-finite waveform, and a waveform beam's half-angle
// past pi/2 (an angle in degrees).
void check_settings(std::int32_t beam_samples_per_dim, float range_resolution, float min_range, float max_range,
                    float pulse_fwhm_ns, std::int32_t num_wavelengths, float pulse_energy, float peak_threshold,
                    float beam_half_angle_rad, bool direct_mode);

// Why pulse p cannot be simulated, or nullptr: its origin must be finite and
// its direction finite and non-zero.
const char* pulse_fault(const float* origins, const float* directions, std::int32_t p);

// Throws the fault of the first pulse that has one.
void refuse_faulty_pulses(const float* origins, const float* directions, std::int32_t num_pulses);

// The bins of one pulse's waveform and what shapes them.
struct PulseBins {
    std::int32_t num_bins = 0;
    std::int32_t num_wavelengths = 0;
    const std::vector<float>& kernel;
    std::int32_t half_width = 0;
};

// Convolves raw bins, non-zero only in [lo, hi), with the pulse kernel into
// block, writing every value of it (the block may start uninitialised). The
// bins outside [lo, hi) would add nothing and are not read.
void convolve_pulse(const PulseBins& bins, const float* raw, std::int32_t lo, std::int32_t hi, float* block);

// The return settings of a lidar run.
struct ReturnSearch {
    std::int32_t max_returns = 0;
    float peak_threshold = 0.0f;
    float range_resolution = 0.0f;
    float min_range = 0.0f;
};

// Returns of pulse p from origin o along unit direction d: local maxima of
// its block (convolve_pulse of raw bins [lo, hi)) summed over the
// wavelengths, nearest first, appended to rows as lidar point rows. summed
// holds num_bins values; found is scratch.
void append_pulse_returns(const PulseBins& bins, const ReturnSearch& search, std::int32_t p, float3 o, float3 d,
                          const float* block, std::int32_t lo, std::int32_t hi, std::vector<float>& summed,
                          std::vector<std::int32_t>& found, std::vector<float>& rows);

}  // namespace vora::embree

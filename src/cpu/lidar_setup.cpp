#include "cpu/lidar_setup.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/number_text.h"
#include "physics/vector_math.h"
#include "process/request_checks.h"

namespace vora::embree {
namespace {

// Speed of light in metres per nanosecond, and the FWHM of a unit Gaussian.
constexpr float light_m_per_ns = 0.29979247f;
constexpr float fwhm_per_sigma = 2.35482f;
constexpr double max_kernel_half_width = 1 << 24;
// Bounds the footprint to 2^26 grid points (under a gigabyte of samples).
constexpr std::int32_t max_beam_samples_per_dim = 8191;
constexpr float max_beam_half_angle = 1.5707964f;  // pi/2 rounded up to a float

}  // namespace

std::vector<BeamSample> make_beam_samples(std::int32_t n) {
    std::vector<BeamSample> samples;
    for (std::int32_t i = 0; i <= n; ++i) {
        for (std::int32_t j = 0; j <= n; ++j) {
            const float x = 2.0f * static_cast<float>(j) / static_cast<float>(n) - 1.0f;
            const float y = 2.0f * static_cast<float>(i) / static_cast<float>(n) - 1.0f;
            const float r2 = x * x + y * y;
            if (r2 <= 1.0001f) {
                samples.push_back({x, y, expf(-0.5f * r2 / 0.50016385f)});
            }
        }
    }
    if (samples.empty()) {
        samples.push_back({});
    }
    float sum = 0.0f;
    for (const BeamSample& s : samples) {
        sum += s.weight;
    }
    for (BeamSample& s : samples) {
        s.weight /= sum;
    }
    return samples;
}

// Gaussian pulse shape in range bins, 2 h + 3 weights summing to 1.
std::vector<float> make_pulse_kernel(float pulse_fwhm_ns, float range_resolution, std::int32_t& half_width) {
    const float sigma = pulse_fwhm_ns * light_m_per_ns * 0.5f / fwhm_per_sigma;
    const float reach = 3.0f * sigma / range_resolution;
    if (!(static_cast<double>(reach) < max_kernel_half_width)) {
        throw std::invalid_argument("pulse_fwhm_ns spans too many range bins");
    }
    half_width = static_cast<std::int32_t>(reach);
    std::vector<float> kernel;
    float sum = 0.0f;
    for (std::int32_t i = -(half_width + 1); i <= half_width + 1; ++i) {
        const float r = static_cast<float>(i) * range_resolution;
        kernel.push_back(expf(-0.5f * r * r / (sigma * sigma)));
        sum += kernel.back();
    }
    for (float& k : kernel) {
        k /= sum;
    }
    return kernel;
}

std::int32_t range_bin_count(float range_resolution, float min_range, float max_range) {
    const float bins = (max_range - min_range) / range_resolution;
    if (!(static_cast<double>(bins) < static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
        throw std::invalid_argument("the range gate holds more than 2147483647 range bins");
    }
    return static_cast<std::int32_t>(bins) + 1;
}

void check_settings(std::int32_t beam_samples_per_dim, float range_resolution, float min_range, float max_range,
                    float pulse_fwhm_ns, std::int32_t num_wavelengths, float pulse_energy, float peak_threshold,
                    float beam_half_angle_rad, bool direct_mode) {
    if (beam_samples_per_dim == 0) {
        throw std::invalid_argument("beam_samples_per_dim must not be 0");
    }
    // (n + 1)^2 footprint points are laid out before any pulse is traced.
    if (beam_samples_per_dim > max_beam_samples_per_dim) {
        throw std::invalid_argument("beam_samples_per_dim must be at most " +
                                    std::to_string(max_beam_samples_per_dim));
    }
    if (!(range_resolution > 0.0f) || !std::isfinite(range_resolution)) {
        throw std::invalid_argument("range_resolution must be positive and finite");
    }
    if (!std::isfinite(min_range) || !std::isfinite(max_range) || !(max_range >= min_range)) {
        throw std::invalid_argument("min_range and max_range must be finite with min_range <= max_range");
    }
    if (!(pulse_fwhm_ns > 0.0f) || !std::isfinite(pulse_fwhm_ns)) {
        throw std::invalid_argument("pulse_fwhm_ns must be positive and finite");
    }
    if (num_wavelengths < 0) {
        throw std::invalid_argument("num_wavelengths must be non-negative");
    }
    // Energies scale the waveform: a NaN or infinite one fills it with non-finite values.
    if (!(pulse_energy >= 0.0f) || !std::isfinite(pulse_energy)) {
        throw std::invalid_argument("pulse_energy must be a finite energy of at least 0, in any unit (got " +
                                    number_text(pulse_energy) + ")");
    }
    if (std::isnan(peak_threshold)) {
        throw std::invalid_argument("peak_threshold must be a number, in the unit of pulse_energy (got nan)");
    }
    // The beam cone's directions are D + tan(half-angle) (x t + y s); past pi/2
    // the tangent changes sign and the footprint turns back towards the origin.
    if (!direct_mode && std::fabs(beam_half_angle_rad) > max_beam_half_angle) {
        throw_outside_range("LiDAR beam is outside its domain", "beam_half_angle_rad",
                            "within [-pi/2, pi/2] (an angle in radians, not degrees)", beam_half_angle_rad);
    }
}

// Why pulse p cannot be simulated, or nullptr: its origin must be finite and
// its direction finite and non-zero.
const char* pulse_fault(const float* origins, const float* directions, std::int32_t p) {
    const float* o = origins + 3 * static_cast<std::size_t>(p);
    const float* d = directions + 3 * static_cast<std::size_t>(p);
    if (!std::isfinite(o[0]) || !std::isfinite(o[1]) || !std::isfinite(o[2])) {
        return "pulse_origins must be finite";
    }
    const float len = length(float3{d[0], d[1], d[2]});
    if (!(len > 0.0f) || !std::isfinite(len)) {
        return "pulse_directions must be finite and non-zero";
    }
    return nullptr;
}

// The workers check each pulse as they draw it, so that no serial pass over
// the pulses precedes them; once one has met a faulty pulse, this finds the
// first one and throws its fault.
void refuse_faulty_pulses(const float* origins, const float* directions, std::int32_t num_pulses) {
    for (std::int32_t p = 0; p < num_pulses; ++p) {
        if (const char* fault = pulse_fault(origins, directions, p)) {
            throw std::invalid_argument(fault);
        }
    }
}

void convolve_pulse(const PulseBins& bins, const float* raw, std::int32_t lo, std::int32_t hi, float* block) {
    const auto w_count = static_cast<std::size_t>(bins.num_wavelengths);
    const std::int32_t num_bins = bins.num_bins;
    if (lo == hi) {
        std::fill(block, block + static_cast<std::size_t>(num_bins) * w_count, 0.0f);
        return;
    }
    const std::int32_t reach = bins.half_width + 1;
    const std::int32_t l_lo = std::max(0, lo - reach);
    const std::int32_t l_hi = std::min(num_bins, hi + reach);
    std::fill(block, block + static_cast<std::size_t>(l_lo) * w_count, 0.0f);
    std::fill(block + static_cast<std::size_t>(l_hi) * w_count, block + static_cast<std::size_t>(num_bins) * w_count,
              0.0f);
    for (std::int32_t l = l_lo; l < l_hi; ++l) {
        const std::int32_t v_lo = std::max(lo, l - reach);
        const std::int32_t v_hi = std::min(hi, l + reach + 1);
        for (std::size_t w = 0; w < w_count; ++w) {
            float sum = 0.0f;
            for (std::int32_t v = v_lo; v < v_hi; ++v) {
                sum += bins.kernel[static_cast<std::size_t>(v - l + reach)] * raw[static_cast<std::size_t>(v) * w_count + w];
            }
            block[static_cast<std::size_t>(l) * w_count + w] = sum;
        }
    }
}

void append_pulse_returns(const PulseBins& bins, const ReturnSearch& search, std::int32_t p, float3 o, float3 d,
                          const float* block, std::int32_t lo, std::int32_t hi, std::vector<float>& summed,
                          std::vector<std::int32_t>& found, std::vector<float>& rows) {
    const std::int32_t num_bins = bins.num_bins;
    if (num_bins <= 2 || search.max_returns <= 0 || lo == hi) {
        return;
    }
    // The block is zero outside the convolution's reach of [lo, hi): a bin
    // beyond it and both its neighbours is no maximum.
    const std::int32_t reach = bins.half_width + 1;
    const std::int32_t k_lo = std::max(1, lo - reach - 1);
    const std::int32_t k_hi = std::min(num_bins - 1, hi + reach + 1);
    const auto w_count = static_cast<std::size_t>(bins.num_wavelengths);
    for (auto k = static_cast<std::size_t>(k_lo - 1); k <= static_cast<std::size_t>(k_hi); ++k) {
        float sum = 0.0f;
        for (std::size_t w = 0; w < w_count; ++w) {
            sum += block[k * w_count + w];
        }
        summed[k] = sum;
    }
    found.clear();
    for (std::int32_t k = k_lo; k < k_hi && static_cast<std::int32_t>(found.size()) < search.max_returns; ++k) {
        const float s = summed[static_cast<std::size_t>(k)];
        if (s > summed[static_cast<std::size_t>(k - 1)] && s > summed[static_cast<std::size_t>(k + 1)] &&
            s > search.peak_threshold) {
            found.push_back(k);
        }
    }
    const auto total = static_cast<float>(found.size());
    for (std::size_t j = 0; j < found.size(); ++j) {
        const std::int32_t k = found[j];
        const float range = (static_cast<float>(k) + 0.5f) * search.range_resolution + search.min_range;
        const float3 x = o + range * d;
        rows.insert(rows.end(), {x.x, x.y, x.z, summed[static_cast<std::size_t>(k)], static_cast<float>(j + 1), total,
                                 range, static_cast<float>(p)});
    }
}

}  // namespace vora::embree

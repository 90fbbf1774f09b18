#include "cuda/lidar_postprocess.h"

#include <math.h>

#include "cuda/device_array.h"
#include "cuda/kernel_launch.h"

namespace vora::cuda {

namespace {

constexpr unsigned int block = 256;

}  // namespace

__global__ void find_active_ranges(const float* raw, std::int32_t* ranges, std::int32_t pulses, std::int32_t bins,
                                   std::int32_t wavelengths) {
    const std::int64_t p = global_thread_index();
    if (p >= pulses) {
        return;
    }
    std::int32_t first = bins;
    std::int32_t last = -1;
    if (bins >= 1 && wavelengths >= 1) {
        for (std::int32_t b = 0; b < bins; ++b) {
            const float* row = raw + (p * bins + b) * wavelengths;
            bool active = false;
            for (std::int32_t w = 0; w < wavelengths && !active; ++w) {
                active = row[w] > 0.0f;
            }
            if (active) {
                first = first < b ? first : b;
                last = b;
            }
        }
    }
    ranges[2 * p] = first;
    ranges[2 * p + 1] = last;
}

__global__ void convolve_active_waveform(const float* raw, float* convolved, const float* kernel,
                                         const std::int32_t* ranges, std::int64_t total, std::int32_t bins,
                                         std::int32_t wavelengths, std::int32_t h) {
    const std::int64_t i = global_thread_index();
    if (i >= total) {
        return;
    }
    const std::int64_t p = i / bins;
    const auto b = static_cast<std::int32_t>(i % bins);
    const std::int32_t first = ranges[2 * p];
    const std::int32_t last = ranges[2 * p + 1];
    const std::int32_t lo = first - h > 0 ? first - h : 0;
    const std::int32_t hi = last + h < bins - 1 ? last + h : bins - 1;
    if (last < first || b < lo || b > hi || wavelengths < 1) {
        return;
    }
    float* out = convolved + (p * bins + b) * wavelengths;
    for (std::int32_t w = 0; w < wavelengths; ++w) {
        float sum = 0.0f;
        for (std::int32_t k = -h; k <= h; ++k) {
            const std::int32_t v = b + k;
            if (v >= 0 && v < bins) {
                sum += kernel[k + h] * raw[(p * bins + v) * wavelengths + w];
            }
        }
        out[w] = h < 0 ? 0.0f : sum;
    }
}

namespace {

VORA_HD inline float summed_bin(const float* convolved, std::int64_t p, std::int32_t b, std::int32_t bins,
                                   std::int32_t wavelengths) {
    const float* row = convolved + (p * bins + b) * wavelengths;
    float sum = 0.0f;
    for (std::int32_t w = 0; w < wavelengths; ++w) {
        sum += row[w];
    }
    return sum;
}

VORA_HD inline bool is_peak(const float* convolved, std::int64_t p, std::int32_t b, std::int32_t bins,
                               std::int32_t wavelengths, float threshold, float& value) {
    value = summed_bin(convolved, p, b, bins, wavelengths);
    return value > summed_bin(convolved, p, b + 1, bins, wavelengths) &&
           value > summed_bin(convolved, p, b - 1, bins, wavelengths) && value > threshold;
}

}  // namespace

__global__ void extract_peak_slots(const float* convolved, const std::int32_t* ranges, const float* origins,
                                   const float* directions, float* slots, std::int32_t* counts, std::int32_t pulses,
                                   std::int32_t bins, std::int32_t wavelengths, std::int32_t h, float min_range,
                                   float range_resolution, float threshold, std::int32_t max_returns) {
    const std::int64_t p = global_thread_index();
    if (p >= pulses) {
        return;
    }
    const std::int32_t first = ranges[2 * p];
    const std::int32_t last = ranges[2 * p + 1];
    if (last < first || max_returns < 1) {
        counts[p] = 0;
        return;
    }
    const std::int32_t lo = first - h > 1 ? first - h : 1;
    const std::int32_t hi = last + h < bins - 2 ? last + h : bins - 2;
    std::int32_t count = 0;
    float value = 0.0f;
    if (wavelengths >= 1) {
        for (std::int32_t b = lo; b <= hi && count < max_returns; ++b) {
            count += is_peak(convolved, p, b, bins, wavelengths, threshold, value) ? 1 : 0;
        }
    }
    counts[p] = count;
    if (count < 1) {
        return;
    }
    std::int32_t k = 0;
    for (std::int32_t b = lo; b <= hi && k < count; ++b) {
        if (!is_peak(convolved, p, b, bins, wavelengths, threshold, value)) {
            continue;
        }
        const float range = (static_cast<float>(b) + 0.5f) * range_resolution + min_range;
        float* slot = slots + (p * max_returns + k) * 8;
        for (int c = 0; c < 3; ++c) {
            slot[c] = fmaf(range, directions[3 * p + c], origins[3 * p + c]);
        }
        slot[3] = value;
        slot[4] = static_cast<float>(k + 1);
        slot[5] = static_cast<float>(count);
        slot[6] = range;
        slot[7] = static_cast<float>(p);
        ++k;
    }
}

cudaError_t launch_lidar_postprocess(const float* raw, float* convolved, const float* kernel,
                                     std::int32_t* ranges, const float* origins, const float* directions,
                                     float* slots, std::int32_t* counts, std::int32_t pulses, std::int32_t bins,
                                     std::int32_t wavelengths, std::int32_t half_width, float min_range,
                                     float range_resolution, float threshold, std::int32_t max_returns) {
    const dim3 pulse_grid(static_cast<unsigned int>((pulses + 255) / 256));
    clear_stale_error();
    VORA_LAUNCH(find_active_ranges, pulse_grid, dim3(block), raw, ranges, pulses, bins, wavelengths);
    cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) {
        return error;
    }
    const std::int64_t total = static_cast<std::int64_t>(bins) * pulses;
    VORA_LAUNCH(convolve_active_waveform, dim3(static_cast<unsigned int>((total + 255) / 256)), dim3(block), raw,
                convolved, kernel, ranges, total, bins, wavelengths, half_width);
    error = cudaGetLastError();
    if (error != cudaSuccess) {
        return error;
    }
    VORA_LAUNCH(extract_peak_slots, pulse_grid, dim3(block), convolved, ranges, origins, directions, slots, counts,
                pulses, bins, wavelengths, half_width, min_range, range_resolution, threshold, max_returns);
    return cudaGetLastError();
}

}  // namespace vora::cuda

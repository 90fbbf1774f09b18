#pragma once

// The lidar waveform kernels: active ranges, the pulse convolution and the
// peak returns, run in that order on the default stream.

#include <cstdint>

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#include "platform/gpu_platform.h"
#endif

namespace vora::cuda {

// Returns the error of the first launch that fails, else that of the last.
// Does not synchronise.
cudaError_t launch_lidar_postprocess(const float* raw, float* convolved, const float* kernel,
                                     std::int32_t* ranges, const float* origins, const float* directions,
                                     float* slots, std::int32_t* counts, std::int32_t pulses, std::int32_t bins,
                                     std::int32_t wavelengths, std::int32_t half_width, float min_range,
                                     float range_resolution, float threshold, std::int32_t max_returns);

}  // namespace vora::cuda

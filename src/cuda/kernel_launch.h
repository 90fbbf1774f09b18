#pragma once

// Kernels are written once and started through VORA_LAUNCH: nvcc's launch
// syntax when nvcc compiles the file, the GPU host layer's launcher when the
// same file is compiled as C++. A kernel reads its thread's index with
// global_thread_index().

#include <cstdint>

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#include "platform/gpu_platform.h"
#endif
#include "platform/portability.h"

#if defined(__CUDACC__)

#define VORA_LAUNCH(kernel, grid, block, ...) kernel<<<(grid), (block)>>>(__VA_ARGS__)

namespace vora::cuda {
__device__ inline std::int64_t global_thread_index() {
    return std::int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
}
}  // namespace vora::cuda

#else

#ifndef __global__
#define __global__
#endif

#define VORA_LAUNCH(kernel, grid, block, ...) \
    ::vora::gpu_host::launch_kernel((grid), (block), [&] { kernel(__VA_ARGS__); })

namespace vora::cuda {
inline std::int64_t global_thread_index() {
    const gpu_host::KernelThread& t = gpu_host::current_kernel_thread();
    return std::int64_t(t.block_index.x) * t.block_dim.x + t.thread_index.x;
}
}  // namespace vora::cuda

#endif

namespace vora::cuda {

inline constexpr unsigned int element_block_size = 128;

// One thread per element in blocks of element_block_size.
inline dim3 element_grid(std::int64_t elements) {
    return dim3(static_cast<unsigned int>((elements + element_block_size - 1) / element_block_size));
}

}  // namespace vora::cuda

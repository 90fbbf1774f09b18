#pragma once

// Links between the parts of the GPU host layer; not for its users.

#include <cstdint>

#include "platform/gpu_host/cuda_runtime.h"

namespace vora::gpu_host {

// Releases the acceleration structure built into the device buffer that
// starts at `base`, if any; called when that buffer is freed.
void release_traversable_at(std::uintptr_t base);

// Makes `error` the calling thread's next cudaGetLastError; returns it.
cudaError_t record_error(cudaError_t error);
// Makes `error` the result of the calling thread's next cudaDeviceSynchronize.
void record_execution_error(cudaError_t error);

}  // namespace vora::gpu_host

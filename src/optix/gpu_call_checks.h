#pragma once

// The error checks of every CUDA and OptiX call of the OptiX scene manager
// and simulator; each call site passes a short fixed label.

#include <stdexcept>
#include <string>

#include "platform/gpu_platform.h"

namespace vora {

inline void check_cuda_call(cudaError_t result, const char* label) {
    if (result != cudaSuccess) {
        throw std::runtime_error(std::string("CUDA: ") + label + " - " + cudaGetErrorString(result));
    }
}

inline void check_optix_call(OptixResult result, const char* label) {
    if (result != OPTIX_SUCCESS) {
        throw std::runtime_error(std::string("OptiX: ") + label + " (" + std::to_string(static_cast<int>(result)) +
                                 ")");
    }
}

// Allocates `bytes` into `pointer` unless bytes is 0, which leaves it as it
// was; a failure throws `message` alone.
template <typename T>
void cuda_malloc_if_nonzero(T** pointer, std::size_t bytes, const char* message) {
    if (bytes == 0) {
        return;
    }
    void* allocated = nullptr;
    if (cudaMalloc(&allocated, bytes) != cudaSuccess) {
        throw std::runtime_error(message);
    }
    *pointer = static_cast<T*>(allocated);
}

// Frees a device pointer when set and clears it; the result is not checked.
template <typename T>
void free_device(T*& pointer) {
    if (pointer != nullptr) {
        cudaFree(const_cast<void*>(static_cast<const void*>(pointer)));
        pointer = nullptr;
    }
}

}  // namespace vora

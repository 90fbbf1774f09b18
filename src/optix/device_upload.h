#pragma once

// Host-to-device copies of whole host lists, and downloads of device sums,
// checked with their labels.

#include <cstdint>
#include <vector>

#include "optix/gpu_call_checks.h"

namespace vora {

// Frees `device`, then, for a non-empty list, allocates and fills a new copy.
template <typename T>
void replace_device_copy(T*& device, const std::vector<T>& host, const char* alloc_label, const char* copy_label) {
    free_device(device);
    if (host.empty()) {
        return;
    }
    void* allocated = nullptr;
    check_cuda_call(cudaMalloc(&allocated, host.size() * sizeof(T)), alloc_label);
    device = static_cast<T*>(allocated);
    check_cuda_call(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), copy_label);
}

// A new device copy of the list, allocated under `label` and filled under
// `upload_label` (the same label when none is given).
template <typename T>
T* device_copy_of(const std::vector<T>& host, const char* label, const char* upload_label = nullptr) {
    void* allocated = nullptr;
    check_cuda_call(cudaMalloc(&allocated, host.size() * sizeof(T)), label);
    const cudaError_t copied = cudaMemcpy(allocated, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
    if (copied != cudaSuccess) {
        cudaFree(allocated);
        check_cuda_call(copied, upload_label != nullptr ? upload_label : label);
    }
    return static_cast<T*>(allocated);
}

// The count double sums at `device`, rounded to float into values.
inline void download_sums(std::vector<float>& values, const double* device, std::int64_t count, const char* label) {
    std::vector<double> sums(static_cast<std::size_t>(count));
    check_cuda_call(cudaMemcpy(sums.data(), device, sums.size() * sizeof(double), cudaMemcpyDeviceToHost), label);
    values.assign(sums.begin(), sums.end());
}

}  // namespace vora

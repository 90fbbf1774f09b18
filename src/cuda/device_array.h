#pragma once

// Owning device arrays and the error check of the process kernels.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#include "platform/gpu_platform.h"
#endif

namespace vora::cuda {

// Returns on success; otherwise throws "<label>: <runtime error string>".
inline void check_cuda(cudaError_t error, const char* label) {
    if (error != cudaSuccess) {
        throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(error));
    }
}

// The labels of an array's failures.
struct ArrayLabels {
    const char* allocate = "cudaMalloc";
    const char* upload = "cudaMemcpy H2D";
    const char* download = "cudaMemcpy D2H";
    const char* zero = "cudaMemset";
};

template <typename T>
class DeviceArray {
public:
    DeviceArray() = default;
    explicit DeviceArray(std::size_t count, const ArrayLabels& labels = {}) : count(count), labels_(labels) {
        void* pointer = nullptr;
        check_cuda(cudaMalloc(&pointer, count * sizeof(T)), labels_.allocate);
        data = static_cast<T*>(pointer);
    }
    ~DeviceArray() {
        if (data != nullptr) {
            cudaFree(data);
        }
    }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    // Copies exactly count values from host memory.
    void upload(const T* values) {
        check_cuda(cudaMemcpy(data, values, count * sizeof(T), cudaMemcpyHostToDevice), labels_.upload);
    }
    void zero() { check_cuda(cudaMemset(data, 0, count * sizeof(T)), labels_.zero); }
    // Copies exactly count values into host memory.
    void download(T* values) const {
        check_cuda(cudaMemcpy(values, data, count * sizeof(T), cudaMemcpyDeviceToHost), labels_.download);
    }
    // Sizes the vector to count and copies into it.
    template <typename Vector>
    void download(Vector& values) const {
        values.resize(count);
        download(values.data());
    }

    T* data = nullptr;
    std::size_t count = 0;

private:
    ArrayLabels labels_;
};

// Clears an error a failed earlier runtime call left behind, so that the
// check after the next launch reports that launch only.
inline void clear_stale_error() { static_cast<void>(cudaGetLastError()); }

// Waits for the launch just issued and reports its failures with the two labels.
inline void finish_launch(const char* launch_label, const char* execution_label) {
    check_cuda(cudaGetLastError(), launch_label);
    check_cuda(cudaDeviceSynchronize(), execution_label);
}

}  // namespace vora::cuda

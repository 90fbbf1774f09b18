#pragma once

// Error check and per-call scratch memory of the turbid kernel units, whose
// failures read "<unit prefix><label> failed: <runtime error string>".

#include <cstdint>
#include <stdexcept>
#include <string>

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#include "platform/gpu_platform.h"
#endif

namespace vora::cuda {

inline void check_turbid_unit_call(cudaError_t result, const char* unit, const char* label) {
    if (result != cudaSuccess) {
        throw std::runtime_error(std::string(unit) + label + " failed: " + cudaGetErrorString(result));
    }
}

// Device memory of one call (at least one element), freed on every exit.
template <typename T>
class TurbidScratch {
public:
    TurbidScratch(std::uint64_t count, const char* unit, const char* label = "cudaMalloc") : unit_(unit) {
        void* pointer = nullptr;
        check_turbid_unit_call(cudaMalloc(&pointer, (count > 0 ? count : 1) * sizeof(T)), unit_, label);
        data = static_cast<T*>(pointer);
    }
    ~TurbidScratch() { cudaFree(data); }
    TurbidScratch(const TurbidScratch&) = delete;
    TurbidScratch& operator=(const TurbidScratch&) = delete;

    void upload(const T* values, std::uint64_t count, const char* label) {
        check_turbid_unit_call(cudaMemcpy(data, values, count * sizeof(T), cudaMemcpyHostToDevice), unit_, label);
    }
    void download(T* values, std::uint64_t count, const char* label) const {
        check_turbid_unit_call(cudaMemcpy(values, data, count * sizeof(T), cudaMemcpyDeviceToHost), unit_, label);
    }

    T* data = nullptr;

private:
    const char* unit_;
};

}  // namespace vora::cuda

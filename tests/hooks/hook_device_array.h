#pragma once

// Device arrays of the test hooks.

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>

#include "optix/gpu_call_checks.h"

namespace vora::testing {

// A scratch device array freed with the hook's frame.
struct HookArray {
    void* pointer = nullptr;
    std::uint64_t bytes = 0;
    explicit HookArray(std::uint64_t bytes) : bytes(bytes) {
        vora::check_cuda_call(cudaMalloc(&pointer, bytes > 0 ? bytes : 1), "hook allocation");
        cudaMemset(pointer, 0, bytes > 0 ? bytes : 1);
    }
    template <typename T>
    explicit HookArray(const std::vector<T>& values) : HookArray(values.size() * sizeof(T)) {
        cudaMemcpy(pointer, values.data(), bytes, cudaMemcpyHostToDevice);
    }
    ~HookArray() { cudaFree(pointer); }
    std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(pointer); }
    template <typename T>
    pybind11::array_t<T> read() const {
        pybind11::array_t<T> out(bytes / sizeof(T));
        cudaMemcpy(out.mutable_data(), pointer, bytes, cudaMemcpyDeviceToHost);
        return out;
    }
};

}  // namespace vora::testing

#pragma once

// Atomic read-modify-writes of the kernels: the device's atomics under
// nvcc, std::atomic_ref on the GPU host layer's worker threads.

#if !defined(__CUDACC__)
#include <atomic>
#include <bit>
#endif

namespace vora::cuda {

#if defined(__CUDACC__)
__device__ inline void atomic_add(float* target, float value) { atomicAdd(target, value); }
__device__ inline void atomic_add(double* target, double value) { atomicAdd(target, value); }
__device__ inline void atomic_add(unsigned int* target, unsigned int value) { atomicAdd(target, value); }
__device__ inline unsigned int atomic_fetch_add(unsigned int* target, unsigned int value) {
    return atomicAdd(target, value);
}
__device__ inline void atomic_max(unsigned int* target, unsigned int value) { atomicMax(target, value); }
// The bit patterns of non-negative floats order as the values do.
__device__ inline void atomic_max_positive(float* target, float value) {
    atomic_max(reinterpret_cast<unsigned int*>(target), __float_as_uint(value));
}
__device__ inline void atomic_and(unsigned int* target, unsigned int value) { atomicAnd(target, value); }
#else
inline void atomic_add(float* target, float value) {
    std::atomic_ref<float>(*target).fetch_add(value, std::memory_order_relaxed);
}
inline void atomic_add(double* target, double value) {
    std::atomic_ref<double>(*target).fetch_add(value, std::memory_order_relaxed);
}
inline void atomic_add(unsigned int* target, unsigned int value) {
    std::atomic_ref<unsigned int>(*target).fetch_add(value, std::memory_order_relaxed);
}
inline unsigned int atomic_fetch_add(unsigned int* target, unsigned int value) {
    return std::atomic_ref<unsigned int>(*target).fetch_add(value, std::memory_order_relaxed);
}
inline void atomic_max(unsigned int* target, unsigned int value) {
    std::atomic_ref<unsigned int> word(*target);
    unsigned int seen = word.load(std::memory_order_relaxed);
    while (seen < value && !word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
inline void atomic_max_positive(float* target, float value) {
    atomic_max(reinterpret_cast<unsigned int*>(target), std::bit_cast<unsigned int>(value));
}
inline void atomic_and(unsigned int* target, unsigned int value) {
    std::atomic_ref<unsigned int>(*target).fetch_and(value, std::memory_order_relaxed);
}
#endif

}  // namespace vora::cuda

#pragma once

// The CUDA runtime calls the OptiX backend makes, on the GPU host layer:
// device memory is host memory kept in a registry, streams and events are
// trivial, and the one device is the host. A build against the real platform
// includes the runtime's own header instead (see platform/gpu_platform.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999,
};

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct dim3 {
    unsigned int x = 1;
    unsigned int y = 1;
    unsigned int z = 1;
    constexpr dim3(unsigned int x_ = 1, unsigned int y_ = 1, unsigned int z_ = 1) : x(x_), y(y_), z(z_) {}
};

struct CUstream_st;
using cudaStream_t = CUstream_st*;

struct cudaDeviceProp {
    char name[256] = {};
    std::size_t totalGlobalMem = 0;
    int major = 0;
    int minor = 0;
    int multiProcessorCount = 0;
};

cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);
cudaError_t cudaMalloc(void** pointer, std::size_t bytes);
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* pointer, int value, std::size_t bytes);
cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t bytes, cudaStream_t stream = nullptr);
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);

namespace vora::gpu_host {

// Name the layer reports for its one device.
inline constexpr const char* host_device_name = "VORA GPU host layer (CPU)";

// The registry of live device allocations.
std::size_t live_allocation_count();
std::size_t live_allocation_bytes();

// The byte range [pointer, pointer + bytes) lies inside one live allocation.
bool is_device_range(const void* pointer, std::size_t bytes);

// Failure injection for tests: the next `skip` + 1-th call of the named entry
// point (for example "cudaMalloc", "cudaStreamCreate", "dlopen",
// "optixQueryFunctionTable", "optixAccelBuild") returns `code` instead of
// doing its work, once. Clearing removes every armed failure.
void inject_failure(const std::string& call, int code, int skip = 0);
void clear_injected_failures();
// The armed code of `call` when it fires now, else 0.
int take_injected_failure(const char* call);

// Kernel launches. `body` runs once for every thread of grid x block on the
// layer's worker threads, one block at a time per worker, with the thread's
// coordinates readable through current_kernel_thread(). A refused launch
// (empty or oversized configuration, injected "cudaLaunchKernel" failure)
// runs nothing and is the next cudaGetLastError; a body that throws makes
// the next cudaDeviceSynchronize return cudaErrorLaunchFailure.
struct KernelThread {
    dim3 grid_dim;
    dim3 block_dim;
    dim3 block_index;
    dim3 thread_index;
};
void launch_kernel(dim3 grid, dim3 block, const std::function<void()>& body);
const KernelThread& current_kernel_thread();

// Streams created and not yet destroyed.
std::size_t live_stream_count();

}  // namespace vora::gpu_host

#pragma once

// The CUDA driver calls that load a PTX module and launch one of its kernels,
// on the GPU host layer: a module made from PTX text can launch an entry only
// when a host-compiled kernel of that name is registered, and device memory is
// the runtime seam's registry.

#include <cstddef>
#include <set>
#include <string>

#include "platform/gpu_host/cuda_runtime.h"
#include "platform/gpu_host/optix_host.h"

enum CUresult : int {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_INVALID_IMAGE = 200,
    CUDA_ERROR_INVALID_PTX = 218,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_NOT_FOUND = 500,
    CUDA_ERROR_LAUNCH_FAILED = 719,
    CUDA_ERROR_UNKNOWN = 999,
};

enum CUjit_option : int {};

struct CUmod_st;
struct CUfunc_st;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = cudaStream_t;

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions, CUjit_option* options,
                            void** optionValues);
CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name);
CUresult cuModuleUnload(CUmodule module);
CUresult cuLaunchKernel(CUfunction function, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                        unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                        unsigned int sharedMemBytes, CUstream stream, void** kernelParams, void** extra);
CUresult cuMemAlloc(CUdeviceptr* pointer, std::size_t bytes);
CUresult cuMemFree(CUdeviceptr pointer);
CUresult cuMemcpyHtoDAsync(CUdeviceptr dst, const void* src, std::size_t bytes, CUstream stream);
CUresult cuMemcpyDtoHAsync(void* dst, CUdeviceptr src, std::size_t bytes, CUstream stream);
CUresult cuStreamSynchronize(CUstream stream);
CUresult cuGetErrorName(CUresult error, const char** name);
CUresult cuGetErrorString(CUresult error, const char** text);

namespace vora::gpu_host {

// A host-compiled kernel: run once per launch thread with the launch's
// argument pointers, in the kernel's parameter order.
using HostKernel = void (*)(void** params);

void register_host_kernel(const std::string& entry, HostKernel kernel);

// Modules loaded and not yet unloaded.
std::size_t live_module_count();

// The names of the `.entry` functions a PTX text declares (`.entry`, white
// space, then the name); a plain scan, since the texts run to megabytes.
std::set<std::string> ptx_entry_names(const std::string& text);

}  // namespace vora::gpu_host

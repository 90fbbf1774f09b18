#pragma once

// The GPU platform the OptiX backend is built on: by default the GPU host
// layer of this repository (platform/gpu_host), with the real CUDA runtime
// and OptiX SDK headers when VORA_REAL_GPU_PLATFORM is set (the CMake option
// VORA_REAL_GPU_PLATFORM with the SDK's include directory).

#if VORA_REAL_GPU_PLATFORM
#include <cuda.h>
#include <cuda_runtime.h>
#include <dlfcn.h>
#include <optix.h>
#include <optix_stubs.h>

namespace vora::gpu_platform {
inline void* open_driver_library(const char* name) { return dlopen(name, RTLD_NOW); }
inline void* find_driver_symbol(void* library, const char* name) { return dlsym(library, name); }
}  // namespace vora::gpu_platform
#else
#include "platform/gpu_host/cuda_driver.h"
#include "platform/gpu_host/cuda_runtime.h"
#include "platform/gpu_host/optix_host.h"

namespace vora::gpu_platform {
inline void* open_driver_library(const char* name) { return gpu_host::open_driver_library(name); }
inline void* find_driver_symbol(void* library, const char* name) { return gpu_host::find_driver_symbol(library, name); }
}  // namespace vora::gpu_platform
#endif

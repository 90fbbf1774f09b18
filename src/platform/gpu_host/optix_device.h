#pragma once

// The device-side OptiX API of the ray programs in ptx/. Under the host
// layer the programs are C++ functions and these calls reach the layer's
// traversal; under nvcc without the real SDK they are external device
// functions, so the programs still compile to PTX with their entry names.

#include <stdint.h>

#include "physics/scene_records.h"
#include "platform/portability.h"

#if VORA_REAL_GPU_PLATFORM
#include <optix.h>

#define VORA_LAUNCH_PARAMS(Type)                    \
    extern "C" __constant__ Type params;            \
    static __forceinline__ __device__ const Type& launch_params() { return params; }
#else


#if !defined(__CUDACC__)
struct uint3 {
    unsigned int x = 0;
    unsigned int y = 0;
    unsigned int z = 0;
};
struct float2 {
    float x = 0.0f;
    float y = 0.0f;
};
#define __global__
#define __device__
#define __forceinline__ inline
#endif

using OptixTraversableHandle = unsigned long long;

enum OptixRayFlags : unsigned int {
    OPTIX_RAY_FLAG_NONE = 0u,
    OPTIX_RAY_FLAG_DISABLE_ANYHIT = 1u << 0,
    OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT = 1u << 2,
    OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT = 1u << 3,
};

#if defined(__CUDACC__)
#define VORA_OPTIX_DEVICE_API extern "C" __device__
#else
#define VORA_OPTIX_DEVICE_API
#endif

VORA_OPTIX_DEVICE_API uint3 optixGetLaunchIndex();
VORA_OPTIX_DEVICE_API uint3 optixGetLaunchDimensions();
// Two payload values, as the pipelines declare.
VORA_OPTIX_DEVICE_API void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin,
                                      float tmax, float ray_time, unsigned int visibility_mask,
                                      unsigned int ray_flags, unsigned int sbt_offset, unsigned int sbt_stride,
                                      unsigned int miss_sbt_index, unsigned int& p0, unsigned int& p1);
VORA_OPTIX_DEVICE_API unsigned int optixGetPayload_0();
VORA_OPTIX_DEVICE_API unsigned int optixGetPayload_1();
VORA_OPTIX_DEVICE_API void optixSetPayload_0(unsigned int value);
VORA_OPTIX_DEVICE_API void optixSetPayload_1(unsigned int value);
VORA_OPTIX_DEVICE_API unsigned int optixGetPrimitiveIndex();
VORA_OPTIX_DEVICE_API unsigned int optixGetInstanceId();
VORA_OPTIX_DEVICE_API unsigned int optixGetInstanceIndex();
VORA_OPTIX_DEVICE_API float optixGetRayTmax();
VORA_OPTIX_DEVICE_API float2 optixGetTriangleBarycentrics();
VORA_OPTIX_DEVICE_API float3 optixGetWorldRayOrigin();
VORA_OPTIX_DEVICE_API float3 optixGetWorldRayDirection();
// The 3x4 row-major object-to-world transform of the hit instance.
VORA_OPTIX_DEVICE_API void optixGetObjectToWorldTransformMatrix(float m[12]);
VORA_OPTIX_DEVICE_API unsigned long long optixGetSbtDataPointer();
// In an any-hit program: the candidate hit is no hit.
VORA_OPTIX_DEVICE_API void optixIgnoreIntersection();

#if !defined(__CUDACC__)
namespace vora::gpu_host {
// The launch-parameter block of the launch running on this thread.
const void* current_launch_params();
}  // namespace vora::gpu_host
#endif

// Declares the program's launch-parameter variable "params" of type Type and
// launch_params(), which reads it.
#if defined(__CUDACC__)
#define VORA_LAUNCH_PARAMS(Type)                    \
    extern "C" __constant__ Type params;            \
    static __forceinline__ __device__ const Type& launch_params() { return params; }
#else
#define VORA_LAUNCH_PARAMS(Type)                    \
    static inline const Type& launch_params() {     \
        return *static_cast<const Type*>(vora::gpu_host::current_launch_params()); \
    }
#endif
#endif

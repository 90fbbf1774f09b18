#pragma once

// The OptiX host API of the GPU host layer: the records and entry points the
// OptiX backend calls, reached through one process-wide function table filled
// by optixQueryFunctionTable, as with the driver's library. Acceleration
// structures are Embree scenes; launches run the programs bound to the PTX
// entry names on worker threads. A build against the real platform includes
// the OptiX SDK's headers instead (see platform/gpu_platform.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu_host/cuda_runtime.h"

using CUdeviceptr = unsigned long long;
using CUcontext = struct CUctx_st*;
using OptixTraversableHandle = unsigned long long;

enum OptixResult : int {
    OPTIX_SUCCESS = 0,
    OPTIX_ERROR_INVALID_VALUE = 7001,
    OPTIX_ERROR_HOST_OUT_OF_MEMORY = 7002,
    OPTIX_ERROR_INVALID_OPERATION = 7003,
    OPTIX_ERROR_FILE_IO_ERROR = 7004,
    OPTIX_ERROR_INVALID_FILE_FORMAT = 7005,
    OPTIX_ERROR_LAUNCH_FAILURE = 7050,
    OPTIX_ERROR_INVALID_DEVICE_CONTEXT = 7051,
    OPTIX_ERROR_CUDA_NOT_INITIALIZED = 7052,
    OPTIX_ERROR_INVALID_INPUT = 7200,
    OPTIX_ERROR_PIPELINE_LINK_ERROR = 7251,
    OPTIX_ERROR_NOT_COMPATIBLE = 7400,
    OPTIX_ERROR_UNSUPPORTED_ABI_VERSION = 7801,
    OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH = 7802,
    OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS = 7803,
    OPTIX_ERROR_LIBRARY_NOT_FOUND = 7804,
    OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND = 7805,
    OPTIX_ERROR_CUDA_ERROR = 7900,
    OPTIX_ERROR_INTERNAL_ERROR = 7990,
    OPTIX_ERROR_UNKNOWN = 7999,
};

inline constexpr int OPTIX_ABI_VERSION = 118;

struct OptixDeviceContext_t;
struct OptixModule_t;
struct OptixProgramGroup_t;
struct OptixPipeline_t;
using OptixDeviceContext = OptixDeviceContext_t*;
using OptixModule = OptixModule_t*;
using OptixProgramGroup = OptixProgramGroup_t*;
using OptixPipeline = OptixPipeline_t*;

using OptixLogCallback = void (*)(unsigned int level, const char* tag, const char* message, void* cbdata);

enum OptixDeviceContextValidationMode : int {
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF = 0,
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_ALL = 1,
};

struct OptixDeviceContextOptions {
    OptixLogCallback logCallbackFunction = nullptr;
    void* logCallbackData = nullptr;
    int logCallbackLevel = 0;
    OptixDeviceContextValidationMode validationMode = OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF;
};

enum OptixCompileOptimizationLevel : int { OPTIX_COMPILE_OPTIMIZATION_DEFAULT = 0 };
enum OptixCompileDebugLevel : int { OPTIX_COMPILE_DEBUG_LEVEL_DEFAULT = 0, OPTIX_COMPILE_DEBUG_LEVEL_NONE = 1 };

struct OptixModuleCompileOptions {
    int maxRegisterCount = 0;
    OptixCompileOptimizationLevel optLevel = OPTIX_COMPILE_OPTIMIZATION_DEFAULT;
    OptixCompileDebugLevel debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_DEFAULT;
    const void* boundValues = nullptr;
    unsigned int numBoundValues = 0;
    unsigned int numPayloadTypes = 0;
    const void* payloadTypes = nullptr;
};

struct OptixPipelineCompileOptions {
    int usesMotionBlur = 0;
    unsigned int traversableGraphFlags = 0;
    int numPayloadValues = 0;
    int numAttributeValues = 0;
    unsigned int exceptionFlags = 0;
    const char* pipelineLaunchParamsVariableName = nullptr;
    unsigned int usesPrimitiveTypeFlags = 0;
    int allowOpacityMicromaps = 0;
};

enum OptixProgramGroupKind : int {
    OPTIX_PROGRAM_GROUP_KIND_RAYGEN = 0x2421,
    OPTIX_PROGRAM_GROUP_KIND_MISS = 0x2422,
    OPTIX_PROGRAM_GROUP_KIND_EXCEPTION = 0x2423,
    OPTIX_PROGRAM_GROUP_KIND_HITGROUP = 0x2424,
    OPTIX_PROGRAM_GROUP_KIND_CALLABLES = 0x2425,
};

struct OptixProgramGroupSingleModule {
    OptixModule module = nullptr;
    const char* entryFunctionName = nullptr;
};

struct OptixProgramGroupHitgroup {
    OptixModule moduleCH = nullptr;
    const char* entryFunctionNameCH = nullptr;
    OptixModule moduleAH = nullptr;
    const char* entryFunctionNameAH = nullptr;
    OptixModule moduleIS = nullptr;
    const char* entryFunctionNameIS = nullptr;
};

struct OptixProgramGroupDesc {
    OptixProgramGroupKind kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    unsigned int flags = 0;
    union {
        OptixProgramGroupSingleModule raygen;
        OptixProgramGroupSingleModule miss;
        OptixProgramGroupHitgroup hitgroup;
    };
    OptixProgramGroupDesc() : hitgroup{} {}
};

struct OptixProgramGroupOptions {
    const void* payloadType = nullptr;
};

struct OptixPipelineLinkOptions {
    unsigned int maxTraceDepth = 0;
};

struct OptixShaderBindingTable {
    CUdeviceptr raygenRecord = 0;
    CUdeviceptr exceptionRecord = 0;
    CUdeviceptr missRecordBase = 0;
    unsigned int missRecordStrideInBytes = 0;
    unsigned int missRecordCount = 0;
    CUdeviceptr hitgroupRecordBase = 0;
    unsigned int hitgroupRecordStrideInBytes = 0;
    unsigned int hitgroupRecordCount = 0;
    CUdeviceptr callablesRecordBase = 0;
    unsigned int callablesRecordStrideInBytes = 0;
    unsigned int callablesRecordCount = 0;
};

inline constexpr std::size_t OPTIX_SBT_RECORD_HEADER_SIZE = 32;
inline constexpr std::size_t OPTIX_SBT_RECORD_ALIGNMENT = 16;

struct OptixInstance {
    float transform[12];
    unsigned int instanceId;
    unsigned int sbtOffset;
    unsigned int visibilityMask;
    unsigned int flags;
    OptixTraversableHandle traversableHandle;
    unsigned int pad[2];
};
static_assert(sizeof(OptixInstance) == 80);

enum OptixInstanceFlags : unsigned int { OPTIX_INSTANCE_FLAG_NONE = 0 };
enum OptixGeometryFlags : unsigned int { OPTIX_GEOMETRY_FLAG_NONE = 0 };

enum OptixBuildInputType : int {
    OPTIX_BUILD_INPUT_TYPE_TRIANGLES = 0x2141,
    OPTIX_BUILD_INPUT_TYPE_INSTANCES = 0x2143,
};

enum OptixVertexFormat : int { OPTIX_VERTEX_FORMAT_FLOAT3 = 0x2121 };
enum OptixIndicesFormat : int { OPTIX_INDICES_FORMAT_NONE = 0, OPTIX_INDICES_FORMAT_UNSIGNED_INT3 = 0x2103 };

struct OptixBuildInputTriangleArray {
    const CUdeviceptr* vertexBuffers = nullptr;
    unsigned int numVertices = 0;
    OptixVertexFormat vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    unsigned int vertexStrideInBytes = 0;
    CUdeviceptr indexBuffer = 0;
    unsigned int numIndexTriplets = 0;
    OptixIndicesFormat indexFormat = OPTIX_INDICES_FORMAT_NONE;
    unsigned int indexStrideInBytes = 0;
    CUdeviceptr preTransform = 0;
    const unsigned int* flags = nullptr;
    unsigned int numSbtRecords = 0;
};

struct OptixBuildInputInstanceArray {
    CUdeviceptr instances = 0;
    unsigned int numInstances = 0;
    unsigned int instanceStride = 0;
};

struct OptixBuildInput {
    OptixBuildInputType type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    union {
        OptixBuildInputTriangleArray triangleArray;
        OptixBuildInputInstanceArray instanceArray;
    };
    OptixBuildInput() : triangleArray{} {}
};

enum OptixBuildFlags : unsigned int {
    OPTIX_BUILD_FLAG_NONE = 0,
    OPTIX_BUILD_FLAG_ALLOW_UPDATE = 1u << 0,
    OPTIX_BUILD_FLAG_ALLOW_COMPACTION = 1u << 1,
    OPTIX_BUILD_FLAG_PREFER_FAST_TRACE = 1u << 2,
};

enum OptixBuildOperation : int {
    OPTIX_BUILD_OPERATION_BUILD = 0x2161,
    OPTIX_BUILD_OPERATION_UPDATE = 0x2162,
};

struct OptixMotionOptions {
    unsigned short numKeys = 0;
    unsigned short flags = 0;
    float timeBegin = 0.0f;
    float timeEnd = 0.0f;
};

struct OptixAccelBuildOptions {
    unsigned int buildFlags = 0;
    OptixBuildOperation operation = OPTIX_BUILD_OPERATION_BUILD;
    OptixMotionOptions motionOptions{};
};

struct OptixAccelBufferSizes {
    std::size_t outputSizeInBytes = 0;
    std::size_t tempSizeInBytes = 0;
    std::size_t tempUpdateSizeInBytes = 0;
};

struct OptixAccelEmitDesc {
    CUdeviceptr result = 0;
    int type = 0;
};

// The entry points reached through the table, in table order; the rest of
// the table's 480 bytes is reserved.
struct OptixFunctionTable {
    const char* (*optixGetErrorName)(OptixResult);
    const char* (*optixGetErrorString)(OptixResult);
    OptixResult (*optixDeviceContextCreate)(CUcontext, const OptixDeviceContextOptions*, OptixDeviceContext*);
    OptixResult (*optixDeviceContextDestroy)(OptixDeviceContext);
    OptixResult (*optixModuleCreate)(OptixDeviceContext, const OptixModuleCompileOptions*,
                                     const OptixPipelineCompileOptions*, const char*, std::size_t, char*,
                                     std::size_t*, OptixModule*);
    OptixResult (*optixModuleDestroy)(OptixModule);
    OptixResult (*optixProgramGroupCreate)(OptixDeviceContext, const OptixProgramGroupDesc*, unsigned int,
                                           const OptixProgramGroupOptions*, char*, std::size_t*,
                                           OptixProgramGroup*);
    OptixResult (*optixProgramGroupDestroy)(OptixProgramGroup);
    OptixResult (*optixPipelineCreate)(OptixDeviceContext, const OptixPipelineCompileOptions*,
                                       const OptixPipelineLinkOptions*, const OptixProgramGroup*, unsigned int,
                                       char*, std::size_t*, OptixPipeline*);
    OptixResult (*optixPipelineDestroy)(OptixPipeline);
    OptixResult (*optixPipelineSetStackSize)(OptixPipeline, unsigned int, unsigned int, unsigned int, unsigned int);
    OptixResult (*optixSbtRecordPackHeader)(OptixProgramGroup, void*);
    OptixResult (*optixAccelComputeMemoryUsage)(OptixDeviceContext, const OptixAccelBuildOptions*,
                                                const OptixBuildInput*, unsigned int, OptixAccelBufferSizes*);
    OptixResult (*optixAccelBuild)(OptixDeviceContext, cudaStream_t, const OptixAccelBuildOptions*,
                                   const OptixBuildInput*, unsigned int, CUdeviceptr, std::size_t, CUdeviceptr,
                                   std::size_t, OptixTraversableHandle*, const OptixAccelEmitDesc*, unsigned int);
    OptixResult (*optixLaunch)(OptixPipeline, cudaStream_t, CUdeviceptr, std::size_t,
                               const OptixShaderBindingTable*, unsigned int, unsigned int, unsigned int);
    void* reserved[45];
};
static_assert(sizeof(OptixFunctionTable) == 480);

// The process-wide table every OptiX call goes through.
extern OptixFunctionTable g_optixFunctionTable_118;

// The driver library's one exported entry: fills `functionTable` for ABI 118.
extern "C" OptixResult optixQueryFunctionTable(int abiId, unsigned int numOptions, int* optionKeys,
                                               const void** optionValues, void* functionTable,
                                               std::size_t sizeOfTable);

inline const char* optixGetErrorName(OptixResult r) {
    return g_optixFunctionTable_118.optixGetErrorName ? g_optixFunctionTable_118.optixGetErrorName(r)
                                                       : "OPTIX_ERROR_UNKNOWN";
}
inline const char* optixGetErrorString(OptixResult r) {
    return g_optixFunctionTable_118.optixGetErrorString ? g_optixFunctionTable_118.optixGetErrorString(r)
                                                         : "Unknown error";
}
inline OptixResult optixDeviceContextCreate(CUcontext c, const OptixDeviceContextOptions* o, OptixDeviceContext* d) {
    return g_optixFunctionTable_118.optixDeviceContextCreate(c, o, d);
}
inline OptixResult optixDeviceContextDestroy(OptixDeviceContext d) {
    return g_optixFunctionTable_118.optixDeviceContextDestroy(d);
}
inline OptixResult optixModuleCreate(OptixDeviceContext d, const OptixModuleCompileOptions* m,
                                     const OptixPipelineCompileOptions* p, const char* ptx, std::size_t size,
                                     char* log, std::size_t* log_size, OptixModule* module) {
    return g_optixFunctionTable_118.optixModuleCreate(d, m, p, ptx, size, log, log_size, module);
}
inline OptixResult optixModuleDestroy(OptixModule m) { return g_optixFunctionTable_118.optixModuleDestroy(m); }
inline OptixResult optixProgramGroupCreate(OptixDeviceContext d, const OptixProgramGroupDesc* desc, unsigned int n,
                                           const OptixProgramGroupOptions* o, char* log, std::size_t* log_size,
                                           OptixProgramGroup* groups) {
    return g_optixFunctionTable_118.optixProgramGroupCreate(d, desc, n, o, log, log_size, groups);
}
inline OptixResult optixProgramGroupDestroy(OptixProgramGroup g) {
    return g_optixFunctionTable_118.optixProgramGroupDestroy(g);
}
inline OptixResult optixPipelineCreate(OptixDeviceContext d, const OptixPipelineCompileOptions* c,
                                       const OptixPipelineLinkOptions* l, const OptixProgramGroup* groups,
                                       unsigned int n, char* log, std::size_t* log_size, OptixPipeline* pipeline) {
    return g_optixFunctionTable_118.optixPipelineCreate(d, c, l, groups, n, log, log_size, pipeline);
}
inline OptixResult optixPipelineDestroy(OptixPipeline p) { return g_optixFunctionTable_118.optixPipelineDestroy(p); }
inline OptixResult optixPipelineSetStackSize(OptixPipeline p, unsigned int a, unsigned int b, unsigned int c,
                                             unsigned int depth) {
    return g_optixFunctionTable_118.optixPipelineSetStackSize(p, a, b, c, depth);
}
inline OptixResult optixSbtRecordPackHeader(OptixProgramGroup g, void* header) {
    return g_optixFunctionTable_118.optixSbtRecordPackHeader(g, header);
}
inline OptixResult optixAccelComputeMemoryUsage(OptixDeviceContext d, const OptixAccelBuildOptions* o,
                                                const OptixBuildInput* in, unsigned int n, OptixAccelBufferSizes* s) {
    return g_optixFunctionTable_118.optixAccelComputeMemoryUsage(d, o, in, n, s);
}
inline OptixResult optixAccelBuild(OptixDeviceContext d, cudaStream_t s, const OptixAccelBuildOptions* o,
                                   const OptixBuildInput* in, unsigned int n, CUdeviceptr temp, std::size_t temp_size,
                                   CUdeviceptr out, std::size_t out_size, OptixTraversableHandle* handle,
                                   const OptixAccelEmitDesc* emitted, unsigned int n_emitted) {
    return g_optixFunctionTable_118.optixAccelBuild(d, s, o, in, n, temp, temp_size, out, out_size, handle, emitted,
                                                    n_emitted);
}
inline OptixResult optixLaunch(OptixPipeline p, cudaStream_t s, CUdeviceptr params, std::size_t params_size,
                               const OptixShaderBindingTable* sbt, unsigned int w, unsigned int h, unsigned int d) {
    return g_optixFunctionTable_118.optixLaunch(p, s, params, params_size, sbt, w, h, d);
}

namespace vora::gpu_host {

// The driver-library seam: the layer's "libnvoptix.so.1" is built in. Names
// other than the driver's library and its one entry symbol are not found.
void* open_driver_library(const char* name);
void* find_driver_symbol(void* library, const char* name);

// Worker threads of a launch (below 1: one per hardware thread).
void set_launch_workers(int workers);
int launch_workers();

// What a live pipeline was linked with: its groups' entry names in link
// order, the link options' trace depth, and the last stack sizes set on it.
struct PipelineSettings {
    std::vector<std::string> entries;
    unsigned int max_trace_depth = 0;
    bool stack_set = false;
    unsigned int direct_callable_from_traversal = 0;
    unsigned int direct_callable_from_state = 0;
    unsigned int continuation = 0;
    unsigned int max_graph_depth = 0;
};
// The live pipelines in creation order.
std::vector<PipelineSettings> live_pipelines();

}  // namespace vora::gpu_host

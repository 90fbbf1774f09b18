/*
 * Brings up one CUDA device for OptiX work: the constructor registers the ray programs, selects
 * the device, records its name, memory and compute capability, creates a stream, loads the OptiX
 * entry points from the driver library, and then creates an OptiX device context. Any failure
 * after the stream exists goes through release(), which destroys the context and then the stream
 * and clears each handle, so a later call finds nothing left to free. A failed entry-point load is
 * reported with its numeric code and the text from optix_init_failure_text, and OptiX log output
 * goes through optix_log_callback.
 */
#include "optix/optix_context.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "optix/ray_programs.h"

#if VORA_REAL_GPU_PLATFORM
#include <optix_function_table_definition.h>
#endif

namespace vora {
namespace {

constexpr const char* optix_library = "libnvoptix.so.1";

using QueryFunctionTable = OptixResult (*)(int, unsigned int, int*, const void**, void*, std::size_t);

// The SDK loader sequence: the entry points come from the driver's library.
int load_optix_function_table() {
    g_optixFunctionTable_118.optixGetErrorName = nullptr;
    g_optixFunctionTable_118.optixGetErrorString = nullptr;
    // A missing library or symbol returns the matching OptiX error code instead of throwing; the
    // constructor turns any nonzero result into an exception.
    void* library = gpu_platform::open_driver_library(optix_library);
    if (library == nullptr) {
        return OPTIX_ERROR_LIBRARY_NOT_FOUND;
    }
    void* symbol = gpu_platform::find_driver_symbol(library, "optixQueryFunctionTable");
    if (symbol == nullptr) {
        return OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND;
    }
    const auto query = reinterpret_cast<QueryFunctionTable>(symbol);
    // The ABI version and the table's size go to the driver's query, and its result code is
    // returned unchanged, with 0 meaning success.
    return query(OPTIX_ABI_VERSION, 0, nullptr, nullptr, &g_optixFunctionTable_118,
                 sizeof(g_optixFunctionTable_118));
}

}  // namespace

// Unlisted codes get a generic text, while the caller's message still carries the number itself.
const char* optix_init_failure_text(int code) {
    switch (code) {
    case 7804:
        return "OPTIX_ERROR_LIBRARY_NOT_FOUND — libnvoptix.so.1 not found. Reinstall the NVIDIA display driver "
               "(not just CUDA).";
    case 7805:
        return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND — driver is too old for the OptiX SDK this build was compiled "
               "against. Update to the latest NVIDIA Studio/Game Ready driver (R580+).";
    case 7801:
        return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION — driver does not support the OptiX 9.1 ABI. Update to the "
               "latest NVIDIA driver (R580+).";
    case 7802:
        return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH — driver/SDK ABI mismatch. Update to the latest NVIDIA "
               "driver (R580+).";
    case 7052:
        return "OPTIX_ERROR_CUDA_NOT_INITIALIZED — CUDA context not ready.";
    case 7400:
        return "OPTIX_ERROR_NOT_COMPATIBLE — driver does not support OptiX. Install/update the NVIDIA display "
               "driver.";
    default:
        return "(unrecognized OptiX init error code)";
    }
}

void optix_log_callback(unsigned int level, const char* tag, const char* message, void*) {
    if (level >= 3) {
        return;
    }
    // A null tag or message prints as empty text, and the flush makes each message appear at once.
    std::fprintf(stderr, "[OptiX][%s] %s\n", tag != nullptr ? tag : "", message != nullptr ? message : "");
    std::fflush(stderr);
}

OptiXContext::OptiXContext(int device_id) : device_ordinal_(device_id) {
    register_ray_programs();
    const cudaError_t set = cudaSetDevice(device_id);
    if (set != cudaSuccess) {
        throw std::runtime_error(std::string("Failed to set CUDA device: ") + cudaGetErrorString(set));
    }
    cudaDeviceProp properties{};
    // A failed property query is not an error: the name stays empty and the memory and capability
    // fields stay 0.
    if (cudaGetDeviceProperties(&properties, device_id) == cudaSuccess) {
        device_name_.assign(properties.name, strnlen(properties.name, sizeof(properties.name)));
        total_memory_ = properties.totalGlobalMem;
        cc_major_ = properties.major;
        cc_minor_ = properties.minor;
    }
    if (cudaStreamCreate(&stream_) != cudaSuccess) {
        // Nothing else is held yet at this point, so the constructor throws without calling
        // release().
        stream_ = nullptr;
        throw std::runtime_error("Failed to create CUDA stream");
    }
    // From here on a failure releases the stream before it leaves.
    const int code = load_optix_function_table();
    if (code != 0) {
        release();
        throw std::runtime_error("Failed to initialize OptiX (code " + std::to_string(code) +
                                 "): " + optix_init_failure_text(code));
    }
    OptixDeviceContextOptions options{};
    options.logCallbackFunction = &optix_log_callback;
    options.logCallbackData = nullptr;
    options.logCallbackLevel = 3;
    options.validationMode = OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF;
    // Passing a null CUDA context makes OptiX use the current context of the device selected
    // above.
    const OptixResult created = optixDeviceContextCreate(nullptr, &options, &optix_context_);
    if (created != OPTIX_SUCCESS) {
        // Cleared so release() does not try to destroy a context that was never created.
        optix_context_ = nullptr;
        release();
        throw std::runtime_error(std::string("Failed to create OptiX device context: ") + optixGetErrorName(created) +
                                 " — " + optixGetErrorString(created));
    }
}

OptiXContext::~OptiXContext() { release(); }

void OptiXContext::release() {
    if (optix_context_ != nullptr) {
        optixDeviceContextDestroy(optix_context_);
        optix_context_ = nullptr;
    }
    if (stream_ != nullptr) {
        cudaStreamDestroy(stream_);
        stream_ = nullptr;
    }
}

std::uint64_t OptiXContext::free_vram_mb() const {
    std::size_t free = 0;
    std::size_t total = 0;
    if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
        return 0;
    }
    // Shifting by 20 gives whole MiB, rounded down; for example, 1,610,612,735 free bytes report
    // as 1535. A failed query reports 0.
    return static_cast<std::uint64_t>(free) >> 20;
}

}  // namespace vora

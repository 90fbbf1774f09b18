/*
 * Runs the CUDA driver's module, launch, memory and error-text calls on the host layer, turning
 * each runtime cudaError_t into a CUresult. Loading a module scans its PTX text for `.entry`
 * names, and cuModuleGetFunction pairs a declared name with a kernel that register_host_kernel
 * stored under the same name, so kernels must be registered before their functions are fetched.
 * The module owns the function handles it gives out and frees them when unloaded. A launch runs
 * the kernel through launch_kernel and then waits for the device, so it returns only after every
 * thread has run. Each runtime-backed call reads cudaGetLastError afterwards so no runtime error
 * lingers for later runtime queries.
 */
#include "platform/gpu_host/cuda_driver.h"

#include <atomic>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <set>

#include "platform/gpu_host/layer_internal.h"

// Each name in functions is also in entries, and the module owns its CUfunc_st objects, so
// CUfunction handles dangle once cuModuleUnload deletes the module.
struct CUmod_st {
    std::set<std::string> entries;
    std::map<std::string, CUfunc_st*> functions;
    ~CUmod_st();
};

struct CUfunc_st {
    vora::gpu_host::HostKernel kernel = nullptr;
};

CUmod_st::~CUmod_st() {
    for (auto& [name, function] : functions) {
        delete function;
    }
}

namespace vora::gpu_host {
namespace {

std::mutex kernels_mutex;
// A function-local static is built on first use, so registrations made during other files' static
// initialisation still find a constructed map; kernels_mutex guards every access.
std::map<std::string, HostKernel>& kernels() {
    static std::map<std::string, HostKernel> table;
    return table;
}

// Raised by each successful load and lowered by each unload, for live_module_count.
std::atomic<std::size_t> live_modules{0};

// An unarmed call yields 0, which is CUDA_SUCCESS, so callers return early only when a failure
// fires.
CUresult injected(const char* call) { return static_cast<CUresult>(take_injected_failure(call)); }

// Runtime codes with no case here, such as cudaErrorInvalidResourceHandle, become
// CUDA_ERROR_UNKNOWN.
CUresult of_runtime(cudaError_t error) {
    switch (error) {
        case cudaSuccess:
            return CUDA_SUCCESS;
        case cudaErrorMemoryAllocation:
            return CUDA_ERROR_OUT_OF_MEMORY;
        case cudaErrorLaunchFailure:
            return CUDA_ERROR_LAUNCH_FAILED;
        case cudaErrorInvalidValue:
            return CUDA_ERROR_INVALID_VALUE;
        default:
            return CUDA_ERROR_UNKNOWN;
    }
}

HostKernel find_host_kernel(const std::string& entry) {
    std::lock_guard lock(kernels_mutex);
    const auto it = kernels().find(entry);
    return it == kernels().end() ? nullptr : it->second;
}

}  // namespace

// Registering a name again replaces its kernel, but a CUfunc_st already made keeps the kernel it
// copied.
void register_host_kernel(const std::string& entry, HostKernel kernel) {
    std::lock_guard lock(kernels_mutex);
    kernels()[entry] = kernel;
}

std::size_t live_module_count() { return live_modules.load(); }

// For example ".entry  trace_main(" yields "trace_main"; ".entry_x" is skipped for lacking white
// space after the directive, and ".entry 9a" because a name cannot start with a digit.
std::set<std::string> ptx_entry_names(const std::string& text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    constexpr std::string_view directive = ".entry";
    std::set<std::string> names;
    std::size_t at = text.find(directive);
    while (at != std::string::npos) {
        std::size_t name = at + directive.size();
        while (name < text.size() && space(text[name])) {
            ++name;
        }
        std::size_t end = name;
        if (name > at + directive.size() && end < text.size() && letter(text[end])) {
            while (end < text.size() && (letter(text[end]) || digit(text[end]))) {
                ++end;
            }
            names.insert(text.substr(name, end - name));
            // Resumes after the name; a rejected match instead resumes one byte on so the same
            // position is not found again.
            at = text.find(directive, end);
        } else {
            at = text.find(directive, at + 1);
        }
    }
    return names;
}

}  // namespace vora::gpu_host

using vora::gpu_host::injected;

// The image must be NUL-terminated text, and the JIT options are ignored; unique_ptr frees the
// module if the entry scan throws.
CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int, CUjit_option*, void**) {
    if (const CUresult e = injected("cuModuleLoadDataEx")) {
        return e;
    }
    if (module == nullptr || image == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const std::string text(static_cast<const char*>(image));
    if (text.find(".version") == std::string::npos || text.find(".target") == std::string::npos) {
        return CUDA_ERROR_INVALID_PTX;
    }
    auto made = std::make_unique<CUmod_st>();
    made->entries = vora::gpu_host::ptx_entry_names(text);
    *module = made.release();
    ++vora::gpu_host::live_modules;
    return CUDA_SUCCESS;
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
    if (const CUresult e = injected("cuModuleGetFunction")) {
        return e;
    }
    if (function == nullptr || module == nullptr || name == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // An entry the PTX never declares is refused even when a host kernel of that name is
    // registered.
    if (module->entries.count(name) == 0) {
        return CUDA_ERROR_NOT_FOUND;
    }
    const vora::gpu_host::HostKernel kernel = vora::gpu_host::find_host_kernel(name);
    if (kernel == nullptr) {
        return CUDA_ERROR_NOT_FOUND;
    }
    // Repeated lookups of one name return the same handle; the kernel is non-null here, so the
    // slot is always filled.
    CUfunc_st*& slot = module->functions[name];
    if (slot == nullptr) {
        slot = new CUfunc_st{kernel};
    }
    *function = slot;
    return CUDA_SUCCESS;
}

CUresult cuModuleUnload(CUmodule module) {
    if (module == nullptr) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    delete module;
    --vora::gpu_host::live_modules;
    return CUDA_SUCCESS;
}

// Shared memory size and stream are ignored; arguments come only through kernelParams, and any
// extra block is refused.
CUresult cuLaunchKernel(CUfunction function, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                        unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ, unsigned int,
                        CUstream, void** kernelParams, void** extra) {
    if (const CUresult e = injected("cuLaunchKernel")) {
        return e;
    }
    if (function == nullptr || function->kernel == nullptr) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    if (kernelParams == nullptr || extra != nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const vora::gpu_host::HostKernel kernel = function->kernel;
    // Clears any earlier error so that the check after the launch sees only this launch's refusal.
    cudaGetLastError();
    vora::gpu_host::launch_kernel(dim3(gridDimX, gridDimY, gridDimZ), dim3(blockDimX, blockDimY, blockDimZ),
                                  [&] { kernel(kernelParams); });
    if (const cudaError_t refused = cudaGetLastError()) {
        return vora::gpu_host::of_runtime(refused);
    }
    // A kernel body that throws surfaces here as CUDA_ERROR_LAUNCH_FAILED.
    return vora::gpu_host::of_runtime(cudaDeviceSynchronize());
}

CUresult cuMemAlloc(CUdeviceptr* pointer, std::size_t bytes) {
    if (const CUresult e = injected("cuMemAlloc")) {
        return e;
    }
    if (pointer == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    void* allocated = nullptr;
    const CUresult e = vora::gpu_host::of_runtime(cudaMalloc(&allocated, bytes));
    cudaGetLastError();
    if (e == CUDA_SUCCESS) {
        *pointer = reinterpret_cast<CUdeviceptr>(allocated);
    }
    return e;
}

CUresult cuMemFree(CUdeviceptr pointer) {
    const CUresult e = vora::gpu_host::of_runtime(cudaFree(reinterpret_cast<void*>(pointer)));
    cudaGetLastError();
    return e;
}

CUresult cuMemcpyHtoDAsync(CUdeviceptr dst, const void* src, std::size_t bytes, CUstream stream) {
    if (const CUresult e = injected("cuMemcpyHtoDAsync")) {
        return e;
    }
    const CUresult e = vora::gpu_host::of_runtime(
        cudaMemcpyAsync(reinterpret_cast<void*>(dst), src, bytes, cudaMemcpyHostToDevice, stream));
    cudaGetLastError();
    return e;
}

CUresult cuMemcpyDtoHAsync(void* dst, CUdeviceptr src, std::size_t bytes, CUstream stream) {
    if (const CUresult e = injected("cuMemcpyDtoHAsync")) {
        return e;
    }
    const CUresult e = vora::gpu_host::of_runtime(
        cudaMemcpyAsync(dst, reinterpret_cast<const void*>(src), bytes, cudaMemcpyDeviceToHost, stream));
    cudaGetLastError();
    return e;
}

CUresult cuStreamSynchronize(CUstream stream) {
    if (const CUresult e = injected("cuStreamSynchronize")) {
        return e;
    }
    const CUresult e = vora::gpu_host::of_runtime(cudaStreamSynchronize(stream));
    cudaGetLastError();
    return e;
}

namespace {

struct DriverError {
    CUresult code;
    const char* name;
    const char* text;
};

// Lists every CUresult this file returns; describe answers only for codes listed here.
constexpr DriverError driver_errors[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// The name or text of a known code; an unknown one leaves null and is refused.
CUresult describe(CUresult error, const char** out, const char* DriverError::*field) {
    if (out == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    for (const DriverError& e : driver_errors) {
        if (e.code == error) {
            *out = e.*field;
            return CUDA_SUCCESS;
        }
    }
    *out = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
}

}  // namespace

// Unknown codes set name to null and return CUDA_ERROR_INVALID_VALUE.
CUresult cuGetErrorName(CUresult error, const char** name) { return describe(error, name, &DriverError::name); }

CUresult cuGetErrorString(CUresult error, const char** text) { return describe(error, text, &DriverError::text); }

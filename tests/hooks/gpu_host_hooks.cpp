// Test hooks of the GPU host layer: failure injection, the device memory
// registry, and the CUDA and OptiX error checks of the OptiX backend.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "optix/gpu_call_checks.h"
#include "platform/gpu_host/cuda_driver.h"
#include "platform/gpu_host/cuda_runtime.h"

namespace py = pybind11;
namespace host = vora::gpu_host;

namespace {

// Device buffers held for a test until it releases them.
std::vector<void*> held;

void register_gpu_host_hooks(py::module_& m) {
    m.def("gpu_inject_failure", &host::inject_failure, py::arg("call"), py::arg("code"), py::arg("skip") = 0);
    m.def("gpu_clear_injected_failures", &host::clear_injected_failures);
    m.def("gpu_live_allocations", [] { return host::live_allocation_count(); });
    m.def("gpu_live_streams", &host::live_stream_count);
    m.def("gpu_live_modules", &host::live_module_count);
    m.def("gpu_ptx_entry_names", [](const std::string& text) {
        const std::set<std::string> names = host::ptx_entry_names(text);
        return std::vector<std::string>(names.begin(), names.end());
    });
    m.def("check_cuda_call", [](int code, const char* label) {
        vora::check_cuda_call(static_cast<cudaError_t>(code), label);
    });
    m.def("check_optix_call", [](int code, const char* label) {
        vora::check_optix_call(static_cast<OptixResult>(code), label);
    });
    // Allocates `bytes`, then copies `copy_bytes` from the host into it with
    // the label "upload"; the buffer is freed whatever happens.
    m.def("gpu_upload", [](std::size_t bytes, std::size_t copy_bytes, std::size_t offset) {
        void* buffer = nullptr;
        vora::check_cuda_call(cudaMalloc(&buffer, bytes), "alloc");
        const std::vector<unsigned char> source(copy_bytes, 7);
        const cudaError_t copied =
            cudaMemcpy(static_cast<unsigned char*>(buffer) + offset, source.data(), copy_bytes, cudaMemcpyHostToDevice);
        cudaFree(buffer);
        vora::check_cuda_call(copied, "upload");
    });
    // cuda_malloc_if_nonzero into a pointer that already holds a buffer:
    // whether the pointer is unchanged afterwards.
    m.def("malloc_if_nonzero_keeps_pointer", [](std::size_t bytes) {
        void* existing = nullptr;
        vora::check_cuda_call(cudaMalloc(&existing, 16), "alloc");
        void* pointer = existing;
        try {
            vora::cuda_malloc_if_nonzero(&pointer, bytes, "scratch allocation failed");
        } catch (...) {
            cudaFree(existing);
            throw;
        }
        const bool kept = pointer == existing;
        if (!kept) {
            cudaFree(pointer);
        }
        cudaFree(existing);
        return kept;
    });
    m.def("gpu_hold", [](std::size_t bytes) {
        void* buffer = nullptr;
        vora::check_cuda_call(cudaMalloc(&buffer, bytes), "hold");
        held.push_back(buffer);
    });
    m.def("gpu_release_held", [] {
        for (void* buffer : held) {
            cudaFree(buffer);
        }
        held.clear();
    });
}

const bool registered = vora::testing::add_hook_registration(&register_gpu_host_hooks);

}  // namespace

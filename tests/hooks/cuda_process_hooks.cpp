// Test hooks of the CUDA process kernels: one physiology workspace reused
// over several requests, as an iterating caller does.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <vector>

#include "cuda/atomics.h"
#include "cuda/kernel_launch.h"
#include "cuda/physiology_kernels.h"
#include "hook_registry.h"
#include "python/process/physiology_bindings.h"

namespace py = pybind11;

namespace {

// Counts how often each global thread index ran; index `fail_at` throws.
__global__ void count_threads_kernel(std::int64_t n, unsigned int* hits, std::int64_t fail_at) {
    const std::int64_t i = vora::cuda::global_thread_index();
    if (i == fail_at) {
        throw std::runtime_error("kernel fault");
    }
    if (i < n) {
        vora::cuda::atomic_add(hits + i, 1u);
    }
}

void register_cuda_process_hooks(py::module_& m) {
    // Launches count_threads_kernel on grid x block; returns the per-index
    // run counts of the first n indices, cudaGetLastError after the launch and
    // cudaDeviceSynchronize.
    m.def("count_kernel_threads", [](unsigned int grid, unsigned int block, std::int64_t n, std::int64_t fail_at) {
        static_cast<void>(cudaGetLastError());
        vora::cuda::DeviceArray<unsigned int> hits(static_cast<std::size_t>(n));
        hits.zero();
        VORA_LAUNCH(count_threads_kernel, dim3(grid), dim3(block), n, hits.data, fail_at);
        const int launch = cudaGetLastError();
        const int execution = cudaDeviceSynchronize();
        std::vector<unsigned int> counts;
        hits.download(counts);
        return py::make_tuple(counts, launch, execution);
    });
    // Builds one workspace for (n_elements, value_count) and executes every
    // request of the list on it, in order; returns the result dicts.
    m.def("physiology_workspace_run", [](std::int64_t n_elements, std::int64_t value_count, const py::list& requests) {
        vora::cuda::PhysiologyDeviceWorkspace workspace(n_elements, value_count);
        py::list results;
        for (const py::handle item : requests) {
            const vora::ParsedPhysiologyRequest parsed(item.cast<py::dict>());
            results.append(vora::physiology_result_to_dict(parsed.view(), workspace.execute(parsed.view())));
        }
        return results;
    });
}

const bool registered = vora::testing::add_hook_registration(&register_cuda_process_hooks);

}  // namespace

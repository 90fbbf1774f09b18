// Test hooks of the CUDA process kernels: one physiology workspace reused
// over several requests, as an iterating caller does.

#include <pybind11/pybind11.h>

#include "cuda/physiology_kernels.h"
#include "hook_registry.h"
#include "process/physiology_bindings.h"

namespace py = pybind11;

namespace {

void register_cuda_process_hooks(py::module_& m) {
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

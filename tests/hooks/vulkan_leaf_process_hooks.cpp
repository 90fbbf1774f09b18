// Test hooks of the Vulkan leaf processes: one physiology workspace executed
// with a sequence of requests, as a coupling loop reuses it.

#include <pybind11/pybind11.h>

#include "hook_registry.h"
#include "process/physiology_bindings.h"
#include "vulkan/physiology_workspace.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;
using namespace vora::vulkan;

namespace {

// Runs the requests in order on one workspace sized by the first; returns the
// result dicts and how many executes uploaded parameters.
py::tuple run_physiology_workspace(VulkanSceneManager& scene, const py::list& requests, bool solve_temperature) {
    if (scene.leaf_pipelines().physiology.pipeline == VK_NULL_HANDLE) scene.create_physiology_pipeline();
    const vora::ParsedPhysiologyRequest first(requests[0].cast<py::dict>());
    const auto n = static_cast<std::uint64_t>(first.view().n_elements);
    PhysiologyVulkanWorkspace workspace(scene.context(), scene.leaf_pipelines().physiology, n,
                                        n * static_cast<std::uint64_t>(first.view().n_bands));
    py::list results;
    for (const py::handle request : requests) {
        const vora::ParsedPhysiologyRequest parsed(request.cast<py::dict>());
        vora::backend::PhysiologyRequestView view = parsed.view();
        view.solve_leaf_temperature = solve_temperature;
        results.append(vora::physiology_result_to_dict(view, workspace.execute(view)));
    }
    return py::make_tuple(results, workspace.static_uploads());
}

void register_vulkan_leaf_process_hooks(py::module_& m) {
    m.def("vulkan_run_physiology_workspace", &run_physiology_workspace, py::arg("scene"), py::arg("requests"),
          py::arg("solve_temperature") = true);
}

const bool registered = vora::testing::add_hook_registration(register_vulkan_leaf_process_hooks);

}  // namespace

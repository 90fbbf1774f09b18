// Test hooks of the Vulkan leaf processes: one physiology workspace executed
// with a sequence of requests, as a coupling loop reuses it, and the passes of
// the element energy balance on the device.

#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "python/module/numpy_helpers.h"
#include "python/process/energy_balance_process_bindings.h"
#include "python/process/physiology_bindings.h"
#include "vulkan/energy_balance_process_passes.h"
#include "vulkan/physiology_workspace.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;
using namespace vora::vulkan;

namespace {

// Runs the requests in order on one workspace sized by the first; returns the
// result dicts and how many executes uploaded parameters.
py::tuple run_physiology_workspace(VulkanSceneManager& scene, const py::list& requests, bool solve_temperature,
                                   bool download) {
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
        view.download = download;
        results.append(vora::physiology_result_to_dict(view, workspace.execute(view)));
    }
    return py::make_tuple(results, workspace.static_uploads());
}

using Pass = std::tuple<std::vector<float>, std::vector<float>, std::vector<float>, bool>;

// Runs (temperatures, absorbed shortwave, absorbed longwave, solve) passes in
// order on one set of device buffers; returns what each pass read back.
py::list run_energy_balance_passes(VulkanSceneManager& scene, const py::dict& request,
                                   const std::vector<Pass>& passes) {
    const vora::ParsedEnergyBalanceRequest parsed(request);
    vora::backend::validate_energy_balance_request(parsed.view());
    if (scene.leaf_pipelines().energy_balance_process.pipeline == VK_NULL_HANDLE) {
        scene.create_energy_balance_process_pipeline();
    }
    EnergyBalanceProcessPasses device(scene.context(), scene.leaf_pipelines().energy_balance_process, parsed.view());
    py::list out;
    for (const auto& [temperatures, shortwave, longwave, solve] : passes) {
        vora::physiology::EnergyBalanceElementResult r = device.run(temperatures, shortwave, longwave, solve);
        py::dict d;
        d["temperature"] = vora::adopt_vector_as_array(std::move(r.temperature));
        if (!solve) {
            d["net_radiation"] = vora::adopt_vector_as_array(std::move(r.net_radiation));
            d["sensible_heat"] = vora::adopt_vector_as_array(std::move(r.sensible_heat));
            d["latent_heat"] = vora::adopt_vector_as_array(std::move(r.latent_heat));
            d["emitted_longwave"] = vora::adopt_vector_as_array(std::move(r.emitted_longwave));
        }
        d["converged"] = vora::adopt_vector_as_array(std::move(r.converged));
        out.append(d);
    }
    return out;
}

void register_vulkan_leaf_process_hooks(py::module_& m) {
    m.def("vulkan_energy_balance_passes", &run_energy_balance_passes, py::arg("scene"), py::arg("request"),
          py::arg("passes"));
    m.def("vulkan_run_physiology_workspace", &run_physiology_workspace, py::arg("scene"), py::arg("requests"),
          py::arg("solve_temperature") = true, py::arg("download") = true);
}

const bool registered = vora::testing::add_hook_registration(register_vulkan_leaf_process_hooks);

}  // namespace

// Test hooks of the pipeline rows of a Vulkan scene manager: create or
// destroy a row by its label and read its handles.

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;
using vora::vulkan::ComputePipeline;
using vora::vulkan::VulkanSceneManager;

namespace {

// Turns a Vulkan handle into an integer for Python. reinterpret_cast accepts the pointer-typed
// handles read here, and a null handle becomes 0.
template <typename Handle>
std::uint64_t handle_value(Handle handle) {
    return reinterpret_cast<std::uint64_t>(handle);
}

// One labelled table entry. `create` builds the pipeline, the optional `destroy` removes it, and
// `read` returns the ComputePipeline record whose handles are reported.
struct Row {
    std::function<void(VulkanSceneManager&)> create;
    std::function<void(VulkanSceneManager&)> destroy;  // empty for a row kept until the manager goes
    std::function<const ComputePipeline&(const VulkanSceneManager&)> read;
};

// The table is a function-local static, built on first use and then shared by every call. This
// lets it be used without depending on the static initialization order of other files.
const std::map<std::string, Row>& rows() {
    static const std::map<std::string, Row> table = {
        {"trace", {&VulkanSceneManager::create_trace_pipeline, {}, &VulkanSceneManager::trace_pipeline}},
        {"flux",
         {[](VulkanSceneManager& scene) {
              // The flux entry creates three variants. Its handles are then read from
              // flux_pipelines() rather than from a single pipeline field.
              scene.create_flux_pipeline(false);
              scene.create_flux_pipeline(true);
              scene.create_flux_pipeline(true, true);
          },
          {}, &VulkanSceneManager::flux_layout}},
        {"energy balance",
         {&VulkanSceneManager::create_energy_balance_pipeline, {}, &VulkanSceneManager::energy_balance_pipeline}},
        {"microwave", {&VulkanSceneManager::create_microwave_pipeline, {}, &VulkanSceneManager::microwave_pipeline}},
        {"turbid leaf rrt",
         {&VulkanSceneManager::create_turbid_leaf_rrt_pipeline, &VulkanSceneManager::destroy_turbid_leaf_rrt_pipeline,
          &VulkanSceneManager::turbid_leaf_rrt_pipeline}},
        {"turbid radiation assemble",
         {&VulkanSceneManager::create_turbid_radiation_assemble_pipeline,
          &VulkanSceneManager::destroy_turbid_radiation_assemble_pipeline,
          &VulkanSceneManager::turbid_radiation_assemble_pipeline}},
        {"turbid physiology assemble",
         {&VulkanSceneManager::create_turbid_physiology_assemble_pipeline,
          &VulkanSceneManager::destroy_turbid_physiology_assemble_pipeline,
          &VulkanSceneManager::turbid_physiology_assemble_pipeline}},
        {"turbid energy balance assemble",
         {&VulkanSceneManager::create_turbid_energy_balance_assemble_pipeline,
          &VulkanSceneManager::destroy_turbid_energy_balance_assemble_pipeline,
          &VulkanSceneManager::turbid_energy_balance_assemble_pipeline}},
        {"joint thermo physiology",
         {&VulkanSceneManager::create_joint_thermo_physiology_pipeline,
          &VulkanSceneManager::destroy_joint_thermo_physiology_pipeline,
          &VulkanSceneManager::joint_thermo_physiology_pipeline}},
        {"lidar",
         {&VulkanSceneManager::create_lidar_pipeline, &VulkanSceneManager::destroy_lidar_pipeline,
          &VulkanSceneManager::lidar_pipeline}},
    };
    return table;
}

// Set layout, pipeline layout, then the pipeline(s); 0 for a null handle.
std::vector<std::uint64_t> row_handles(const VulkanSceneManager& scene, const std::string& label) {
    // at() throws for an unknown label. vulkan_pipeline_row checks the label first, so a call from
    // that hook always finds its entry.
    const ComputePipeline& row = rows().at(label).read(scene);
    std::vector<std::uint64_t> handles{handle_value(row.set_layout), handle_value(row.pipeline_layout)};
    // For "flux", every entry of flux_pipelines follows the two layout handles. Every other label
    // yields exactly three values: set layout, pipeline layout, pipeline.
    if (label == "flux") {
        for (const VkPipeline pipeline : scene.flux_pipelines()) handles.push_back(handle_value(pipeline));
    } else {
        handles.push_back(handle_value(row.pipeline));
    }
    return handles;
}

void register_vulkan_pipeline_hooks(py::module_& m) {
    // action: "create", "destroy" or "" (read only); returns the row's handles afterwards.
    m.def("vulkan_pipeline_row", [](VulkanSceneManager& scene, const std::string& label, const std::string& action) {
        const auto found = rows().find(label);
        // Unknown labels surface in Python as KeyError.
        if (found == rows().end()) throw py::key_error(label);
        if (action == "create") {
            found->second.create(scene);
        } else if (action == "destroy") {
            // Entries with an empty destroy raise ValueError instead of invoking an empty
            // std::function.
            if (!found->second.destroy) throw py::value_error("the row has no destroy operation");
            found->second.destroy(scene);
        } else if (!action.empty()) {
            throw py::value_error("unknown action " + action);
        }
        // Handles are read after the action, so the caller sees the state that the action left
        // behind.
        return row_handles(scene, label);
    });
}

// Registers the hook during static initialization; the bool is unused.
const bool registered = vora::testing::add_hook_registration(&register_vulkan_pipeline_hooks);

}  // namespace

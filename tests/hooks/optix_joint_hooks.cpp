// Test hooks of the OptiX joint thermo-physiology residency: the manager's
// thermal overrides as its host tables and its device copies hold them, the
// committed joint result, and direct commits for the refusal cases.

#include <limits>
#include <vector>

#include <pybind11/stl.h>

#include "hook_registry.h"
#include "optix/gpu_call_checks.h"
#include "optix/scene_manager.h"

namespace py = pybind11;
using vora::SceneManager;

namespace {

std::vector<float> device_floats(const float* device, std::size_t count) {
    std::vector<float> host(count);
    if (device != nullptr && count != 0) {
        vora::check_cuda_call(cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost),
                              "hook thermal download");
    }
    return device != nullptr ? host : std::vector<float>{};
}

// Host tables and device copies: [primitive temperatures, primitive
// emissivities, instance sunlit, shaded, fraction, emissivity] each.
py::dict thermal_overrides(const SceneManager& scene) {
    const auto& instance = scene.instance_turbid_thermal_state();
    py::list host, device;
    host.append(scene.primitive_temperatures());
    host.append(scene.primitive_emissivities());
    device.append(device_floats(scene.primitive_temperatures_device(), scene.primitive_temperatures().size()));
    device.append(device_floats(scene.primitive_emissivities_device(), scene.primitive_emissivities().size()));
    for (std::size_t k = 0; k < 4; ++k) {
        host.append(instance[k]);
        device.append(device_floats(scene.instance_turbid_thermal_device()[k], instance[k].size()));
    }
    py::dict out;
    out["host"] = host;
    out["device"] = device;
    return out;
}

py::dict joint_residency(const SceneManager& scene) {
    const vora::backend::JointResidencyCounters& c = scene.joint_counters();
    const vora::backend::JointThermoPhysiologyState& s = scene.joint_state();
    py::dict out;
    out["counters"] = py::make_tuple(c.joint_generation, c.mesh_generation, c.turbid_generation,
                                     c.iteration_dispatches, c.scalar_downloads, c.element_downloads);
    out["state_id"] = s.state_id;
    out["temperature"] = s.temperature;
    out["values"] = device_floats(reinterpret_cast<const float*>(scene.joint_device_values()),
                                  20 * s.temperature.size());
    return out;
}

void register_optix_joint_hooks(py::module_& m) {
    m.def("optix_thermal_overrides", &thermal_overrides);
    m.def("optix_joint_residency", &joint_residency);
    // A commit of an empty state with a fresh value array (or none), after
    // setting the joint generation when `generation` is given.
    m.def("optix_joint_commit", [](SceneManager& scene, bool with_values, py::object generation) {
        if (!generation.is_none()) {
            scene.joint_counters().joint_generation = generation.cast<std::uint64_t>();
        }
        void* values = nullptr;
        if (with_values) {
            vora::check_cuda_call(cudaMalloc(&values, sizeof(float)), "hook joint values");
        }
        try {
            scene.commit_joint_thermo_physiology({}, reinterpret_cast<std::uint64_t>(values), 1, 1);
        } catch (...) {
            cudaFree(values);
            throw;
        }
    });
}

const bool registered = vora::testing::add_hook_registration(&register_optix_joint_hooks);

}  // namespace

// The joint thermo-physiology functions: parse, stage, package, and publish a
// converged state into the scene manager.

#include <string>
#include <string_view>

#include "cpu/embree_scene_manager.h"
#include "cpu/joint_thermo_physiology_stage.h"
#include "cuda/joint_thermo_physiology_stage.h"
#include "process/joint_thermo_physiology_request.h"
#include "python/module/define_module.h"
#include "python/module/numpy_helpers.h"
#include "python/process/joint_thermo_physiology_bindings.h"
#include "python/process/joint_thermo_physiology_dict.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {
namespace backend {

// Builds the result dict for one run. It holds the backend and executor strings, each per-element
// state vector as a NumPy array under its field name, the convergence history, and the mean
// absorbed longwave per representation group. request.elements and s.absorbed_longwave are read
// with the same index i, so the state must hold a longwave value for every request element.
py::dict joint_state_to_dict(const OwnedJointThermoPhysiologyRequest& request, const JointThermoPhysiologyState& s,
                             std::string_view backend, std::string_view executor) {
    py::dict d;
    d["backend"] = std::string(backend);
    d["workflow"] = "joint_thermo_physiology";
    d["executor"] = std::string(executor);
    d["native"] = true;
    // Each row pairs an output key with the state vector copied under it. Exposing another
    // per-element state field takes one more row here and nothing else.
    const std::pair<const char*, const std::vector<float>*> vectors[] = {
        {"temperature", &s.temperature},
        {"sunlit_fraction", &s.sunlit_fraction},
        {"temperature_sunlit", &s.temperature_sunlit},
        {"temperature_shaded", &s.temperature_shaded},
        {"an", &s.an},
        {"an_sunlit", &s.an_sunlit},
        {"an_shaded", &s.an_shaded},
        {"gs", &s.gs},
        {"gs_sunlit", &s.gs_sunlit},
        {"gs_shaded", &s.gs_shaded},
        {"absorbed_longwave", &s.absorbed_longwave},
        {"net_radiation", &s.net_radiation},
        {"net_radiation_sunlit", &s.net_radiation_sunlit},
        {"net_radiation_shaded", &s.net_radiation_shaded},
        {"sensible_heat", &s.sensible_heat},
        {"sensible_heat_sunlit", &s.sensible_heat_sunlit},
        {"sensible_heat_shaded", &s.sensible_heat_shaded},
        {"latent_heat", &s.latent_heat},
        {"latent_heat_sunlit", &s.latent_heat_sunlit},
        {"latent_heat_shaded", &s.latent_heat_shaded},
    };
    for (const auto& [key, values] : vectors) {
        d[key] = float_vector_to_array(*values);
    }
    d["iterations"] = s.history.iterations;
    d["converged"] = s.history.converged;
    d["max_temperature_change"] = s.history.last_max_temperature_change;
    d["max_energy_residual"] = s.history.last_max_energy_residual;
    d["max_physiology_change"] = s.history.last_max_physiology_change;
    // Slot 0 adds up elements with representation_code 0, which are reported as "mesh". Slot 1
    // adds up code 1, reported as "turbid".
    double sums[2] = {0.0, 0.0};
    double counts[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < request.elements.size(); ++i) {
        const std::uint8_t code = request.elements[i].representation_code;
        // The bound keeps code inside the two-slot arrays; higher codes are skipped rather than
        // counted.
        if (code <= 1) {
            sums[code] += s.absorbed_longwave[i];
            counts[code] += 1.0;
        }
    }
    for (const auto& [key, k] : {std::pair{"mesh", 0}, std::pair{"turbid", 1}}) {
        py::dict group;
        // Gives the group mean, or 0.0 for an empty group so there is no division by zero. For
        // example, mesh values 10 and 20 give 15, and a run with no turbid elements reports 0.0.
        group["absorbed_longwave_mean"] = counts[k] > 0.0 ? sums[k] / counts[k] : 0.0;
        d[key] = group;
    }
    return d;
}

// Reports the counters as they will stand once this run is committed, without changing them. The
// run's dispatches and scalar downloads are always added to the stored totals. The generation goes
// up by one only when converged, because only then does a commit follow. Example: joint_generation
// 4 reports 5 when converged and 4 when not.
py::dict joint_residency_to_dict(const JointResidencyCounters& counters, bool converged,
                                 std::uint64_t iteration_dispatches, std::uint64_t scalar_downloads) {
    const std::uint64_t generation = counters.joint_generation + (converged ? 1 : 0);
    py::dict d;
    d["joint_generation"] = generation;
    // The mesh and turbid generations are reported as the joint generation, not read on their own.
    d["mesh_generation"] = generation;
    d["turbid_generation"] = generation;
    d["iteration_dispatches"] = counters.iteration_dispatches + iteration_dispatches;
    d["scalar_downloads"] = counters.scalar_downloads + scalar_downloads;
    // Element downloads are passed through as stored; this run adds nothing to them.
    d["element_downloads"] = counters.element_downloads;
    return d;
}

}  // namespace backend

namespace {

using backend::JointThermoPhysiologyState;

// Backend policy for execute_joint_on_device with two targets, a Simulator and a SceneManager.
// Staging and commit go through the optix free functions. counters and commit accept the simulator
// without using it, so every policy function takes the same target list.
struct OptixJoint {
    static constexpr std::string_view name = "optix";
    static constexpr std::string_view executor = "optix.cuda.joint_thermo_physiology";
    static optix::StagedJointThermoPhysiology stage(Simulator& simulator, SceneManager& scene,
                                                   const backend::OwnedJointThermoPhysiologyRequest& request) {
        return optix::stage_joint_thermo_physiology(simulator, scene, request);
    }
    static const JointThermoPhysiologyState& state(const optix::StagedJointThermoPhysiology& staged) {
        return staged.state;
    }
    static const backend::JointResidencyCounters& counters(Simulator&, SceneManager& scene) {
        return scene.joint_counters();
    }
    static std::uint64_t dispatches(const optix::StagedJointThermoPhysiology& staged) {
        return staged.iteration_dispatches;
    }
    static std::uint64_t scalar_downloads(const optix::StagedJointThermoPhysiology& staged) {
        return staged.scalar_downloads;
    }
    static void commit(Simulator&, SceneManager& scene, optix::StagedJointThermoPhysiology& staged) {
        optix::commit_joint_thermo_physiology(scene, staged);
    }
};

// The same policy over a single Vulkan scene manager, which stages and commits through its own
// members. Commit moves the staged record into the manager, so the record is given up at that
// point.
struct VulkanJoint {
    using Staged = vulkan::VulkanSceneManager::StagedJointThermoPhysiology;
    static constexpr std::string_view name = "vulkan";
    static constexpr std::string_view executor = "vulkan.slang.joint_thermo_physiology";
    static Staged stage(vulkan::VulkanSceneManager& scene, const backend::OwnedJointThermoPhysiologyRequest& request) {
        return scene.stage_joint_thermo_physiology(request);
    }
    static const JointThermoPhysiologyState& state(const Staged& staged) { return staged.state; }
    static const backend::JointResidencyCounters& counters(vulkan::VulkanSceneManager& scene) {
        return scene.joint_counters();
    }
    static std::uint64_t dispatches(const Staged& staged) { return staged.iteration_dispatches; }
    static std::uint64_t scalar_downloads(const Staged& staged) { return staged.scalar_downloads; }
    static void commit(vulkan::VulkanSceneManager& scene, Staged& staged) {
        scene.commit_joint_thermo_physiology(std::move(staged));
    }
};

// The Targets pack of the template is just the scene manager here.
py::dict execute_joint_vulkan(vulkan::VulkanSceneManager& scene, const py::dict& request) {
    return backend::execute_joint_on_device<VulkanJoint>(request, scene);
}

py::dict execute_joint_optix(Simulator& simulator, SceneManager& scene, const py::dict& request) {
    return backend::execute_joint_on_device<OptixJoint>(request, simulator, scene);
}

// The CPU path does not use the template. Staging returns the state itself, the result has no
// "residency" entry, and a converged state is published by writing primitive and instance thermal
// values into the scene.
py::dict execute_joint_embree(embree::EmbreeSceneManager& scene, const py::dict& request_dict) {
    backend::OwnedJointThermoPhysiologyRequest request;
    backend::joint_request_from_dict(request_dict, request);
    JointThermoPhysiologyState state = embree::stage_joint_thermo_physiology(scene, request);
    // Built before the move below, while the state still holds its vectors.
    py::dict result =
        backend::joint_state_to_dict(request, state, "embree", "embree.cpp.joint_thermo_physiology");
    if (state.history.converged) {
        scene.set_primitive_temperatures(state.primitive_temperatures);
        scene.set_primitive_emissivities(state.primitive_emissivities);
        // The instance temperatures are passed as both of the first two arguments. A constant 0.5
        // per instance fills the third argument.
        const std::vector<float> half(state.instance_temperatures.size(), 0.5f);
        scene.set_instance_turbid_thermal_state(state.instance_temperatures, state.instance_temperatures, half,
                                                state.instance_emissivities);
        // Moved last, because the setters above read from state and would get emptied vectors
        // after the move.
        scene.joint_state() = std::move(state);
    }
    return result;
}

}  // namespace

// Each function takes its backend's scene objects followed by the request dict.
void register_joint_thermo_physiology(py::module_& m) {
    m.def("_execute_joint_thermo_physiology_embree", &execute_joint_embree);
    m.def("_execute_joint_thermo_physiology_optix", &execute_joint_optix);
    m.def("_execute_joint_thermo_physiology_vulkan", &execute_joint_vulkan);
}

}  // namespace vora

// The joint thermo-physiology functions: parse, stage, package, and publish a
// converged state into the scene manager.

#include <string>
#include <string_view>

#include "cpu/embree_scene_manager.h"
#include "module/define_module.h"
#include "module/numpy_helpers.h"
#include "process/joint_thermo_physiology_request.h"
#include "process/joint_thermo_physiology_stage.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {
namespace {

using backend::JointThermoPhysiologyState;

py::dict joint_state_to_dict(const backend::OwnedJointThermoPhysiologyRequest& request,
                             const JointThermoPhysiologyState& s, std::string_view backend,
                             std::string_view executor) {
    py::dict d;
    d["backend"] = std::string(backend);
    d["workflow"] = "joint_thermo_physiology";
    d["executor"] = std::string(executor);
    d["native"] = true;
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
    double sums[2] = {0.0, 0.0};
    double counts[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < request.elements.size(); ++i) {
        const std::uint8_t code = request.elements[i].representation_code;
        if (code <= 1) {
            sums[code] += s.absorbed_longwave[i];
            counts[code] += 1.0;
        }
    }
    for (const auto& [key, k] : {std::pair{"mesh", 0}, std::pair{"turbid", 1}}) {
        py::dict group;
        group["absorbed_longwave_mean"] = counts[k] > 0.0 ? sums[k] / counts[k] : 0.0;
        d[key] = group;
    }
    return d;
}

// What the joint body needs of a backend: its names, its stage, whether the
// staged result converged, what it reports of residency and its publication.
struct EmbreeJoint {
    using Scene = embree::EmbreeSceneManager;
    using Staged = JointThermoPhysiologyState;
    static constexpr const char* backend = "embree";
    static constexpr const char* executor = "embree.cpp.joint_thermo_physiology";

    static Staged stage(Scene& scene, const backend::OwnedJointThermoPhysiologyRequest& request) {
        return embree::stage_joint_thermo_physiology(scene, request);
    }
    static const JointThermoPhysiologyState& state(const Staged& staged) { return staged; }
    static void add_residency(const Scene&, const Staged&, py::dict&) {}
    static void commit(Scene& scene, Staged&& state) {
        scene.set_primitive_temperatures(state.primitive_temperatures);
        scene.set_primitive_emissivities(state.primitive_emissivities);
        const std::vector<float> half(state.instance_temperatures.size(), 0.5f);
        scene.set_instance_turbid_thermal_state(state.instance_temperatures, state.instance_temperatures, half,
                                                state.instance_emissivities);
        scene.joint_state() = std::move(state);
    }
};

// The six residency counters as a commit of `staged` would leave them.
template <typename Counters>
py::dict joint_residency_dict(const Counters& c, bool converged, std::uint64_t iteration_dispatches,
                              std::uint64_t scalar_downloads) {
    const std::uint64_t generation = c.joint_generation + (converged ? 1 : 0);
    py::dict d;
    d["joint_generation"] = generation;
    d["mesh_generation"] = generation;
    d["turbid_generation"] = generation;
    d["iteration_dispatches"] = c.iteration_dispatches + iteration_dispatches;
    d["scalar_downloads"] = c.scalar_downloads + scalar_downloads;
    d["element_downloads"] = c.element_downloads;
    return d;
}

struct VulkanJoint {
    using Scene = vulkan::VulkanSceneManager;
    using Staged = vulkan::VulkanSceneManager::StagedJointThermoPhysiology;
    static constexpr const char* backend = "vulkan";
    static constexpr const char* executor = "vulkan.slang.joint_thermo_physiology";

    static Staged stage(Scene& scene, const backend::OwnedJointThermoPhysiologyRequest& request) {
        return scene.stage_joint_thermo_physiology(request);
    }
    static const JointThermoPhysiologyState& state(const Staged& staged) { return staged.state; }
    static void add_residency(const Scene& scene, const Staged& staged, py::dict& result) {
        result["residency"] = joint_residency_dict(scene.joint_counters(), staged.state.history.converged,
                                                   staged.iteration_dispatches, staged.scalar_downloads);
    }
    static void commit(Scene& scene, Staged&& staged) { scene.commit_joint_thermo_physiology(std::move(staged)); }
};

// Parse, stage, package; publish only a converged state.
template <typename Backend>
py::dict py_execute_joint_thermo_physiology(typename Backend::Scene& scene, const py::dict& request_dict) {
    backend::OwnedJointThermoPhysiologyRequest request;
    backend::joint_request_from_dict(request_dict, request);
    typename Backend::Staged staged = Backend::stage(scene, request);
    const JointThermoPhysiologyState& state = Backend::state(staged);
    py::dict result = joint_state_to_dict(request, state, Backend::backend, Backend::executor);
    Backend::add_residency(scene, staged, result);
    if (state.history.converged) {
        Backend::commit(scene, std::move(staged));
    }
    return result;
}

}  // namespace

void register_joint_thermo_physiology(py::module_& m) {
    m.def("_execute_joint_thermo_physiology_embree", &py_execute_joint_thermo_physiology<EmbreeJoint>);
    m.def("_execute_joint_thermo_physiology_vulkan", &py_execute_joint_thermo_physiology<VulkanJoint>);
}

}  // namespace vora

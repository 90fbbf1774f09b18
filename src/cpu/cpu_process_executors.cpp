/*
 * Runs the CPU leaf processes. The physiology solve and static photosynthesis validate their view,
 * size the result vectors and fill them with an element solver, without touching any scene, then
 * attach their identity. The dynamic photosynthesis and energy-balance processes tie element i to
 * scene primitive i. They check the element count and that the scene is built before installing
 * the request's emissivities on the scene and handing it to the coupled solver.
 */
#include "cpu/cpu_process_executors.h"

#include <stdexcept>
#include <vector>

#include "cpu/embree_scene_manager.h"
#include "cpu/photosynthesis_dynamic_process.h"
#include "cpu/radiative_temperature_coupling_scene.h"
#include "process/photosynthesis_static_elements.h"
#include "process/physiology_elements.h"

namespace vora::embree {
namespace {

// The coupling renders the scene; refusing an unbuilt one here keeps the
// refusal ahead of the first change to the scene's overrides.
void require_built(const EmbreeSceneManager& scene) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before energy-balance transport");
    }
}

// Copies count values from the span; a count of zero gives an empty vector.
std::vector<float> copy_of(const RequestSpan<float>& span) {
    return std::vector<float>(span.data, span.data + span.count);
}

}  // namespace

backend::PhysiologyResult solve_physiology_cpu(const backend::PhysiologyRequestView& view) {
    backend::validate_physiology_request(view);
    // The element count comes from the validated view; every output vector gets exactly n entries
    // before the solver fills them.
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    backend::PhysiologyResult result;
    result.an.resize(n);
    result.gs.resize(n);
    result.ci.resize(n);
    result.phi_f.resize(n);
    result.converged.resize(n);
    // The four energy-balance outputs are sized only for a dynamic energy balance and stay empty
    // otherwise.
    if (view.dynamic_energy_balance) {
        result.temperature.resize(n);
        result.net_radiation.resize(n);
        result.sensible_heat.resize(n);
        result.latent_heat.resize(n);
    }
    physiology::solve_physiology_elements(view, result, static_cast<std::int64_t>(n));
    result.identity = make_identity(NativeBackend::embree, NativeWorkflow::physiology_solver,
                                    executors::embree_physiology_solver);
    return result;
}

backend::PhotosynthesisProcessResult execute_photosynthesis_process_static_cpu(
    const backend::PhotosynthesisProcessRequestView& view) {
    backend::validate_photosynthesis_static_request(view);
    // Zero elements are refused here, after the shared validation.
    if (view.n_elements < 1) {
        throw std::invalid_argument("photosynthesis n_elements must be positive");
    }
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    backend::PhotosynthesisProcessResult result;
    physiology::size_photosynthesis_result(result, n);
    physiology::solve_photosynthesis_static_elements(view, result, static_cast<std::int64_t>(n));
    result.identity = make_identity(NativeBackend::embree, NativeWorkflow::photosynthesis_process_static,
                                    executors::embree_photosynthesis_process_static);
    return result;
}

backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic_cpu(
    EmbreeSceneManager& scene, const backend::DynamicPhotosynthesisProcessRequestView& view) {
    backend::validate_photosynthesis_dynamic_request(view);
    // Element i is matched with primitive i, so the counts must be equal; 50 elements against a
    // 49-primitive scene are refused.
    const std::int32_t primitives = scene.n_primitives();
    if (view.n_elements < 1) {
        throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    }
    if (view.n_elements != primitives) {
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    }
    // Every check comes before set_primitive_emissivities, so a refused request leaves the scene's
    // overrides as they were.
    require_built(scene);
    scene.set_primitive_emissivities(copy_of(view.emissivity));
    return physiology::run_photosynthesis_process_dynamic(view, scene);
}

backend::EnergyBalanceProcessResult execute_energy_balance_process_cpu(
    EmbreeSceneManager& scene, const backend::EnergyBalanceProcessRequestView& view) {
    backend::validate_energy_balance_request(view);
    if (view.n_elements < 1) {
        throw std::invalid_argument("energy balance n_elements must be positive");
    }
    if (view.n_elements != scene.n_primitives()) {
        throw std::invalid_argument("energy balance element count must match the scene");
    }
    // Same order as the dynamic process: validate, count, build check, and only then the
    // emissivities and the coupling.
    require_built(scene);
    scene.set_primitive_emissivities(copy_of(view.emissivity));
    return physiology::couple_energy_balance_radiative_temperature(view, scene);
}

}  // namespace vora::embree

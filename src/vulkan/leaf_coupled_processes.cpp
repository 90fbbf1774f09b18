// Coupled leaf processes of the Vulkan scene manager: the element energy-balance
// process and the dynamic photosynthesis process. Both run the shared coupling
// loop with the device energy-balance transport and their device element
// solver. The scene keeps the request's emissivities and the coupled
// temperatures after a successful call; a failed call leaves both as they were.

#include <stdexcept>
#include <utility>
#include <vector>

#include "process/photosynthesis_dynamic_coupling.h"
#include "process/radiative_temperature_coupling_loop.h"
#include "vulkan/energy_balance_process_passes.h"
#include "vulkan/physiology_workspace.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// The device scene operations of the coupling loop.
struct VulkanCouplingScene {
    // A non-owning reference; the scene must outlive this struct.
    VulkanSceneManager& scene;

    void publish_temperatures(const std::vector<float>& temperatures) {
        scene.set_primitive_temperatures(temperatures);
    }

    // Band 1 with no direct or diffuse shortwave, the controls' sky longwave radiance, a +z sun
    // direction and no albedos. The third result field is left empty.
    EnergyBalanceResult incident_longwave(const physiology::CouplingControls& c) {
        auto [top, bottom] =
            scene.run_energy_balance_gpu(1, c.n_samples, 0.0f, 0.0f, c.sky_lw_radiance, 0.0f, 0.0f, 1.0f, true, {});
        return EnergyBalanceResult{std::move(top), std::move(bottom), {}};
    }

    // Band 0 with the view's direct and diffuse shortwave and sun direction. Albedos are copied
    // out of the request span.
    EnergyBalanceResult incident_shortwave(const backend::EnergyBalanceProcessRequestView& view) {
        const std::vector<float> albedos(view.sw_albedo.data, view.sw_albedo.data + view.sw_albedo.count);
        auto [top, bottom] = scene.run_energy_balance_gpu(0, view.n_samples, view.sw_direct,
                                                          view.sw_diffuse_radiance, 0.0f, view.sun_dir_x,
                                                          view.sun_dir_y, view.sun_dir_z, true, albedos);
        return EnergyBalanceResult{std::move(top), std::move(bottom), {}};
    }
};

// Puts the scene's emissivities and temperatures back unless dismissed.
class ThermalStateRestore {
public:
    // The snapshot is taken at construction, before the call changes emissivities. Any exit before
    // dismiss(), such as an exception from the coupling loop, restores it in the destructor.
    explicit ThermalStateRestore(VulkanSceneManager& scene)
        : scene_(scene), emissivities_(scene.primitive_emissivities()), temperatures_(scene.primitive_temperatures()) {}
    ~ThermalStateRestore() {
        if (armed_) scene_.restore_primitive_thermal_state(std::move(emissivities_), std::move(temperatures_));
    }
    // Non-copyable, so exactly one object holds the snapshot.
    ThermalStateRestore(const ThermalStateRestore&) = delete;
    ThermalStateRestore& operator=(const ThermalStateRestore&) = delete;
    void dismiss() { armed_ = false; }

private:
    VulkanSceneManager& scene_;
    std::vector<float> emissivities_;
    std::vector<float> temperatures_;
    bool armed_ = true;
};

std::vector<float> copy_of(const RequestSpan<float>& span) {
    return std::vector<float>(span.data, span.data + span.count);
}

}  // namespace

// Replaces both vectors by moving them in. The restore guard uses this instead of the setters.
void VulkanSceneManager::restore_primitive_thermal_state(std::vector<float> emissivities,
                                                         std::vector<float> temperatures) {
    primitive_emissivities_ = std::move(emissivities);
    primitive_temperatures_ = std::move(temperatures);
}

// Requires one element per scene primitive. The guard is created before the request's emissivities
// are set, so they are undone if the coupling throws. Dismissing the guard only after a result
// exists keeps what the loop published.
backend::EnergyBalanceProcessResult VulkanSceneManager::execute_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& view) {
    backend::validate_energy_balance_request(view);
    if (view.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    if (view.n_elements != n_primitives()) {
        throw std::invalid_argument("energy balance element count must match the scene");
    }
    if (leaf_pipelines_.energy_balance_process.pipeline == VK_NULL_HANDLE) create_energy_balance_process_pipeline();
    ThermalStateRestore restore(*this);
    set_primitive_emissivities(copy_of(view.emissivity));
    EnergyBalanceProcessPasses passes(context_, leaf_pipelines_.energy_balance_process, view);
    VulkanCouplingScene coupling_scene{*this};
    const auto solve_elements = [&passes](const std::vector<float>& temperature, const std::vector<float>& shortwave,
                                          const std::vector<float>& longwave, bool solve) {
        return passes.run(temperature, shortwave, longwave, solve);
    };
    backend::EnergyBalanceProcessResult result = physiology::run_energy_balance_coupling(
        view, coupling_scene, solve_elements,
        make_identity(NativeBackend::vulkan, NativeWorkflow::energy_balance_process,
                      executors::vulkan_energy_balance_process));
    restore.dismiss();
    return result;
}

// Same checks and guard as the energy-balance process. The physiology workspace is sized n by n
// for the element solver that the coupling loop calls.
backend::DynamicPhotosynthesisProcessResult VulkanSceneManager::execute_photosynthesis_process_dynamic(
    const backend::DynamicPhotosynthesisProcessRequestView& view) {
    backend::validate_photosynthesis_dynamic_request(view);
    if (view.n_elements < 1) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    if (view.n_elements != n_primitives()) {
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    }
    if (leaf_pipelines_.physiology.pipeline == VK_NULL_HANDLE) create_physiology_pipeline();
    ThermalStateRestore restore(*this);
    set_primitive_emissivities(copy_of(view.emissivity));
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    PhysiologyVulkanWorkspace workspace(context_, leaf_pipelines_.physiology, n, n);
    VulkanCouplingScene coupling_scene{*this};
    const auto solve = [&workspace](const backend::PhysiologyRequestView& request) {
        return workspace.execute(request);
    };
    backend::DynamicPhotosynthesisProcessResult result = physiology::run_photosynthesis_dynamic_coupling(
        view, coupling_scene, solve,
        make_identity(NativeBackend::vulkan, NativeWorkflow::photosynthesis_process_dynamic,
                      executors::vulkan_photosynthesis_process_dynamic));
    restore.dismiss();
    return result;
}

}  // namespace vora::vulkan

// Coupled leaf processes of the OptiX simulator: the shared coupling loop with
// the energy-balance launch on the scene and the CUDA element solvers. The
// scene keeps the request's emissivities and the coupled temperatures after a
// successful call; a failed call leaves both as they were.

#include <stdexcept>
#include <utility>
#include <vector>

#include "core/native_execution_identity.h"
#include "cuda/energy_balance_process.h"
#include "cuda/physiology_kernels.h"
#include "optix/simulator.h"
#include "process/photosynthesis_dynamic_coupling.h"
#include "process/radiative_temperature_coupling_loop.h"

namespace vora {
namespace {

// The scene operations of the coupling loop.
struct OptixCouplingScene {
    // References to the caller's simulator and scene; the struct is a local in each caller and
    // does not outlive them.
    Simulator& simulator;
    SceneManager& scene;

    // Writes temperatures onto the scene's primitives; the caller's ThermalStateRestore undoes
    // this if the call fails.
    void publish_temperatures(const std::vector<float>& temperatures) {
        scene.set_primitive_temperatures(temperatures);
    }

    // Longwave pass (band_type 1): sample count and sky radiance come from the controls, and
    // run_energy_balance fills the top and bottom arrays of the result.
    EnergyBalanceResult incident_longwave(const physiology::CouplingControls& c) {
        Simulator::EnergyBalanceParams params;
        params.band_type = 1;
        params.n_samples = c.n_samples;
        params.sky_lw_radiance = c.sky_lw_radiance;
        EnergyBalanceResult result;
        simulator.run_energy_balance(scene, params, result.top, result.bot);
        return result;
    }

    // Shortwave pass (band_type 0): the albedo pointer is borrowed from the view, so the view must
    // stay alive for the duration of the call.
    EnergyBalanceResult incident_shortwave(const backend::EnergyBalanceProcessRequestView& view) {
        Simulator::EnergyBalanceParams params;
        params.band_type = 0;
        params.n_samples = view.n_samples;
        params.sun_irradiance = view.sw_direct;
        params.sky_diffuse_radiance = view.sw_diffuse_radiance;
        params.sun_dir_x = view.sun_dir_x;
        params.sun_dir_y = view.sun_dir_y;
        params.sun_dir_z = view.sun_dir_z;
        params.sw_albedos = view.sw_albedo.data;
        params.sw_albedo_count = static_cast<std::int32_t>(view.sw_albedo.count);
        EnergyBalanceResult result;
        simulator.run_energy_balance(scene, params, result.top, result.bot);
        return result;
    }
};

// Puts the scene's emissivities and temperatures back unless dismissed.
class ThermalStateRestore {
public:
    // The snapshot is taken at construction, so the guard must be created before the caller
    // changes emissivities or temperatures.
    explicit ThermalStateRestore(SceneManager& scene)
        : scene_(scene), emissivities_(scene.primitive_emissivities()), temperatures_(scene.primitive_temperatures()) {}
    // Once dismissed, the guard does nothing; otherwise, as during unwinding from an exception, it
    // restores the snapshot.
    ~ThermalStateRestore() {
        if (!armed_) {
            return;
        }
        // A throw from a destructor during unwinding would end the program, so a failure to
        // restore is swallowed.
        try {
            restore();
        } catch (...) {
            // The failure in flight is the one reported.
        }
    }
    ThermalStateRestore(const ThermalStateRestore&) = delete;
    ThermalStateRestore& operator=(const ThermalStateRestore&) = delete;
    void dismiss() { armed_ = false; }

private:
    // An empty snapshot is restored by clearing the values, not by setting an empty vector.
    void restore() {
        if (emissivities_.empty()) {
            scene_.clear_primitive_emissivities();
        } else {
            scene_.set_primitive_emissivities(emissivities_);
        }
        if (temperatures_.empty()) {
            scene_.clear_primitive_temperatures();
        } else {
            scene_.set_primitive_temperatures(temperatures_);
        }
    }

    SceneManager& scene_;
    std::vector<float> emissivities_;
    std::vector<float> temperatures_;
    bool armed_ = true;
};

// Copies exactly count floats starting at data.
std::vector<float> copy_of(const RequestSpan<float>& span) {
    return std::vector<float>(span.data, span.data + span.count);
}

}  // namespace

// Runs the energy-balance coupling loop with the scene's energy balance launches and the CUDA
// element solver. The request's emissivities and the coupled temperatures are kept on the scene
// only when the loop returns.
backend::EnergyBalanceProcessResult Simulator::execute_energy_balance_process(
    SceneManager& scene, const backend::EnergyBalanceProcessRequestView& view) {
    backend::validate_energy_balance_request(view);
    if (view.n_elements < 1) {
        throw std::invalid_argument("energy balance n_elements must be positive");
    }
    // One element per scene primitive; a mismatch is rejected before any scene state changes.
    if (view.n_elements != scene.n_primitives()) {
        throw std::invalid_argument("energy balance element count must match the scene");
    }
    // The guard is created before the emissivities are set, so its snapshot holds the state from
    // before the call.
    ThermalStateRestore restore(scene);
    scene.set_primitive_emissivities(copy_of(view.emissivity));
    cuda::EnergyBalanceDeviceWorkspace workspace(view);
    OptixCouplingScene coupling_scene{*this, scene};
    // The lambda captures the workspace by reference, and the workspace outlives the coupling call
    // below.
    const auto solve_elements = [&workspace](const std::vector<float>& temperature,
                                             const std::vector<float>& shortwave, const std::vector<float>& longwave,
                                             bool solve) { return workspace.run(temperature, shortwave, longwave, solve); };
    backend::EnergyBalanceProcessResult result = physiology::run_energy_balance_coupling(
        view, coupling_scene, solve_elements,
        make_identity(NativeBackend::optix, NativeWorkflow::energy_balance_process,
                      executors::optix_energy_balance_process));
    // This is reached only on success, so the new emissivities and temperatures stay on the scene.
    restore.dismiss();
    return result;
}

// Same guarded pattern as the energy-balance process, with the physiology workspace as the element
// solver.
backend::DynamicPhotosynthesisProcessResult Simulator::execute_photosynthesis_process_dynamic(
    SceneManager& scene, const backend::DynamicPhotosynthesisProcessRequestView& view) {
    backend::validate_photosynthesis_dynamic_request(view);
    if (view.n_elements < 1) {
        throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    }
    if (view.n_elements != scene.n_primitives()) {
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    }
    ThermalStateRestore restore(scene);
    scene.set_primitive_emissivities(copy_of(view.emissivity));
    const std::int64_t n = view.n_elements;
    cuda::PhysiologyDeviceWorkspace workspace(n, n);
    OptixCouplingScene coupling_scene{*this, scene};
    const auto solve = [&workspace](const backend::PhysiologyRequestView& request) {
        return workspace.execute(request);
    };
    backend::DynamicPhotosynthesisProcessResult result = physiology::run_photosynthesis_dynamic_coupling(
        view, coupling_scene, solve,
        make_identity(NativeBackend::optix, NativeWorkflow::photosynthesis_process_dynamic,
                      executors::optix_photosynthesis_process_dynamic));
    // Only a completed coupling run keeps the changed scene state.
    restore.dismiss();
    return result;
}

}  // namespace vora

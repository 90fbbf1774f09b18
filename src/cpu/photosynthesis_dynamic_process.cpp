/*
 * Runs the dynamic photosynthesis process on the CPU: validates the request, wraps the scene for
 * the shared coupling loop and hands that loop a solver calling the scene's physiology solve,
 * tagging the result with the embree workflow identity.
 */
#include "cpu/photosynthesis_dynamic_process.h"

#include "cpu/embree_scene_manager.h"
#include "cpu/radiative_temperature_coupling_scene.h"
#include "process/photosynthesis_dynamic_coupling.h"

namespace vora::physiology {

backend::DynamicPhotosynthesisProcessResult run_photosynthesis_process_dynamic(
    const DynamicPhotosynthesisProcessRequestView& view, embree::EmbreeSceneManager& scene) {
    backend::validate_photosynthesis_dynamic_request(view);
    // Checked after the shared validation; zero or negative counts throw std::invalid_argument
    // before any render.
    if (view.n_elements < 1) {
        throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    }
    EmbreeCouplingScene coupling_scene{scene};
    const auto solve = [&scene](const PhysiologyRequestView& request) { return scene.solve_physiology(request); };
    return run_photosynthesis_dynamic_coupling(view, coupling_scene, solve,
                                               make_identity(NativeBackend::embree,
                                                             NativeWorkflow::photosynthesis_process_dynamic,
                                                             executors::embree_photosynthesis_process_dynamic));
}

}  // namespace vora::physiology

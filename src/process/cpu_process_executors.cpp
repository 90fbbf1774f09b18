#include "process/cpu_process_executors.h"

#include <stdexcept>

#include "process/photosynthesis_static_elements.h"
#include "process/physiology_elements.h"

namespace vora::embree {

backend::PhysiologyResult solve_physiology_cpu(const backend::PhysiologyRequestView& view) {
    backend::validate_physiology_request(view);
    if (view.n_elements < 1) {
        throw std::invalid_argument("n_elements must be positive");
    }
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    backend::PhysiologyResult result;
    result.an.resize(n);
    result.gs.resize(n);
    result.ci.resize(n);
    result.phi_f.resize(n);
    result.converged.resize(n);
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
    if (view.n_elements < 1) {
        throw std::invalid_argument("photosynthesis n_elements must be positive");
    }
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    backend::PhotosynthesisProcessResult result;
    for (std::vector<float>* values :
         {&result.temperature, &result.an, &result.gs, &result.phi_f, &result.apar, &result.temperature_sunlit,
          &result.temperature_shaded, &result.sunlit_fraction, &result.apar_sunlit, &result.apar_shaded,
          &result.an_sunlit, &result.an_shaded}) {
        values->resize(n);
    }
    result.active_mask.resize(n);
    result.converged.resize(n);
    physiology::solve_photosynthesis_static_elements(view, result, static_cast<std::int64_t>(n));
    result.identity = make_identity(NativeBackend::embree, NativeWorkflow::photosynthesis_process_static,
                                    executors::embree_photosynthesis_process_static);
    return result;
}

}  // namespace vora::embree

#include "process/sif_process_finalization.h"

#include <stdexcept>

#include <omp.h>

#include "process/static_work_split.h"

namespace vora::embree {

void finalize_sif_elements(const backend::SifProcessRequestView& view, backend::SifProcessResult& result,
                           std::int64_t n) {
    const bool element_yields = backend::has_element_phi_f(view);
    const std::int64_t bands = view.n_bands;
    const std::int64_t selected = view.n_selected_bands;
#pragma omp parallel
    {
        const WorkRange range =
            static_work_range(omp_get_thread_num(), omp_get_num_threads(), n);
        for (std::int64_t i = range.begin; i < range.end; ++i) {
            const std::int32_t material = view.material_ids.data[i];
            result.phi_f[i] = element_yields ? view.element_phi_f.data[i]
                              : material >= 0 ? view.material_phi_f.data[material]
                                              : 0.0f;
            for (std::int64_t j = 0; j < selected; ++j) {
                const std::int64_t band = view.selected_band_indices.data[j];
                result.absorbed_top[i * selected + j] = view.absorbed_top.data[i * bands + band];
                result.absorbed_bottom[i * selected + j] = view.absorbed_bottom.data[i * bands + band];
            }
        }
    }
}

backend::SifProcessResult finalize_sif_process_cpu(const backend::SifProcessRequestView& view) {
    backend::validate_sif_process_request(view);
    if (view.n_elements < 1) {
        throw std::invalid_argument("SIF n_elements must be positive");
    }
    if (view.n_selected_bands < 1 || view.n_selected_bands > view.n_bands) {
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    }
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    const std::size_t gathered = n * static_cast<std::size_t>(view.n_selected_bands);
    backend::SifProcessResult result;
    result.phi_f.resize(n);
    result.absorbed_top.resize(gathered);
    result.absorbed_bottom.resize(gathered);
    finalize_sif_elements(view, result, static_cast<std::int64_t>(n));
    result.identity = make_identity(NativeBackend::embree, NativeWorkflow::sif_process_finalization,
                                    executors::embree_sif_process_finalization);
    return result;
}

}  // namespace vora::embree

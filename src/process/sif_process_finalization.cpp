#include "process/sif_process_finalization.h"

#include <stdexcept>

#include <omp.h>

#include "process/sif_element.h"
#include "process/static_work_split.h"

namespace vora::embree {

void finalize_sif_elements(const backend::SifProcessRequestView& view, backend::SifProcessResult& result,
                           std::int64_t n) {
    const physiology::SifElementArrays arrays{view.n_bands,
                                              view.n_selected_bands,
                                              view.absorbed_top.data,
                                              view.absorbed_bottom.data,
                                              view.material_ids.data,
                                              view.material_phi_f.data,
                                              view.selected_band_indices.data,
                                              view.element_phi_f.data,
                                              backend::has_element_phi_f(view) ? 1 : 0,
                                              result.phi_f.data(),
                                              result.absorbed_top.data(),
                                              result.absorbed_bottom.data()};
#pragma omp parallel
    {
        const WorkRange range = static_work_range(omp_get_thread_num(), omp_get_num_threads(), n);
        for (std::int64_t i = range.begin; i < range.end; ++i) {
            physiology::finalize_sif_element(arrays, i);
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

#include "cuda/sif_process.h"

#include <stdexcept>
#include <vector>

#include "core/native_execution_identity.h"
#include "cuda/device_array.h"
#include "cuda/kernel_launch.h"
#include "process/sif_element.h"

namespace vora::cuda {

__global__ void finalize_sif_process_kernel(std::int32_t n, physiology::SifElementArrays arrays) {
    const std::int64_t i = global_thread_index();
    if (i >= n) {
        return;
    }
    physiology::finalize_sif_element(arrays, i);
}

namespace {

constexpr ArrayLabels sif_labels{"cudaMalloc(SIF)", "cudaMemcpy(SIF H2D)", "cudaMemcpy(SIF D2H)", "cudaMemset(SIF)"};

}  // namespace

backend::SifProcessResult finalize_sif_process_cuda(const backend::SifProcessRequestView& view) {
    // The validation also refuses empty or inconsistent dimensions.
    backend::validate_sif_process_request(view);
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    const std::size_t values = n * static_cast<std::size_t>(view.n_bands);
    const std::size_t gathered = n * static_cast<std::size_t>(view.n_selected_bands);
    const bool element_yields = backend::has_element_phi_f(view);

    DeviceArray<float> top(values, sif_labels), bottom(values, sif_labels);
    DeviceArray<std::int32_t> material_ids(n, sif_labels);
    DeviceArray<std::int32_t> selected(static_cast<std::size_t>(view.n_selected_bands), sif_labels);
    DeviceArray<float> material_phi_f(static_cast<std::size_t>(view.n_materials), sif_labels);
    DeviceArray<float> element_phi_f(n, sif_labels);
    DeviceArray<float> phi_out(n, sif_labels), top_out(gathered, sif_labels), bottom_out(gathered, sif_labels);
    top.upload(view.absorbed_top.data);
    bottom.upload(view.absorbed_bottom.data);
    material_ids.upload(view.material_ids.data);
    selected.upload(view.selected_band_indices.data);
    material_phi_f.upload(view.material_phi_f.data);
    if (element_yields) {
        element_phi_f.upload(view.element_phi_f.data);
    } else {
        const std::vector<float> zeros(n, 0.0f);
        element_phi_f.upload(zeros.data());
    }

    const physiology::SifElementArrays arrays{view.n_bands,    view.n_selected_bands, top.data,
                                              bottom.data,     material_ids.data,     material_phi_f.data,
                                              selected.data,   element_phi_f.data,    element_yields ? 1 : 0,
                                              phi_out.data,    top_out.data,          bottom_out.data};
    clear_stale_error();
    VORA_LAUNCH(finalize_sif_process_kernel, element_grid(view.n_elements), dim3(element_block_size),
                view.n_elements, arrays);
    finish_launch("finalize_sif_process_kernel launch", "finalize_sif_process_kernel execution");

    backend::SifProcessResult result;
    phi_out.download(result.phi_f);
    top_out.download(result.absorbed_top);
    bottom_out.download(result.absorbed_bottom);
    result.identity = make_identity(NativeBackend::optix, NativeWorkflow::sif_process_finalization,
                                    executors::optix_sif_process_finalization);
    return result;
}

}  // namespace vora::cuda

/*
 * Each Simulator process entry point here passes its request view unchanged to the matching CUDA
 * routine and returns that routine's result as its own.
 */
#include "cuda/physiology_kernels.h"
#include "cuda/sif_process.h"
#include "cuda/sif_source_assembly.h"
#include "optix/simulator.h"

namespace vora {

backend::PhysiologyResult Simulator::solve_physiology(const backend::PhysiologyRequestView& view) {
    return cuda::solve_physiology_cuda(view);
}

backend::PhotosynthesisProcessResult Simulator::execute_photosynthesis_process_static(
    const backend::PhotosynthesisProcessRequestView& view) {
    return cuda::execute_photosynthesis_process_static_cuda(view);
}

backend::SifProcessResult Simulator::finalize_sif_process(const backend::SifProcessRequestView& view) {
    return cuda::finalize_sif_process_cuda(view);
}

backend::SifSourceAssemblyResult Simulator::assemble_sif_source(const backend::SifSourceAssemblyRequestView& view) {
    return cuda::assemble_sif_source_cuda(view);
}

}  // namespace vora

/*
 * Each EmbreeSceneManager process entry point hands its request view to the matching CPU executor
 * and returns that result unchanged. The const ones pass only the view. Dynamic photosynthesis and
 * energy balance are non-const and also pass the manager itself, so their executors work against
 * this scene as well as the request.
 */
#include "cpu/cpu_process_executors.h"
#include "cpu/embree_scene_manager.h"
#include "process/sif_process_finalization.h"
#include "process/sif_source_assembly.h"

namespace vora::embree {

backend::PhysiologyResult EmbreeSceneManager::solve_physiology(const backend::PhysiologyRequestView& view) const {
    return solve_physiology_cpu(view);
}

backend::PhotosynthesisProcessResult EmbreeSceneManager::execute_photosynthesis_process_static(
    const backend::PhotosynthesisProcessRequestView& view) const {
    return execute_photosynthesis_process_static_cpu(view);
}

backend::DynamicPhotosynthesisProcessResult EmbreeSceneManager::execute_photosynthesis_process_dynamic(
    const backend::DynamicPhotosynthesisProcessRequestView& view) {
    // Unlike the static variant, this passes *this, which is why the method cannot be const.
    return execute_photosynthesis_process_dynamic_cpu(*this, view);
}

backend::EnergyBalanceProcessResult EmbreeSceneManager::execute_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& view) {
    return execute_energy_balance_process_cpu(*this, view);
}

backend::SifProcessResult EmbreeSceneManager::finalize_sif_process(const backend::SifProcessRequestView& view) const {
    return finalize_sif_process_cpu(view);
}

backend::SifSourceAssemblyResult EmbreeSceneManager::assemble_sif_source(
    const backend::SifSourceAssemblyRequestView& view) const {
    return assemble_sif_source_cpu(view);
}

}  // namespace vora::embree

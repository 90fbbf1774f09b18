#pragma once

// CPU executors of the leaf processes. The physiology solve and the static
// photosynthesis process run one element worker and leave the scene alone. The
// two coupled processes tie element i to scene primitive i, leave the request's
// emissivities and the coupled temperatures installed on the scene, and change
// nothing before the request and the scene have passed every check. Each
// validates its view again and attaches its identity.

#include "process/energy_balance_process_request.h"
#include "process/photosynthesis_dynamic_request.h"
#include "process/photosynthesis_static_request.h"
#include "process/physiology_request.h"

namespace vora::embree {

class EmbreeSceneManager;

backend::PhysiologyResult solve_physiology_cpu(const backend::PhysiologyRequestView& view);

backend::PhotosynthesisProcessResult execute_photosynthesis_process_static_cpu(
    const backend::PhotosynthesisProcessRequestView& view);

backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic_cpu(
    EmbreeSceneManager& scene, const backend::DynamicPhotosynthesisProcessRequestView& view);

backend::EnergyBalanceProcessResult execute_energy_balance_process_cpu(
    EmbreeSceneManager& scene, const backend::EnergyBalanceProcessRequestView& view);

}  // namespace vora::embree

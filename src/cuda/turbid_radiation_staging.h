#pragma once

// The radiation-field process of a committed turbid domain on the OptiX
// backend: reverse leaf transport from the domain's samples, then the new
// radiation state, either staged on the device for a commit or assembled on
// the host.

#include "cuda/turbid_staged_results.h"
#include "optix/scene_manager.h"
#include "optix/simulator.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/turbid_state_values.h"

namespace vora::optix {

// Everything stays on the device; the manager is not touched.
StagedTurbidRadiation stage_turbid_radiation_field(Simulator& simulator, SceneManager& scene,
                                                   const TurbidDomainStorage::Resident& resident,
                                                   const backend::OwnedTurbidRadiationRequest& request);

// The host path: transport with downloads, assembled by the shared assembler.
TurbidStateSoA execute_turbid_radiation_field(Simulator& simulator, SceneManager& scene,
                                              const TurbidDomainStorage::Resident& resident,
                                              const backend::OwnedTurbidRadiationRequest& request);

}  // namespace vora::optix

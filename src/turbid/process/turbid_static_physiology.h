#pragma once

// Sunlit and shaded leaf photosynthesis at every sample of a radiation state.

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_leaf_models.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/turbid_state_storage.h"
#include "turbid/state/turbid_state_values.h"

namespace vora::backend {

TurbidStateSoA assemble_turbid_static_physiology_state(const TurbidDomainStorage::Resident& resident,
                                                       const OwnedTurbidStaticPhysiologyRequest& request,
                                                       const OwnedTurbidState& radiation);

}  // namespace vora::backend

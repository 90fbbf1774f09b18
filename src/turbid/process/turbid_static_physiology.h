#pragma once

// Sunlit and shaded leaf photosynthesis at every sample of a radiation state.

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/turbid_state_parsing.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora::backend {

struct TurbidLeafPhotosynthesis {
    float an = 0.0f;
    float gs = 0.0f;
    float ci = 0.0f;
    float phi_f = 0.0f;
    bool converged = false;
};

// Farquhar assimilation with Ball-Berry conductance at temperature t (K),
// absorbed PAR i (umol m-2 s-1), co2 ca (umol mol-1) and humidity h.
TurbidLeafPhotosynthesis turbid_leaf_photosynthesis(const turbid::TurbidStaticPhysiologyOwnerParameters& owner,
                                                    float t, float i, float ca, float h,
                                                    std::uint32_t max_iterations, float tolerance);

TurbidStateSoA assemble_turbid_static_physiology_state(const TurbidDomainStorage::Resident& resident,
                                                       const OwnedTurbidStaticPhysiologyRequest& request,
                                                       const OwnedTurbidState& radiation);

}  // namespace vora::backend

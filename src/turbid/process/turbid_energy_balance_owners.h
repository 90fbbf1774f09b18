#pragma once

// The per-owner tables of a device energy-balance run: each owner's medium
// and instance, the active runs of overlapping owners, the longwave optics
// of the scene's media and the emissivity of its instances.

#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"

namespace vora::backend {

struct TurbidEnergyBalanceOwnerTables {
    std::vector<std::int32_t> owner_medium_ids;
    std::vector<std::int32_t> owner_instance_ids;
    std::vector<std::int32_t> active_offsets;  // owners + 1
    std::vector<std::int32_t> active_medium_ids;
    std::vector<std::int32_t> active_instance_ids;
    std::uint32_t expanded_active_count = 0;  // sum of samples x run length per owner
    std::vector<float> reflectance;           // per optical medium: 1 - emissivity of its first owner
    std::vector<float> back_reflectance;
    std::vector<float> transmittance;
    std::vector<float> instance_emissivity;  // per scene instance: 0.98 or its last owner's
    // Per owner: its instance when it lies in the scene, else -1.
    std::vector<std::int32_t> source_instances;
};

TurbidEnergyBalanceOwnerTables prepare_turbid_energy_balance_owners(const TurbidDomainStorage::Resident& resident,
                                                                    const OwnedTurbidEnergyBalanceRequest& request,
                                                                    std::uint64_t optical_medium_count,
                                                                    std::uint64_t instance_count);

}  // namespace vora::backend

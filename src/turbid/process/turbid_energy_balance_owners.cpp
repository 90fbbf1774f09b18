#include "turbid/process/turbid_energy_balance_owners.h"

#include <stdexcept>

#include "turbid/process/turbid_radiation_owners.h"

namespace vora::backend {

TurbidEnergyBalanceOwnerTables prepare_turbid_energy_balance_owners(const TurbidDomainStorage::Resident& resident,
                                                                    const OwnedTurbidEnergyBalanceRequest& request,
                                                                    std::uint64_t optical_medium_count,
                                                                    std::uint64_t instance_count) {
    const auto& sampling = resident.sampling;
    const std::size_t owners = sampling.owners.size();
    TurbidEnergyBalanceOwnerTables t;
    std::vector<std::uint64_t> owner_media;
    for (std::size_t o = 0; o < owners; ++o) {
        owner_media.push_back(sampling.owners[o].medium_id);
        t.owner_medium_ids.push_back(request.owners.data[o].transport_medium_id);
        t.owner_instance_ids.push_back(request.owners.data[o].transport_instance_id);
    }
    const auto runs = turbid_owner_runs(resident.request.request.descriptor, owner_media,
                                        "OptiX energy-balance overlap references an unknown owner");
    std::uint64_t expanded = 0;
    t.active_offsets.push_back(0);
    for (std::size_t o = 0; o < owners; ++o) {
        for (const std::size_t member : runs[o]) {
            t.active_medium_ids.push_back(t.owner_medium_ids[member]);
            t.active_instance_ids.push_back(t.owner_instance_ids[member]);
        }
        t.active_offsets.push_back(static_cast<std::int32_t>(t.active_medium_ids.size()));
        expanded += (sampling.owner_offsets[o + 1] - sampling.owner_offsets[o]) * runs[o].size();
        if (expanded > 2147483647ull) {
            throw std::overflow_error("OptiX energy-balance expanded active media exceeds device index");
        }
    }
    t.expanded_active_count = static_cast<std::uint32_t>(expanded);
    t.reflectance.assign(optical_medium_count, 0.0f);
    t.back_reflectance.assign(optical_medium_count, 0.0f);
    t.transmittance.assign(optical_medium_count, 0.0f);
    std::vector<bool> set(optical_medium_count, false);
    t.instance_emissivity.assign(instance_count, 0.98f);
    t.source_instances.assign(owners, -1);
    for (std::size_t o = 0; o < owners; ++o) {
        const auto& owner = request.owners.data[o];
        const std::int32_t m = owner.transport_medium_id;
        if (m >= 0 && static_cast<std::uint64_t>(m) < optical_medium_count && !set[m]) {
            set[m] = true;
            t.reflectance[m] = 1.0f - owner.emissivity;
            t.back_reflectance[m] = 1.0f - owner.emissivity;
        }
        const std::int32_t i = owner.transport_instance_id;
        if (i >= 0 && static_cast<std::uint64_t>(i) < instance_count) {
            t.instance_emissivity[i] = owner.emissivity;
            t.source_instances[o] = i;
        }
    }
    return t;
}

}  // namespace vora::backend

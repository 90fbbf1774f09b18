#pragma once

// The per-owner transport record of a turbid radiation run on a GPU backend:
// each owner's medium and instance, the media active around it, and the
// optics of every optical turbid medium of the scene.

#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/process/turbid_radiation_request.h"

namespace vora::backend {

struct TurbidRadiationOwnerTransport {
    std::vector<std::int32_t> owner_transport_medium_ids;
    std::vector<std::int32_t> owner_transport_instance_ids;
    std::vector<std::int32_t> active_media_offsets;  // owners + 1
    std::vector<std::int32_t> active_medium_ids;
    std::vector<std::int32_t> active_instance_ids;
    std::uint64_t expanded_active_media = 0;  // sum of samples x active media per owner
    std::vector<float> medium_reflectance;    // [optical medium x band]
    std::vector<float> medium_back_reflectance;
    std::vector<float> medium_transmittance;
    std::vector<float> sky_radiance;
};

// Each owner's run of active owners: the owner itself, then every owner its
// overlap entries name (owners are known by medium id), first mention kept.
// An entry naming no owner throws std::invalid_argument(unknown_owner).
std::vector<std::vector<std::size_t>> turbid_owner_runs(const TurbidDomainDescriptor& descriptor,
                                                        const std::vector<std::uint64_t>& owner_medium_ids,
                                                        const char* unknown_owner);

TurbidRadiationOwnerTransport prepare_turbid_radiation_owners(const TurbidDomainStorage::Resident& resident,
                                                              const vora::OwnedTurbidRadiationRequest& request,
                                                              std::uint64_t optical_medium_count);
// The same from the request record the process executors parse.
TurbidRadiationOwnerTransport prepare_turbid_radiation_owners(const TurbidDomainStorage::Resident& resident,
                                                              const backend::OwnedTurbidRadiationRequest& request,
                                                              std::uint64_t optical_medium_count);

}  // namespace vora::backend

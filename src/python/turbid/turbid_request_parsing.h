#pragma once

// Turbid process requests from Python dicts. Parsing runs caller code (a
// value's conversion), so it reads nothing of a scene: the caller looks up the
// target domain afterwards and validates the record against it.

#include <cstdint>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"

namespace vora {

// A one-dimensional float array of the expected length (0: any positive length).
std::vector<float> turbid_float_vector(const pybind11::handle& value, std::string_view name, std::uint64_t expected);

namespace backend {

OwnedTurbidRadiationRequest parse_turbid_radiation_request(const pybind11::dict& request);
OwnedTurbidStaticPhysiologyRequest parse_turbid_static_physiology_request(const pybind11::dict& request);
OwnedTurbidEnergyBalanceRequest parse_turbid_energy_balance_request(const pybind11::dict& request);

// Refuses an unknown domain before its request is read; nothing of the domain
// table is held while the request converts.
inline void check_turbid_domain_known(const TurbidDomainStorage& domains, std::uint64_t domain_id) {
    domains.resident(domain_id);
}

// The committed domain a parsed request targets, with the request validated
// against it.
template <typename Request>
const TurbidDomainStorage::Resident& turbid_request_target(const TurbidDomainStorage& domains, std::uint64_t domain_id,
                                                           const Request& request) {
    const TurbidDomainStorage::Resident& resident = domains.resident(domain_id);
    request.validate(turbid_descriptor(resident));
    return resident;
}

}  // namespace backend
}  // namespace vora

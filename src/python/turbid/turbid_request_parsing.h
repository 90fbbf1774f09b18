#pragma once

// Turbid process requests from Python dicts; each parser ends by validating
// the record against the target domain.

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

OwnedTurbidRadiationRequest parse_turbid_radiation_request(const pybind11::dict& request,
                                                           const TurbidDomainStorage::Resident& resident);
OwnedTurbidStaticPhysiologyRequest parse_turbid_static_physiology_request(
    const pybind11::dict& request, const TurbidDomainStorage::Resident& resident);
OwnedTurbidEnergyBalanceRequest parse_turbid_energy_balance_request(const pybind11::dict& request,
                                                                    const TurbidDomainStorage::Resident& resident);

}  // namespace backend
}  // namespace vora

#pragma once

// Python body of the element energy-balance process, one template over the
// backend object. Per-material thermal tables are expanded to per-element
// arrays through the primitive material identifiers.

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "process/energy_balance_process_request.h"
#include "python/module/numpy_helpers.h"
#include "python/process/request_arrays.h"

namespace vora {

// The expanded element arrays and converted shortwave arrays of one request,
// and the view over them. Neither copied nor moved: the view's spans point into
// vectors owned here, and a copy would leave them pointing at the original.
class ParsedEnergyBalanceRequest {
public:
    // `primitives`: the triangles of the scene the process runs on (0: no
    // scene to check the element count against).
    explicit ParsedEnergyBalanceRequest(const pybind11::dict& request, std::int64_t primitives = 0);
    ParsedEnergyBalanceRequest(const ParsedEnergyBalanceRequest&) = delete;
    ParsedEnergyBalanceRequest& operator=(const ParsedEnergyBalanceRequest&) = delete;

    const backend::EnergyBalanceProcessRequestView& view() const { return view_; }

private:
    std::vector<std::uint8_t> active_;
    std::vector<float> initial_temperature_, emissivity_, sidedness_, sensible_derivative_, latent_coefficient_,
        ground_heat_, sw_albedo_;
    RequestArray<float> absorbed_shortwave_top_, absorbed_shortwave_bottom_;
    backend::EnergyBalanceProcessRequestView view_{};
};

// The seventeen payload entries and the history list, wrapped with the identity.
pybind11::dict energy_balance_result_to_dict(const backend::EnergyBalanceProcessResult& result);

template <typename Manager>
pybind11::dict py_execute_energy_balance_process(Manager& manager, const pybind11::dict& request) {
    const ParsedEnergyBalanceRequest parsed(request, manager.n_primitives());
    backend::validate_energy_balance_request(parsed.view());
    const backend::EnergyBalanceProcessResult result = manager.execute_energy_balance_process(parsed.view());
    return energy_balance_result_to_dict(result);
}

// The same over a launcher that runs on a scene it is handed.
template <typename Launcher, typename Scene>
pybind11::dict py_execute_energy_balance_process(Launcher& launcher, Scene& scene, const pybind11::dict& request) {
    const ParsedEnergyBalanceRequest parsed(request, scene.n_primitives());
    backend::validate_energy_balance_request(parsed.view());
    const backend::EnergyBalanceProcessResult result = launcher.execute_energy_balance_process(scene, parsed.view());
    return energy_balance_result_to_dict(result);
}

}  // namespace vora

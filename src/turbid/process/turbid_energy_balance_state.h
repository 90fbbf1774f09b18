#pragma once

// Leaf energy balance of the sunlit and shaded branches of turbid samples and
// the energy-balance state built from its per-sample results.

#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_leaf_models.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/turbid_state_storage.h"
#include "turbid/state/turbid_state_values.h"

namespace vora::backend {

// Absorbed shortwave of each branch.
struct TurbidEnergyBalanceBranchFluxes {
    float sunlit = 0.0f;
    float shaded = 0.0f;
};

struct TurbidEnergyBalanceSampleResult {
    float sunlit_temperature = 0.0f;
    float shaded_temperature = 0.0f;
    float absorbed_longwave = 0.0f;
    // p_sun-weighted means over the branches.
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
    float emitted_longwave = 0.0f;
    float sensible_heat_sunlit = 0.0f;
    float sensible_heat_shaded = 0.0f;
    float latent_heat_sunlit = 0.0f;
    float latent_heat_shaded = 0.0f;
    float emitted_longwave_sunlit = 0.0f;
    float emitted_longwave_shaded = 0.0f;
    std::uint8_t converged = 0;
};

// The request's air and Newton limits.
inline TurbidLeafAir turbid_leaf_air(const OwnedTurbidEnergyBalanceRequest& request) {
    return {request.air_temperature, request.vapor_pressure, request.newton_max_iterations, request.newton_tolerance};
}

// Sensible, latent, emitted and net fluxes of both branches at the record's
// temperatures, and their p_sun-weighted means.
void set_turbid_energy_balance_fluxes(TurbidEnergyBalanceSampleResult& record,
                                      const turbid::TurbidEnergyBalanceOwnerParameters& owner,
                                      const OwnedTurbidEnergyBalanceRequest& request,
                                      const TurbidEnergyBalanceBranchFluxes& shortwave, float p_sun);

TurbidStateSoA assemble_turbid_energy_balance_state(const TurbidDomainStorage::Resident& resident,
                                                    const OwnedTurbidEnergyBalanceRequest& request,
                                                    const OwnedTurbidState& source,
                                                    const std::vector<TurbidEnergyBalanceBranchFluxes>& fluxes,
                                                    const std::vector<TurbidEnergyBalanceSampleResult>& results);

}  // namespace vora::backend

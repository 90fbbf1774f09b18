#include "turbid/process/turbid_energy_balance_state.h"

#include <cmath>
#include <stdexcept>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/process/turbid_radiation_transport.h"

namespace vora::backend {

void set_turbid_energy_balance_fluxes(TurbidEnergyBalanceSampleResult& r,
                                      const turbid::TurbidEnergyBalanceOwnerParameters& owner,
                                      const OwnedTurbidEnergyBalanceRequest& request,
                                      const TurbidEnergyBalanceBranchFluxes& shortwave, float p) {
    const TurbidLeafAir air = turbid_leaf_air(request);
    const auto branch = [&](float t, float s, float& sensible, float& latent, float& emitted) {
        const TurbidLeafFluxes fluxes = turbid_leaf_fluxes(owner, air, t);
        sensible = fluxes.sensible;
        latent = fluxes.latent;
        emitted = fluxes.emitted;
        return s + r.absorbed_longwave - emitted;
    };
    const float net_sun = branch(r.sunlit_temperature, shortwave.sunlit, r.sensible_heat_sunlit,
                                 r.latent_heat_sunlit, r.emitted_longwave_sunlit);
    const float net_shade = branch(r.shaded_temperature, shortwave.shaded, r.sensible_heat_shaded,
                                   r.latent_heat_shaded, r.emitted_longwave_shaded);
    const auto mean = [p](float sun, float shade) { return (1.0f - p) * shade + p * sun; };
    r.net_radiation = mean(net_sun, net_shade);
    r.sensible_heat = mean(r.sensible_heat_sunlit, r.sensible_heat_shaded);
    r.latent_heat = mean(r.latent_heat_sunlit, r.latent_heat_shaded);
    r.emitted_longwave = mean(r.emitted_longwave_sunlit, r.emitted_longwave_shaded);
}

TurbidStateSoA assemble_turbid_energy_balance_state(const TurbidDomainStorage::Resident& resident,
                                                    const OwnedTurbidEnergyBalanceRequest& request,
                                                    const OwnedTurbidState& source,
                                                    const std::vector<TurbidEnergyBalanceBranchFluxes>& fluxes,
                                                    const std::vector<TurbidEnergyBalanceSampleResult>& results) {
    request.validate(turbid_descriptor(resident));
    const std::uint64_t n = resident.sampling.samples.size();
    if (source.sample_ids.size() != n || fluxes.size() != n || results.size() != n) {
        throw std::invalid_argument("Turbid energy-balance state shape mismatch");
    }
    TurbidStateSoA state =
        zeroed_turbid_state(n, turbid::TurbidWorkflowStage::energy_balance, request.workflow_revision);
    state.p_sun = source.p_sun;
    constexpr TurbidStateField copied[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                           TurbidStateField::absorbed_sw_direct, TurbidStateField::apar};
    const auto at = [](TurbidStateBranch& b, TurbidStateField f, std::uint64_t s) -> float& {
        return b.columns[static_cast<std::size_t>(f)][s];
    };
    for (std::uint64_t s = 0; s < n; ++s) {
        const TurbidEnergyBalanceSampleResult& r = results[s];
        for (const TurbidStateField f : copied) {
            at(state.sunlit, f, s) = source.sunlit.column(f)[s];
            at(state.shaded, f, s) = source.shaded.column(f)[s];
        }
        at(state.sunlit, TurbidStateField::temperature, s) = r.sunlit_temperature;
        at(state.shaded, TurbidStateField::temperature, s) = r.shaded_temperature;
        at(state.sunlit, TurbidStateField::absorbed_lw_top, s) = r.absorbed_longwave;
        at(state.shaded, TurbidStateField::absorbed_lw_top, s) = r.absorbed_longwave;
        at(state.sunlit, TurbidStateField::sensible_heat, s) = r.sensible_heat_sunlit;
        at(state.shaded, TurbidStateField::sensible_heat, s) = r.sensible_heat_shaded;
        at(state.sunlit, TurbidStateField::latent_heat, s) = r.latent_heat_sunlit;
        at(state.shaded, TurbidStateField::latent_heat, s) = r.latent_heat_shaded;
        at(state.sunlit, TurbidStateField::emitted_longwave, s) = r.emitted_longwave_sunlit;
        at(state.shaded, TurbidStateField::emitted_longwave, s) = r.emitted_longwave_shaded;
        state.sunlit.converged[s] = r.converged;
        state.shaded.converged[s] = r.converged;
    }
    state.sunlit.validate(n);
    state.shaded.validate(n);
    return state;
}

}  // namespace vora::backend

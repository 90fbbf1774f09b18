#include "turbid/process/turbid_energy_balance_state.h"

#include <cmath>
#include <stdexcept>

#include "turbid/process/turbid_radiation_transport.h"
#include "turbid/process/turbid_request_parsing.h"

namespace vora::backend {
namespace {

// Clamp where a NaN operand lands on the lower bound.
float clamp_low_nan(float x, float lo, float hi) {
    if (!(x >= lo)) {
        return lo;
    }
    return x > hi ? hi : x;
}

float saturation_pressure(float t) {
    const float c = t - 273.15f;
    return 610.78f * std::exp(17.27f * c / (c + 237.3f));
}

float saturation_slope(float t) {
    const float c = t - 273.15f;
    return saturation_pressure(t) * 17.27f * 237.3f / ((c + 237.3f) * (c + 237.3f));
}

}  // namespace

TurbidLeafTemperature solve_turbid_leaf_temperature(const turbid::TurbidEnergyBalanceOwnerParameters& owner,
                                                    const OwnedTurbidEnergyBalanceRequest& request, float shortwave,
                                                    float longwave, float t) {
    const float radiative = owner.emissivity * owner.sidedness * turbid_leaf_sigma;
    TurbidLeafTemperature out{t, false};
    for (std::int32_t i = 0; i < request.newton_max_iterations; ++i) {
        const float f = shortwave + longwave - radiative * t * t * t * t -
                        owner.sensible_derivative * (t - request.air_temperature) -
                        owner.latent_coefficient * (saturation_pressure(t) - request.vapor_pressure) - owner.ground_heat;
        const float df = -4.0f * radiative * t * t * t - owner.sensible_derivative -
                         owner.latent_coefficient * saturation_slope(t);
        float candidate = t;
        if (std::fabs(df) > 1e-12f) {
            candidate = t - clamp_low_nan(f / df, -20.0f, 20.0f);
        }
        candidate = clamp_low_nan(candidate, 200.0f, 350.0f);
        out.temperature = candidate;
        const bool settled = std::fabs(candidate - t) < request.newton_tolerance;
        t = candidate;
        if (settled) {
            out.converged = true;
            break;
        }
    }
    return out;
}

void set_turbid_energy_balance_fluxes(TurbidEnergyBalanceSampleResult& r,
                                      const turbid::TurbidEnergyBalanceOwnerParameters& owner,
                                      const OwnedTurbidEnergyBalanceRequest& request,
                                      const TurbidEnergyBalanceBranchFluxes& shortwave, float p) {
    const auto branch = [&](float t, float s, float& sensible, float& latent, float& emitted) {
        sensible = owner.sensible_derivative * (t - request.air_temperature);
        latent = owner.latent_coefficient * (saturation_pressure(t) - request.vapor_pressure);
        emitted = owner.emissivity * owner.sidedness * turbid_leaf_sigma * t * t * t * t;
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

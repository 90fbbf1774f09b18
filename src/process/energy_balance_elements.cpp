#include "process/energy_balance_elements.h"

#include <stdexcept>

#include <omp.h>

#include "process/leaf_physiology_model.h"
#include "process/static_work_split.h"

namespace vora::physiology {

void solve_energy_balance_elements(const backend::EnergyBalanceProcessRequestView& view,
                                   const std::vector<float>& temperatures, const std::vector<float>& absorbed_shortwave,
                                   const std::vector<float>& absorbed_longwave, bool solve,
                                   EnergyBalanceElementResult& result, std::int64_t n) {
#pragma omp parallel
    {
        const WorkRange range = static_work_range(omp_get_thread_num(), omp_get_num_threads(), n);
        for (std::int64_t i = range.begin; i < range.end; ++i) {
            if (view.active.data[i] == 0) {
                result.temperature[i] = temperatures[i];
                result.net_radiation[i] = result.sensible_heat[i] = result.latent_heat[i] = 0.0f;
                result.emitted_longwave[i] = 0.0f;
                result.converged[i] = 0;
                continue;
            }
            const ElementEnergyInputs inputs{absorbed_shortwave[i] + absorbed_longwave[i],
                                             view.emissivity.data[i],
                                             view.sidedness.data[i],
                                             view.sensible_derivative.data[i],
                                             view.latent_coefficient.data[i],
                                             view.ground_heat.data[i],
                                             view.air_temperature,
                                             view.vapor_pressure};
            const ElementEnergyBalance balance = solve_element_energy_balance(
                temperatures[i], inputs, solve, view.newton_max_iterations, view.newton_tolerance);
            result.temperature[i] = balance.temperature;
            result.net_radiation[i] = balance.net_radiation;
            result.sensible_heat[i] = balance.sensible_heat;
            result.latent_heat[i] = balance.latent_heat;
            result.emitted_longwave[i] = balance.emitted_longwave;
            result.converged[i] = balance.converged ? 1 : 0;
        }
    }
}

EnergyBalanceElementResult run_energy_balance_elements(const backend::EnergyBalanceProcessRequestView& view,
                                                       const std::vector<float>& temperatures,
                                                       const std::vector<float>& absorbed_shortwave,
                                                       const std::vector<float>& absorbed_longwave, bool solve) {
    if (view.n_elements < 1) {
        throw std::invalid_argument("energy balance n_elements must be positive");
    }
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    if (temperatures.size() != n || absorbed_shortwave.size() != n || absorbed_longwave.size() != n) {
        throw std::invalid_argument("energy balance element inputs must have n_elements entries");
    }
    EnergyBalanceElementResult result;
    result.temperature.resize(n);
    result.net_radiation.resize(n);
    result.sensible_heat.resize(n);
    result.latent_heat.resize(n);
    result.emitted_longwave.resize(n);
    result.converged.resize(n);
    solve_energy_balance_elements(view, temperatures, absorbed_shortwave, absorbed_longwave, solve, result,
                                  static_cast<std::int64_t>(n));
    return result;
}

}  // namespace vora::physiology

#pragma once

// The element-form energy balance of every element of an energy-balance
// request, at temperatures and absorbed fluxes given by the caller.

#include <cstdint>
#include <vector>

#include "process/element_vector.h"
#include "process/energy_balance_process_request.h"

namespace vora::physiology {

// One entry per element. Inactive elements, and every element when no solve
// was asked for, keep the input temperature; inactive ones get zero fluxes.
struct EnergyBalanceElementResult {
    ElementVector<float> temperature;
    ElementVector<float> net_radiation;  // absorbed shortwave + longwave - emitted
    ElementVector<float> sensible_heat;
    ElementVector<float> latent_heat;
    ElementVector<float> emitted_longwave;
    ElementVector<std::uint8_t> converged;
};

// The body of one parallel region over n elements; result vectors sized to n.
void solve_energy_balance_elements(const backend::EnergyBalanceProcessRequestView& view,
                                   const std::vector<float>& temperatures, const std::vector<float>& absorbed_shortwave,
                                   const std::vector<float>& absorbed_longwave, bool solve,
                                   EnergyBalanceElementResult& result, std::int64_t n);

// Absorbed vectors are the per-element totals over both faces; solve false
// evaluates the fluxes at the given temperatures. The caller has validated the
// view and sized the vectors to n_elements.
EnergyBalanceElementResult run_energy_balance_elements(const backend::EnergyBalanceProcessRequestView& view,
                                                       const std::vector<float>& temperatures,
                                                       const std::vector<float>& absorbed_shortwave,
                                                       const std::vector<float>& absorbed_longwave, bool solve);

}  // namespace vora::physiology

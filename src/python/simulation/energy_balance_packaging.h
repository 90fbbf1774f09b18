#pragma once

// Result packaging of the energy-balance bindings, shared by the backends.

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/energy_balance_result.h"
#include "python/module/execution_identity.h"

namespace vora {

// (top, bottom) of one band: one value per primitive, bottom empty when one-sided.
pybind11::tuple single_band_energy_balance_tuple(const std::vector<float>& top, const std::vector<float>& bottom,
                                                 std::int64_t n_primitives);

// The (top [bands, primitives], bottom, sunlit fraction) payload in its envelope.
pybind11::dict multiband_energy_balance_envelope(const EnergyBalanceResult& result, std::int32_t n_bands,
                                                 std::int64_t n_primitives, bool two_sided,
                                                 const NativeExecutionIdentity& identity);

}  // namespace vora

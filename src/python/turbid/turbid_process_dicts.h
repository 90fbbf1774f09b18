/*
 * Declares the converters that turn turbid state tokens, radiation group results and component
 * aggregates into Python dicts and lists. The three token converters differ only in the workflow
 * name written into the dict. The radiation result dict embeds the radiation token dict and the
 * group list.
 */
#pragma once

// Result dicts of the turbid processes, shared by every backend.

#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "turbid/process/turbid_radiation_groups.h"
#include "turbid/state/turbid_state_reduction.h"
#include "turbid/state/turbid_state_token.h"

namespace vora {

// backend and executor are copied into new Python strings, so the views need not outlive the call.
pybind11::dict turbid_radiation_token_to_dict(const turbid::TurbidStateToken& token, std::string_view backend,
                                              std::string_view executor);
pybind11::dict turbid_static_physiology_token_to_dict(const turbid::TurbidStateToken& token,
                                                      std::string_view backend, std::string_view executor);
pybind11::dict turbid_energy_balance_token_to_dict(const turbid::TurbidStateToken& token, std::string_view backend,
                                                   std::string_view executor);

pybind11::list turbid_radiation_groups_to_list(const std::vector<TurbidRadiationGroupResult>& groups);
// The result dict of a radiation run whose state is `token`.
pybind11::dict turbid_radiation_result_dict(const turbid::TurbidStateToken& token,
                                            const std::vector<float>& wavelengths,
                                            const std::vector<TurbidRadiationGroupResult>& groups,
                                            std::string_view backend, std::string_view executor);
// Throws std::invalid_argument when an aggregate names a field code beyond the known field count.
pybind11::list turbid_component_groups_to_list(const std::vector<backend::TurbidComponentAggregate>& groups);

}  // namespace vora

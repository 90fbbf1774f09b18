/*
 * Converts Python values into Turbid state sample columns, branch and SoA records, and field-code
 * lists. Each array must match the sample count passed in.
 */
#pragma once

// Turbid state values and column lists from Python objects.

#include <cstdint>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "turbid/state/turbid_state_token.h"
#include "turbid/state/turbid_state_values.h"

namespace vora {

std::vector<float> parse_turbid_sample_array(const pybind11::handle& object, std::uint64_t samples,
                                             std::string_view name);
backend::TurbidStateBranch parse_turbid_state_branch(const pybind11::dict& branch, std::uint64_t samples,
                                                     std::string_view name);
TurbidStateSoA parse_turbid_state_soa(const pybind11::dict& state, std::uint64_t samples);
// Field order follows the caller's list, and duplicates are refused.
std::vector<backend::TurbidStateField> parse_turbid_state_field_list(const pybind11::handle& names);

}  // namespace vora

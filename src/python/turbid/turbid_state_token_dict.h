#pragma once

// Python dict form of turbid state tokens.

#include <string_view>

#include <pybind11/pybind11.h>

#include "turbid/state/turbid_state_token.h"

namespace vora {

pybind11::dict turbid_state_token_to_dict(const turbid::TurbidStateToken& token, std::string_view backend,
                                          std::string_view executor);

// Reads and validates a token; a missing key is the dict's KeyError.
turbid::TurbidStateToken turbid_state_token_from_dict(const pybind11::dict& dict);

}  // namespace vora

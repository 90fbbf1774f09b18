#pragma once

// Python dict form of turbid field tokens.

#include <string_view>

#include <pybind11/pybind11.h>

#include "turbid/state/turbid_field_storage.h"

namespace vora {

pybind11::dict turbid_field_token_to_dict(const backend::TurbidFieldToken& token, std::string_view backend,
                                          std::string_view executor);

// The embedded state token takes the field's "domain_id".
backend::TurbidFieldToken turbid_field_token_from_dict(const pybind11::dict& dict);

}  // namespace vora

#pragma once

// How a passive source value is chosen and converted for each source mode;
// the same answer on every backend.

#include <cstdint>
#include <string_view>

#include <pybind11/pybind11.h>

namespace vora {

pybind11::dict evaluate_passive_source_contract(std::uint32_t mode, std::string_view backend,
                                                std::string_view executor, float reflected, float thermal_exitance,
                                                float sif);

}  // namespace vora

/*
 * Declares the parser that fills an owned joint thermo-physiology request from its Python dict,
 * and the typed one-dimensional array copiers it is built on.
 */
#pragma once

// The joint thermo-physiology request from its Python dict.

#include <cstdint>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "process/joint_thermo_physiology_request.h"

namespace vora {
namespace backend {

// Overwrites the request's elements and every field read from the dict. Raises ValueError on a
// missing value or an array of the wrong rank or length.
void joint_request_from_dict(const pybind11::dict& dict, OwnedJointThermoPhysiologyRequest& request);

// Contiguous one-dimensional copies of a Python array; expected 0 means any length.
std::vector<std::uint64_t> array_to_u64_vector(const pybind11::handle& value, std::string_view key,
                                               std::uint64_t expected);
std::vector<std::uint8_t> array_to_u8_vector(const pybind11::handle& value, std::string_view key,
                                             std::uint64_t expected);
std::vector<std::uint32_t> array_to_u32_vector(const pybind11::handle& value, std::string_view key,
                                               std::uint64_t expected);
std::vector<float> array_to_float_vector(const pybind11::handle& value, std::string_view key,
                                         std::uint64_t expected);
std::vector<std::int32_t> array_to_i32_vector(const pybind11::handle& value, std::string_view key,
                                              std::uint64_t expected);

}  // namespace backend
}  // namespace vora

#pragma once

// Optional array arguments of the simulation bindings: None and empty arrays
// pass no data (a null pointer); a given array must hold exactly the values
// the renderer reads.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "python/module/numpy_helpers.h"

namespace vora {

// None becomes an empty array; anything else is converted to float32 in C order.
inline FloatArray optional_float_array(pybind11::handle value) {
    if (value.is_none()) {
        return FloatArray(pybind11::ssize_t{0});
    }
    return FloatArray(pybind11::reinterpret_borrow<pybind11::object>(value));
}

// optional_float_array held by the call alone (owned_array): a render that
// checks for signals reads it while a handler may free the caller's array.
inline FloatArray owned_float_array(pybind11::handle value) {
    return owned_array(optional_float_array(value), value);
}

inline const float* data_or_null(const FloatArray& array) { return array.size() > 0 ? array.data() : nullptr; }

// ValueError "<name> must hold <what> values" when a non-empty array holds
// another number of values.
inline void check_given_length(const FloatArray& array, std::uint64_t expected, std::string_view name,
                               std::string_view what) {
    if (array.size() > 0 && static_cast<std::uint64_t>(array.size()) != expected) {
        throw std::invalid_argument(std::string(name) + " must hold " + std::string(what) + " values");
    }
}

}  // namespace vora

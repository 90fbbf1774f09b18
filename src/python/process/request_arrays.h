#pragma once

// Arrays of a process request dict: request[key] converted with a forced cast
// into a C-contiguous array of T, and the request span over such an array.

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "process/request_checks.h"
#include "python/module/request_values.h"

namespace vora {

template <typename T>
using RequestArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// A missing key raises the dict lookup's KeyError.
template <typename T>
RequestArray<T> request_array(const pybind11::dict& request, const char* key) {
    return request_value_array<T>(pybind11::object(request[key]), key);
}

template <typename T>
RequestSpan<T> span_of(const RequestArray<T>& array) {
    return RequestSpan<T>{array.data(), static_cast<std::uint64_t>(array.size())};
}

// Extents are stored as the low 32 bits, as the request views hold them.
inline std::int32_t request_extent(pybind11::ssize_t extent) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(extent));
}

// The binding library's scalar conversion of request[key] (cast error: RuntimeError naming the key).
template <typename T>
T request_scalar(const pybind11::dict& request, const char* key) {
    return request_value<T>(request, key);
}

}  // namespace vora

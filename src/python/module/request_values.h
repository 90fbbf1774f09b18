#pragma once

// Values of request dicts converted to native types. A value that does not
// convert raises an error that names its key and the type expected: a scalar
// the binding library's cast error (RuntimeError), an array NumPy's own error
// type with the key and element type before NumPy's text.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace vora {

template <typename T>
constexpr const char* request_type_name() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::string>) return "str";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) return "a sequence of uint64";
    else static_assert(sizeof(T) == 0, "no request type name");
}

// RuntimeError "<key>: expected <type>, got <the value's type>".
[[noreturn]] void throw_request_cast_error(std::string_view key, const char* expected, pybind11::handle value);

// The pending NumPy conversion error again, its text after "<key>: expected an array of <type>: ".
[[noreturn]] void rethrow_request_array_error(pybind11::error_already_set& error, std::string_view key,
                                              const char* element);

// `value`, the request's entry under `key`, as T.
template <typename T>
T request_value_as(pybind11::handle value, std::string_view key) {
    try {
        return value.cast<T>();
    } catch (const pybind11::cast_error&) {
        throw_request_cast_error(key, request_type_name<T>(), value);
    }
}

// request[key]; a missing key raises the dict lookup's KeyError.
template <typename T>
T request_value(const pybind11::dict& request, const char* key) {
    return request_value_as<T>(pybind11::object(request[key]), key);
}

// TypeError "<key>: expected an array of <type>, got NoneType" (NumPy would read None as NaN).
[[noreturn]] void throw_request_array_none(std::string_view key, const char* element);

// `array` itself when the conversion made it and nothing else holds it (or it
// is null, a failed conversion), else a copy: caller code that runs later in
// the call (another value's conversion) can then neither free nor reshape what
// the call reads.
template <typename Array>
Array owned_array(Array array, pybind11::handle value) {
    if (!array || (array.ptr() != value.ptr() && array.owndata() && array.ref_count() == 1)) {
        return array;
    }
    Array copy(std::vector<pybind11::ssize_t>(array.shape(), array.shape() + array.ndim()));
    if (array.nbytes() != 0) {
        std::memcpy(copy.mutable_data(), array.data(), static_cast<std::size_t>(array.nbytes()));
    }
    return copy;
}

// The value as a C-contiguous array of T, converted with a forced cast, held
// by the call alone (owned_array); None is refused.
template <typename T>
pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> request_value_array(
    pybind11::handle value, std::string_view key) {
    if (value.is_none()) {
        throw_request_array_none(key, request_type_name<T>());
    }
    try {
        return owned_array(pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>(
                               pybind11::reinterpret_borrow<pybind11::object>(value)),
                           value);
    } catch (pybind11::error_already_set& error) {
        rethrow_request_array_error(error, key, request_type_name<T>());
    }
}

}  // namespace vora

#pragma once

// Arrays of a process request dict: request[key] read as a RequestArray (its
// shape first, the values converted on first use), and the request span over
// such an array.

#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "process/request_checks.h"
#include "python/module/request_values.h"

namespace vora {

// A missing key raises the dict lookup's KeyError.
template <typename T>
RequestArray<T> request_array(const pybind11::dict& request, const char* key) {
    return RequestArray<T>(request_item(request, key), key);
}

template <typename T>
RequestSpan<T> span_of(RequestArray<T>& array) {
    return RequestSpan<T>{array.data(), array.count()};
}

// The span of an array that the request's validator checks to hold `expected`
// values. One of another length is not converted: its span has its length and
// no values, which the validator refuses in its own order ("<key> buffer
// length mismatch") without reading them; an empty one costs nothing and keeps
// its storage, as a present but empty input.
template <typename T>
RequestSpan<T> span_of_length(RequestArray<T>& array, std::uint64_t expected) {
    if (array.count() != expected && array.count() != 0) {
        array.leave_unconverted();
        return RequestSpan<T>{nullptr, array.count()};
    }
    return span_of(array);
}

// The span of an array whose length the request's validator bounds by
// `most` before it reads any value: one longer is not converted, its span has
// its length and no values.
template <typename T>
RequestSpan<T> span_of_at_most(RequestArray<T>& array, std::uint64_t most) {
    if (array.count() > most) {
        array.leave_unconverted();
        return RequestSpan<T>{nullptr, array.count()};
    }
    return span_of(array);
}

// Whether an [element, band] array is laid out [band, element] against the
// element count an element array gives.
template <typename T>
bool holds_elements_in_columns(const RequestArray<T>& array, pybind11::ssize_t elements) {
    return array.ndim() == 2 && array.shape(0) != elements && array.shape(1) == elements;
}

// "<key> must have shape (<elements>, band), one row per element of <by>, not <its shape>".
template <typename T>
std::string element_rows_text(const RequestArray<T>& array, pybind11::ssize_t elements, const char* by) {
    return array.key() + " must have shape (" + std::to_string(elements) + ", band), one row per element of " + by +
           ", not " + array.shape_text();
}

// An array of one value per triangle of a scene of `primitives` triangles,
// checked before anything is copied: ValueError "<start>: <key> must hold one
// value per triangle of the scene (<primitives>), not <count>". A scene
// without triangles is left to the request's own refusal.
template <typename T>
void check_one_per_triangle(const RequestArray<T>& array, std::int64_t primitives, const char* start) {
    if (primitives > 0 && array.size() != primitives) {
        throw pybind11::value_error(std::string(start) + ": " + array.key() +
                                    " must hold one value per triangle of the scene (" +
                                    std::to_string(primitives) + "), not " + std::to_string(array.size()));
    }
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

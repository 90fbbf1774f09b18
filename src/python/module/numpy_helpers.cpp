/*
 * Builds NumPy arrays from native buffers and reads rank-one arrays out of request dicts. New
 * arrays get row-major strides from c_strides and are filled by memcpy in make_array, which the
 * make_* functions, the *_vector_to_array functions and the base-less path of
 * float_array_from_data all go through. The flatten functions copy the other way and rely on the
 * c_style flag for contiguous data.
 */
#include "python/module/numpy_helpers.h"

#include <cstring>
#include <string>

#include "python/module/request_values.h"

namespace py = pybind11;

namespace vora {
namespace {

// Builds row-major strides from the last axis outwards. For example, shape {2, 3, 4} with 4-byte
// floats gives {48, 16, 4}, and an empty shape gives no strides, which makes a 0-d array.
std::vector<py::ssize_t> c_strides(const ArrayShape& shape, py::ssize_t item_size) {
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t stride = item_size;
    // Counting down with i-- > 0 visits size-1 down to 0 and stops before the unsigned index can
    // wrap below zero.
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        stride *= shape[i];
    }
    return strides;
}

template <typename T>
py::array make_array(const ArrayShape& shape, const T* data, std::size_t count) {
    py::array_t<T> array(shape, c_strides(shape, sizeof(T)));
    // Skipped for an empty source, whose data pointer may be null; otherwise count must not exceed
    // the shape's element count, since only that many slots exist.
    if (count != 0) {
        std::memcpy(array.mutable_data(), data, count * sizeof(T));
    }
    return array;
}

template <typename T>
py::array vector_to_array(const std::vector<T>& values) {
    return make_array<T>({static_cast<py::ssize_t>(values.size())}, values.data(), values.size());
}

template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> rank_one_array(py::handle request, std::string_view key) {
    const py::str name(key.data(), key.size());
    py::array_t<T, py::array::c_style | py::array::forcecast> array = request_value_array<T>(request[name], key);
    if (array.ndim() != 1) {
        throw py::value_error(std::string(key) + " must be rank one");
    }
    return array;
}

std::size_t element_count(const ArrayShape& shape) {
    // Starting at 1 makes an empty shape, a scalar, hold one element, while any zero extent gives
    // zero.
    std::size_t count = 1;
    for (const py::ssize_t extent : shape) {
        count *= static_cast<std::size_t>(extent);
    }
    return count;
}

}  // namespace

py::array make_float_array(const ArrayShape& shape, const std::vector<float>& data) {
    return make_array<float>(shape, data.data(), data.size());
}

py::array make_uint64_array(const ArrayShape& shape, const std::vector<std::uint64_t>& data) {
    return make_array<std::uint64_t>(shape, data.data(), data.size());
}

py::array float_array_from_data(ArrayShape shape, const float* data, py::handle base) {
    // With a base, the array views data directly and base keeps that memory alive; without one,
    // the shape's element count of floats is copied.
    if (base) {
        return py::array_t<float>(shape, c_strides(shape, sizeof(float)), data, base);
    }
    return make_array<float>(shape, data, element_count(shape));
}

py::array float_array_1d_from_data(py::ssize_t n, const float* data, py::handle base) {
    return float_array_from_data({n}, data, base);
}

py::array float_vector_to_array(const std::vector<float>& values) { return vector_to_array(values); }
py::array uint64_vector_to_array(const std::vector<std::uint64_t>& values) { return vector_to_array(values); }
py::array uint32_vector_to_array(const std::vector<std::uint32_t>& values) { return vector_to_array(values); }
py::array uint8_vector_to_array(const std::vector<std::uint8_t>& values) { return vector_to_array(values); }
py::array int32_vector_to_array(const std::vector<std::int32_t>& values) { return vector_to_array(values); }

std::vector<float> flatten_float_array(const FloatArray& array) {
    // This holds because c_style forces a contiguous copy when needed, so size() elements follow
    // data() in C order.
    return std::vector<float>(array.data(), array.data() + array.size());
}

std::vector<std::int32_t> flatten_int32_array(const Int32Array& array) {
    return std::vector<std::int32_t>(array.data(), array.data() + array.size());
}

FloatArray rank_one_float_array(py::handle request, std::string_view key) {
    return rank_one_array<float>(request, key);
}

Uint8Array rank_one_uint8_array(py::handle request, std::string_view key) {
    return rank_one_array<std::uint8_t>(request, key);
}

}  // namespace vora

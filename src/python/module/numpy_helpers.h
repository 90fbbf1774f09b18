#pragma once

// Native vectors and buffers to new, owning, C-contiguous NumPy arrays, and
// rank-one arrays out of request dicts.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/default_init_vector.h"

namespace vora {

using ArrayShape = std::vector<pybind11::ssize_t>;
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using Uint8Array = pybind11::array_t<std::uint8_t, pybind11::array::c_style | pybind11::array::forcecast>;
using Int32Array = pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// The first data.size() values fill the array in C order; the caller sizes the
// vector from the same counts as the shape.
pybind11::array make_float_array(const ArrayShape& shape, const std::vector<float>& data);
pybind11::array make_uint64_array(const ArrayShape& shape, const std::vector<std::uint64_t>& data);

// Owning copies of shape-product floats at data (base is kept for call sites
// that pass one; every current caller passes an empty handle).
pybind11::array float_array_from_data(ArrayShape shape, const float* data, pybind11::handle base = {});
pybind11::array float_array_1d_from_data(pybind11::ssize_t n, const float* data, pybind11::handle base = {});

pybind11::array float_vector_to_array(const std::vector<float>& values);
pybind11::array uint64_vector_to_array(const std::vector<std::uint64_t>& values);
pybind11::array uint32_vector_to_array(const std::vector<std::uint32_t>& values);
pybind11::array uint8_vector_to_array(const std::vector<std::uint8_t>& values);
pybind11::array int32_vector_to_array(const std::vector<std::int32_t>& values);

// Every element of a C-ordered array, in C order (a 0-d array gives one).
std::vector<float> flatten_float_array(const FloatArray& array);
std::vector<std::int32_t> flatten_int32_array(const Int32Array& array);

// A zero-filled array allocated as NumPy allocates zeros: by calloc, so pages
// that are never written cost no memory. MemoryError when it cannot be had.
template <typename T>
pybind11::array zeros_array(const ArrayShape& shape) {
    std::size_t count = 1;
    for (const pybind11::ssize_t extent : shape) {
        if (extent < 0) {
            throw std::invalid_argument("array extents must not be negative");
        }
        if (extent != 0 && count > std::numeric_limits<std::size_t>::max() / sizeof(T) / static_cast<std::size_t>(extent)) {
            throw std::bad_alloc();
        }
        count *= static_cast<std::size_t>(extent);
    }
    void* data = std::calloc(count == 0 ? 1 : count, sizeof(T));
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    pybind11::capsule base(data, [](void* p) { std::free(p); });
    return pybind11::array_t<T>(shape, static_cast<const T*>(data), base);
}

// An array over the buffer's own storage, handed over without a copy: a
// capsule base owns the buffer and frees it with the array.
template <typename T>
pybind11::array adopt_vector_as_array(DefaultInitVector<T>&& values, const ArrayShape& shape) {
    if (values.empty()) {
        return zeros_array<T>(shape);
    }
    auto owner = std::make_unique<DefaultInitVector<T>>(std::move(values));
    const T* data = owner->data();
    pybind11::capsule base(owner.get(), [](void* p) { delete static_cast<DefaultInitVector<T>*>(p); });
    owner.release();
    return pybind11::array_t<T>(shape, data, base);
}

template <typename T>
pybind11::array adopt_vector_as_array(DefaultInitVector<T>&& values) {
    const ArrayShape shape{static_cast<pybind11::ssize_t>(values.size())};
    return adopt_vector_as_array(std::move(values), shape);
}

// `array` itself when the conversion made it and nothing else holds it (or it
// is null, a failed conversion), else a copy: caller code that runs later in
// the call (another value's conversion, a signal handler during a render) can
// then neither free nor reshape what the call reads. `value` is the argument
// the array was converted from, when the call has it.
template <typename Array>
Array owned_array(const Array& array, pybind11::handle value = {}) {
    if (!array || (array.ptr() != value.ptr() && array.owndata() && array.ref_count() == 1)) {
        return array;
    }
    Array copy(std::vector<pybind11::ssize_t>(array.shape(), array.shape() + array.ndim()));
    if (array.nbytes() != 0) {
        std::memcpy(copy.mutable_data(), array.data(), static_cast<std::size_t>(array.nbytes()));
    }
    return copy;
}

// request[key] converted with a forced cast; ValueError "<key> must be rank one".
FloatArray rank_one_float_array(pybind11::handle request, std::string_view key);
Uint8Array rank_one_uint8_array(pybind11::handle request, std::string_view key);

}  // namespace vora

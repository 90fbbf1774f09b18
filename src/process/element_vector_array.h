#pragma once

// A solved element vector handed to NumPy without a copy: the array's base is
// a capsule that owns the vector and frees it with the array.

#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "process/element_vector.h"

namespace vora {

template <typename T>
pybind11::array element_vector_to_array(ElementVector<T>&& values) {
    auto owner = std::make_unique<ElementVector<T>>(std::move(values));
    const auto size = static_cast<pybind11::ssize_t>(owner->size());
    const T* data = owner->data();
    pybind11::capsule base(owner.get(), [](void* p) { delete static_cast<ElementVector<T>*>(p); });
    owner.release();
    return pybind11::array_t<T>(size, data, base);
}

}  // namespace vora

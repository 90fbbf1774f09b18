#include "python/process/physiology_element_span.h"

namespace vora {

void physiology_element_span(const pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>& array,
                             const float*& data, std::uint64_t& count) {
    if (array.ndim() != 1) {
        throw pybind11::value_error("physiology element inputs must be rank one");
    }
    data = array.data();
    count = static_cast<std::uint64_t>(array.shape(0));
}

}  // namespace vora

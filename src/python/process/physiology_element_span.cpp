/*
 * Checks that a physiology element input is rank one and returns its data pointer and first
 * extent.
 */
#include "python/process/physiology_element_span.h"

#include <string>

namespace vora {

void physiology_element_span(const pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>& array,
                             const float*& data, std::uint64_t& count, std::string_view key) {
    if (array.ndim() != 1) {
        // With an empty key the message carries no "<key>: " prefix.
        const std::string prefix = key.empty() ? std::string() : std::string(key) + ": ";
        throw pybind11::value_error(prefix + "physiology element inputs must be rank one");
    }
    data = array.data();
    count = static_cast<std::uint64_t>(array.shape(0));
}

}  // namespace vora

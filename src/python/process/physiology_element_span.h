#pragma once

#include <cstdint>
#include <string_view>

#include <pybind11/numpy.h>

namespace vora {

// Span over a rank-one float32 element input of the physiology request; the
// count is the first extent (the validator compares it with the element count).
// A refusal starts with "<key>: " when a key is given.
void physiology_element_span(const pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>& array,
                             const float*& data, std::uint64_t& count, std::string_view key = {});

}  // namespace vora

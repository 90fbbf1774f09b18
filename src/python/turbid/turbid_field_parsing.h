#pragma once

// Field channel selections and spectral axes from Python objects.

#include <string_view>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "turbid/state/turbid_field_cells.h"

namespace vora {

backend::TurbidFieldChannels parse_turbid_field_channels(const pybind11::dict& channels);

// A spectral axis (strictly increasing, positive) or, with unit, a spectrum
// within (0, 1] in any order.
void check_turbid_spectral_axis(const pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>& array,
                                std::string_view name, bool unit = false);

}  // namespace vora

#pragma once

// Multiband energy-balance method of the OptiX Simulator.

#include <pybind11/pybind11.h>

#include "optix/simulator.h"

namespace vora {

void register_optix_energy_balance_multiband_method(pybind11::class_<Simulator>& cls);

}  // namespace vora

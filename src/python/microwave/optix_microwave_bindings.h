#pragma once

#include <pybind11/pybind11.h>

#include "optix/simulator.h"

namespace vora {

// The passive and active microwave methods of the OptiX Simulator.
void register_optix_microwave_methods(pybind11::class_<Simulator>& cls);

}  // namespace vora

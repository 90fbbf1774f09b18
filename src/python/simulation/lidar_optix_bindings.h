#pragma once

// Lidar method of the OptiX Simulator.

#include <pybind11/pybind11.h>

#include "optix/simulator.h"

namespace vora {

void register_optix_lidar_method(pybind11::class_<Simulator>& cls);

}  // namespace vora

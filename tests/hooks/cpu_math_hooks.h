#pragma once

#include <pybind11/pybind11.h>

// Sensor rays, shared math, PCG32, BSDFs, skies and ray helpers of the CPU renderers.
void register_cpu_math_hooks(pybind11::module_& m);

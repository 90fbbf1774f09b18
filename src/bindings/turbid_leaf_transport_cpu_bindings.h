#pragma once

#include <pybind11/pybind11.h>

namespace vora {

// Registers run_turbid_leaf_rrt_cpu.
void register_turbid_leaf_rrt_cpu_function(pybind11::module_& m);

}  // namespace vora

#pragma once

#include <pybind11/pybind11.h>

namespace vora {

// The CPU module functions, registered after the EmbreeSceneManager class in
// this order.
void register_cpu_module_functions(pybind11::module_& m);

void register_backward_cpu_functions(pybind11::module_& m);        // simulate_cpu, simulate_brf_cpu
void register_forward_flux_cpu_functions(pybind11::module_& m);    // simulate_forward_cpu, simulate_flux_cpu
void register_energy_balance_cpu_functions(pybind11::module_& m);  // multiband, single band, turbid leaf transport
void register_leaf_process_cpu_functions(pybind11::module_& m);    // the *_cpu leaf processes
void register_lidar_cpu_functions(pybind11::module_& m);           // simulate_lidar_cpu

}  // namespace vora

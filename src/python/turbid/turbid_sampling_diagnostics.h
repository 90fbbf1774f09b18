#pragma once

// Sampling results as Python dicts: the diagnostics dict of a result and its
// {"payload", "_execution"} envelope.

#include <pybind11/pybind11.h>

#include "turbid/domain/turbid_leaf_samples.h"

namespace vora {

pybind11::dict turbid_sampling_diagnostics_to_dict(const backend::TurbidSamplingDebugResult& result);

pybind11::dict wrap_turbid_sampling_envelope(pybind11::dict diagnostics,
                                             const backend::TurbidSamplingDebugResult::PrivateExecutionIdentity& identity);

// _debug_turbid_samples_embree, registered with the CPU module functions.
void register_turbid_sampling_cpu_functions(pybind11::module_& m);

// _debug_turbid_samples_vulkan, registered with the Vulkan classes.
void register_turbid_sampling_vulkan_functions(pybind11::module_& m);

// _debug_turbid_samples_optix, registered with the OptiX module functions.
void register_turbid_sampling_optix_functions(pybind11::module_& m);

}  // namespace vora

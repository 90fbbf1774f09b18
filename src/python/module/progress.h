#pragma once

// The bridges that forward native progress reports to a Python callable.
// A binding's `progress` is a callable (called with every report) or None (no
// report); anything else is a TypeError naming `progress`, raised when the
// bridge is made, before the render starts.

#include <pybind11/pybind11.h>

#include "core/progress.h"

namespace vora {

// Calls the object on the thread that holds the interpreter lock. The bridge
// only refers to `progress`, which the binding call keeps alive.
ProgressCallback direct_progress_bridge(pybind11::handle progress);

// Takes the interpreter lock around the call, so any thread may report.
ProgressCallback lock_taking_progress_bridge(pybind11::handle progress);

// One bridge per simulation binding; None yields an empty callback.
inline ProgressCallback bind_vulkan_simulate_backward_progress(pybind11::handle p) { return direct_progress_bridge(p); }
inline ProgressCallback bind_vulkan_simulate_brf_progress(pybind11::handle p) { return direct_progress_bridge(p); }
inline ProgressCallback bind_vulkan_simulate_flux_progress(pybind11::handle p) { return direct_progress_bridge(p); }
inline ProgressCallback bind_vulkan_simulate_forward_radiation_progress(pybind11::handle p) {
    return direct_progress_bridge(p);
}
inline ProgressCallback bind_optix_simulate_progress(pybind11::handle p) { return lock_taking_progress_bridge(p); }
inline ProgressCallback bind_optix_simulate_forward_progress(pybind11::handle p) { return lock_taking_progress_bridge(p); }
inline ProgressCallback bind_optix_simulate_flux_progress(pybind11::handle p) { return lock_taking_progress_bridge(p); }
inline ProgressCallback bind_simulate_cpu_progress(pybind11::handle p) { return lock_taking_progress_bridge(p); }
inline ProgressCallback bind_simulate_forward_cpu_progress(pybind11::handle p) { return lock_taking_progress_bridge(p); }
inline ProgressCallback bind_simulate_flux_cpu_progress(pybind11::handle p) { return lock_taking_progress_bridge(p); }

}  // namespace vora

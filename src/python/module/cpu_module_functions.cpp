/*
 * Registers the six groups of CPU module functions in a fixed order; the turbid sampling group
 * comes from its own header.
 */
#include "python/module/cpu_module_functions.h"

#include "python/turbid/turbid_sampling_diagnostics.h"

namespace vora {

void register_cpu_module_functions(pybind11::module_& m) {
    register_backward_cpu_functions(m);
    register_forward_flux_cpu_functions(m);
    register_energy_balance_cpu_functions(m);
    register_leaf_process_cpu_functions(m);
    register_lidar_cpu_functions(m);
    register_turbid_sampling_cpu_functions(m);
}

}  // namespace vora

#include "module/cpu_module_functions.h"

namespace vora {

void register_forward_flux_cpu_functions(pybind11::module_&) {}

}  // namespace vora

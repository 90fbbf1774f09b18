#include "module/cpu_module_functions.h"

namespace vora {

void register_backward_cpu_functions(pybind11::module_&) {}

}  // namespace vora

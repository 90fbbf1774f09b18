#include "module/cpu_module_functions.h"

namespace vora {

void register_lidar_cpu_functions(pybind11::module_&) {}

}  // namespace vora

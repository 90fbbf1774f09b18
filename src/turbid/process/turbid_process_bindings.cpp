#include "module/define_module.h"

namespace vora {

void register_turbid_process_bindings(pybind11::module_&) {}

}  // namespace vora

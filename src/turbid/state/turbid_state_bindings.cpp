#include "module/define_module.h"

namespace vora {

void register_turbid_state_bindings(pybind11::module_&) {}

}  // namespace vora

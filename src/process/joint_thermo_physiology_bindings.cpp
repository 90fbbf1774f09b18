#include "module/define_module.h"

namespace vora {

void register_joint_thermo_physiology(pybind11::module_&) {}

}  // namespace vora

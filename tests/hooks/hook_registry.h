#pragma once

// Each hook file adds its registration here at load time; the test module
// runs them all, so adding a hook file touches no other file.

#include <pybind11/pybind11.h>

namespace vora::testing {

using HookRegistration = void (*)(pybind11::module_&);

bool add_hook_registration(HookRegistration registration);
void register_all_hooks(pybind11::module_& m);

}  // namespace vora::testing

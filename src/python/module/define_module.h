#pragma once

#include <pybind11/pybind11.h>

namespace vora {

// Registers the whole Python API on the module, in its fixed order.
void define_module(pybind11::module_& m);

// Long native calls raise what a signal handler raises (KeyboardInterrupt on
// Ctrl-C) within a fraction of a second.
void install_interrupt_check();

// Workflow registrations that run first, in this order.
void register_turbid_domain_api(pybind11::module_& m);
void register_turbid_state_bindings(pybind11::module_& m);
void register_turbid_field_bindings(pybind11::module_& m);
void register_turbid_process_bindings(pybind11::module_& m);
void register_joint_thermo_physiology(pybind11::module_& m);

// The microwave evaluation functions, registered after the module attributes.
void register_microwave_evaluators(pybind11::module_& m);

// Vulkan block: VulkanContext, VulkanSceneManager and the device listing.
void register_vulkan_api(pybind11::module_& m);
// OptiX block: OptiXContext, SceneManager and Simulator, then the module
// functions up to device_info.
void register_optix_classes(pybind11::module_& m);
void register_optix_functions(pybind11::module_& m);

// CPU block: the EmbreeSceneManager class.
void register_embree_scene_class(pybind11::module_& m);

// Last: the Vulkan and OptiX scenes refuse changes while a render of them
// runs, as the CPU scene does.
void guard_gpu_scene_changes(pybind11::module_& m);

}  // namespace vora

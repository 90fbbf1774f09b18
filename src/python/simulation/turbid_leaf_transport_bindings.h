#pragma once

#include <pybind11/pybind11.h>

#include "optix/simulator.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora {

// Registers run_turbid_leaf_rrt_cpu.
void register_turbid_leaf_rrt_cpu_function(pybind11::module_& m);

// Registers VulkanSceneManager.run_turbid_leaf_rrt_gpu.
void register_vulkan_turbid_leaf_rrt_method(pybind11::class_<vulkan::VulkanSceneManager>& cls);

// Registers Simulator.run_turbid_leaf_rrt.
void register_optix_turbid_leaf_rrt_method(pybind11::class_<Simulator>& cls);

}  // namespace vora

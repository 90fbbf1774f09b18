#pragma once

// Energy-balance methods of VulkanSceneManager.

#include <pybind11/pybind11.h>

#include "vulkan/vulkan_scene_manager.h"

namespace vora {

void register_vulkan_energy_balance_methods(pybind11::class_<vulkan::VulkanSceneManager>& cls);

}  // namespace vora

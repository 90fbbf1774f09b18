#pragma once

// Lidar method of VulkanSceneManager.

#include <pybind11/pybind11.h>

#include "vulkan/vulkan_scene_manager.h"

namespace vora {

void register_vulkan_lidar_method(pybind11::class_<vulkan::VulkanSceneManager>& cls);

}  // namespace vora

// Fault points of the Vulkan manager's turbid commits.

#include "turbid/state/turbid_commit_faults.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

void VulkanSceneManager::fail_turbid_commit_if(const char* stage) {
    fail_armed_turbid_commit(turbid_commit_failure_stage, stage, "Vulkan");
}

}  // namespace vora::vulkan

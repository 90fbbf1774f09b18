#pragma once

// The root object of the Vulkan backend: instance, chosen ray-query device,
// one compute queue and a blocking one-shot submission.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "vulkan/shader_object.h"

namespace vora::vulkan {

// Throws "Vulkan: <label> failed (<code>)" for every result but VK_SUCCESS.
void check_vk(VkResult result, const char* label);

struct DeviceInfo {
    std::uint32_t physical_index = 0;
    std::string name;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint32_t device_type = 0;
    std::uint32_t api_version = 0;
    std::uint64_t device_local_memory_bytes = 0;
    bool has_compute_queue = false;
    bool has_acceleration_structure = false;
    bool has_ray_query = false;
    bool has_buffer_device_address = false;
    bool compatible = false;
    std::string unavailable_reason;
};

// The first unmet requirement of the backend, empty when all are met.
std::string unavailable_reason(const DeviceInfo& info);

// Ranking order of devices: compatible first, then by type, memory, ids, name.
bool device_rank_before(const DeviceInfo& a, const DeviceInfo& b);

// Index of the queue family to use: the first compute family without graphics,
// else the first compute family; -1 when there is none.
std::int64_t choose_compute_family(const std::vector<VkQueueFamilyProperties>& families);

class PipelineStore;

class VulkanContext {
public:
    explicit VulkanContext(int device_index);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    static std::vector<DeviceInfo> enumerate_devices();

    std::uint32_t find_memory_type(std::uint32_t type_bits, std::uint32_t properties) const;
    void immediate_submit(const std::function<void(VkCommandBuffer)>& record);

    const std::string& device_name() const { return selected.name; }
    int device_index() const { return device_index_; }
    std::uint32_t physical_device_index() const { return selected.physical_index; }
    std::uint64_t total_vram_mb() const { return selected.device_local_memory_bytes >> 20; }
    std::uint32_t api_version() const { return selected.api_version; }
    std::uint32_t queue_family_index() const { return queue_family_index_; }

    // The layouts and pipelines kept for every manager and call on the context.
    PipelineStore& pipelines() const { return *pipeline_store_; }

    // Makes the next queue submission fail with the given result (test hook).
    void inject_submit_failure(VkResult result) { injected_submit_failure = result; }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

private:
    std::uint32_t queue_family_index_ = 0;
    int device_index_ = 0;
    std::unique_ptr<PipelineStore> pipeline_store_;

public:
    DeviceInfo selected;
    PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
    PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;
    // Compute shader objects, where the device has them (the pipeline store then keeps its programs as such).
    ShaderObjects shader_objects;

private:
    void release();
    void restore_submission_state();
    VkResult injected_submit_failure = VK_SUCCESS;
};

}  // namespace vora::vulkan

#pragma once

// Device buffers: one VkBuffer on its own allocation, host access by mapping,
// and the growth rule of the workspaces that persist between calls.

#include <cstdint>
#include <memory>

#include <vulkan/vulkan.h>

namespace vora::vulkan {

class VulkanContext;

constexpr std::uint32_t host_coherent_memory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr std::uint32_t device_local_host_memory = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | host_coherent_memory;
constexpr std::uint32_t staging_usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

class Buffer {
public:
    Buffer() = default;
    Buffer(VulkanContext& context, std::uint64_t size, std::uint32_t usage, std::uint32_t required,
           std::uint32_t preferred);
    ~Buffer() { release(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;

    void release();
    VkDeviceAddress device_address() const;
    void upload(const void* source, std::uint64_t bytes, std::uint64_t offset);
    void download(void* destination, std::uint64_t bytes, std::uint64_t offset) const;

    VulkanContext* context = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint64_t size = 0;
    std::uint32_t memory_flags = 0;
};

using BufferSlot = std::unique_ptr<Buffer>;

// Size a workspace slot grows to: the current size (256 for at most 256
// bytes into an empty slot, else 512) doubled until it holds `bytes`.
std::uint64_t grown_capacity(std::uint64_t current, std::uint64_t bytes);

// Returns the slot's buffer, replaced by a larger one when it is too small;
// the old buffer is released only once the new one exists.
Buffer& ensure_buffer_capacity(VulkanContext& context, std::uint32_t usage, BufferSlot& slot, std::uint64_t bytes,
                               std::uint32_t preferred = device_local_host_memory);
Buffer& ensure_staging_buffer(BufferSlot& slot, VulkanContext& context, std::uint64_t bytes);
std::unique_ptr<Buffer> make_device_buffer(VulkanContext& context, std::uint64_t bytes, std::uint32_t usage,
                                           std::uint32_t preferred);
std::shared_ptr<Buffer> make_shared_uploaded_buffer(VulkanContext& context, std::uint32_t usage,
                                                    std::uint32_t required, const void* data, std::uint64_t bytes);

// Barrier that makes compute-shader and transfer writes visible to host reads;
// recorded before every download of device-written memory.
void record_host_read_barrier(VkCommandBuffer command_buffer);

// Barrier that orders compute-shader writes before later compute-shader reads and writes.
void record_compute_barrier(VkCommandBuffer command_buffer);

// Barrier that makes compute-shader writes visible to later compute passes and to the host.
void record_compute_and_host_barrier(VkCommandBuffer command_buffer);

}  // namespace vora::vulkan

/*
 * Manages device buffers that each own one dedicated memory allocation, plus helpers that size
 * reusable workspace slots and record global memory barriers. A Buffer picks a memory type that
 * has the required flags, switches to the preferred flags when a matching type exists, and records
 * the flags it got in memory_flags. upload and download consult memory_flags to refuse
 * non-host-visible memory and to decide whether a flush or invalidate is needed. The slot helpers
 * build on the constructor and on grown_capacity. Every Buffer holds a pointer to its
 * VulkanContext, and release() needs that context's device to still exist.
 */
#include "vulkan/vulkan_buffer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

// memory_flags starts as `required` and changes only when a type with `preferred` is found. If no
// type matches `required`, find_memory_type throws, and the outer catch releases the buffer
// already created.
Buffer::Buffer(VulkanContext& owner, std::uint64_t bytes, std::uint32_t usage, std::uint32_t required,
               std::uint32_t preferred)
    : context(&owner), size(bytes), memory_flags(required) {
    // Vulkan rejects a zero-sized buffer, so this throws before any Vulkan object exists.
    if (bytes == 0) {
        context = nullptr;
        throw std::invalid_argument("Vulkan buffer size must be non-zero");
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = bytes;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    try {
        check_vk(vkCreateBuffer(owner.device, &info, nullptr, &buffer), "vkCreateBuffer");
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(owner.device, buffer, &requirements);
        std::uint32_t type = owner.find_memory_type(requirements.memoryTypeBits, required);
        // The preferred lookup runs second and wins when it succeeds; its failure is swallowed so
        // the required type stays. Example: preferring device_local_host_memory on a device
        // without a device-local host-visible type keeps the plain host-coherent type.
        if (preferred != 0) {
            try {
                type = owner.find_memory_type(requirements.memoryTypeBits, preferred);
                memory_flags = preferred;
            } catch (const std::runtime_error&) {
            }
        }
        // The device-address allocate flag is chained only for buffers whose usage asks for it,
        // and device_address() relies on it.
        VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // requirements.size may exceed `bytes`, but `size` keeps the requested byte count, which
        // is what bounds upload and download.
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = type;
        if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) allocate.pNext = &flags;
        check_vk(vkAllocateMemory(owner.device, &allocate, nullptr, &memory), "vkAllocateMemory");
        check_vk(vkBindBufferMemory(owner.device, buffer, memory, 0), "vkBindBufferMemory");
    } catch (...) {
        release();
        throw;
    }
}

// The source is left with a null context, so its own destructor or release() does nothing.
Buffer::Buffer(Buffer&& other) noexcept
    : context(std::exchange(other.context, nullptr)),
      buffer(std::exchange(other.buffer, VK_NULL_HANDLE)),
      memory(std::exchange(other.memory, VK_NULL_HANDLE)),
      size(std::exchange(other.size, 0)),
      memory_flags(std::exchange(other.memory_flags, 0)) {}

// The self-move guard keeps release() from destroying the very handles about to be taken.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        release();
        context = std::exchange(other.context, nullptr);
        buffer = std::exchange(other.buffer, VK_NULL_HANDLE);
        memory = std::exchange(other.memory, VK_NULL_HANDLE);
        size = std::exchange(other.size, 0);
        memory_flags = std::exchange(other.memory_flags, 0);
    }
    return *this;
}

// A null context marks an empty or moved-from buffer. The buffer is destroyed before the memory
// bound to it is freed.
void Buffer::release() {
    if (context == nullptr) return;
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(context->device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(context->device, memory, nullptr);
    context = nullptr;
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    size = 0;
}

// Needs a live buffer created with the shader-device-address usage bit.
VkDeviceAddress Buffer::device_address() const {
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = buffer;
    return vkGetBufferDeviceAddress(context->device, &info);
}

// Only `bytes` at `offset` are mapped. The bound test is written as bytes > size - offset so
// offset + bytes cannot wrap. Example: size 100, offset 90, bytes 20 gives 20 > 10 and throws.
void Buffer::upload(const void* source, std::uint64_t bytes, std::uint64_t offset) {
    if (!(memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    }
    if (source == nullptr || offset > size || bytes > size - offset) {
        throw std::out_of_range("Vulkan: buffer upload is outside allocation");
    }
    if (bytes == 0) return;
    void* mapped = nullptr;
    check_vk(vkMapMemory(context->device, memory, offset, bytes, 0, &mapped), "vkMapMemory(upload)");
    std::memcpy(mapped, source, bytes);
    VkResult flushed = VK_SUCCESS;
    // Non-coherent memory must be flushed for the device to see host writes. The memory is
    // unmapped before the flush result is checked, so it never stays mapped after a throw.
    if (!(memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = memory;
        range.offset = offset;
        range.size = bytes;
        flushed = vkFlushMappedMemoryRanges(context->device, 1, &range);
    }
    vkUnmapMemory(context->device, memory);
    check_vk(flushed, "vkFlushMappedMemoryRanges");
}

// Mirrors upload. For non-coherent memory, the range is invalidated before reading, and the copy
// is skipped when invalidation fails.
void Buffer::download(void* destination, std::uint64_t bytes, std::uint64_t offset) const {
    if (!(memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    }
    if (destination == nullptr || offset > size || bytes > size - offset) {
        throw std::out_of_range("Vulkan: buffer download is outside allocation");
    }
    if (bytes == 0) return;
    void* mapped = nullptr;
    check_vk(vkMapMemory(context->device, memory, offset, bytes, 0, &mapped), "vkMapMemory(download)");
    VkResult invalidated = VK_SUCCESS;
    if (!(memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = memory;
        range.offset = offset;
        range.size = bytes;
        invalidated = vkInvalidateMappedMemoryRanges(context->device, 1, &range);
    }
    if (invalidated == VK_SUCCESS) std::memcpy(destination, mapped, bytes);
    vkUnmapMemory(context->device, memory);
    check_vk(invalidated, "vkInvalidateMappedMemoryRanges");
}

// Example: current 0 and bytes 1000 start at 512 and double to 1024. Current 300 and bytes 1000 go
// 300, 600, 1200.
std::uint64_t grown_capacity(std::uint64_t current, std::uint64_t bytes) {
    std::uint64_t capacity = current > 0 ? current : (bytes <= 256 ? 256 : 512);
    while (capacity < bytes) capacity *= 2;
    return capacity;
}

// A slot that already fits is returned untouched. A replacement does not carry over the old
// contents, and it is always created with host-coherent memory required.
Buffer& ensure_buffer_capacity(VulkanContext& context, std::uint32_t usage, BufferSlot& slot, std::uint64_t bytes,
                               std::uint32_t preferred) {
    if (slot && slot->size >= bytes) return *slot;
    const std::uint64_t capacity = grown_capacity(slot ? slot->size : 0, bytes);
    auto replacement = std::make_unique<Buffer>(context, capacity, usage, host_coherent_memory, preferred);
    slot = std::move(replacement);
    return *slot;
}

// Staging buffers prefer device-local host-visible memory and fall back to plain host-coherent
// memory.
Buffer& ensure_staging_buffer(BufferSlot& slot, VulkanContext& context, std::uint64_t bytes) {
    return ensure_buffer_capacity(context, staging_usage, slot, bytes, device_local_host_memory);
}

// Requires host-coherent memory, so the result can always be uploaded to or downloaded from
// directly.
std::unique_ptr<Buffer> make_device_buffer(VulkanContext& context, std::uint64_t bytes, std::uint32_t usage,
                                           std::uint32_t preferred) {
    return std::make_unique<Buffer>(context, bytes, usage, host_coherent_memory, preferred);
}

std::shared_ptr<Buffer> make_shared_uploaded_buffer(VulkanContext& context, std::uint32_t usage,
                                                    std::uint32_t required, const void* data, std::uint64_t bytes) {
    // Allocates at least 4 bytes; with no data, one zero word is written so the buffer still has
    // defined contents. upload throws unless the chosen memory is host-visible.
    auto buffer = std::make_shared<Buffer>(context, bytes > 4 ? bytes : 4, usage, required, device_local_host_memory);
    const std::uint32_t zero = 0;
    if (bytes > 0) {
        buffer->upload(data, bytes, 0);
    } else {
        buffer->upload(&zero, sizeof(zero), 0);
    }
    return buffer;
}

// A global memory barrier covering all memory, not one buffer range. It waits on compute and
// transfer stages before host access.
void record_host_read_barrier(VkCommandBuffer command_buffer) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Needed between dependent dispatches so a later pass reads what an earlier one wrote.
void record_compute_barrier(VkCommandBuffer command_buffer) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Combines both destination scopes, so a single barrier serves a pass that is read by both the
// next dispatch and the host.
void record_compute_and_host_barrier(VkCommandBuffer command_buffer) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

}  // namespace vora::vulkan

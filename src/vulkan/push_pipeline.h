#pragma once

// Pipelines whose settings travel as push constants: creation, one-dispatch
// submits and the workspace uploads their calls share.

#include <cstdint>
#include <string>
#include <vector>

#include "vulkan/compute_pipeline.h"
#include "vulkan/vulkan_buffer.h"

namespace vora::vulkan {

// Set layout (top-level structure and storage buffers), pipeline layout with
// one push range, and the pipeline of the SPIR-V file; nothing is left on failure.
ComputePipeline create_push_pipeline(VulkanContext& context, std::uint32_t storage_bindings,
                                     std::uint32_t push_bytes, const std::string& path, const std::string& row);

// Records bind, push and the dispatch of the grid, without a barrier.
void record_push_dispatch(VkCommandBuffer cb, const ComputePipeline& row, VkDescriptorSet set, const void* push,
                          std::uint32_t push_bytes, DispatchGrid grid);

// One blocking submit: bind, push, dispatch the grid, then make the writes
// visible to the host (host_reads) or to later compute passes.
void submit_push_dispatch(VulkanContext& context, const ComputePipeline& row, VkDescriptorSet set,
                          const void* push, std::uint32_t push_bytes, DispatchGrid grid, bool host_reads = true);

// The slot grown to the values and filled with them; an empty vector is
// replaced by `count` copies of the placeholder.
template <typename T>
Buffer& upload_workspace_slot(VulkanContext& context, BufferSlot& slot, const std::vector<T>& values,
                              const T& placeholder, std::uint64_t count = 1,
                              std::uint32_t preferred = device_local_host_memory) {
    const std::vector<T> substitute(values.empty() ? count : 0, placeholder);
    const std::vector<T>& data = values.empty() ? substitute : values;
    Buffer& buffer =
        ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, data.size() * sizeof(T), preferred);
    buffer.upload(data.data(), data.size() * sizeof(T), 0);
    return buffer;
}

}  // namespace vora::vulkan

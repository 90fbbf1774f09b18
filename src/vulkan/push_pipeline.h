#pragma once

// Pipelines whose settings travel as push constants: creation, one-dispatch
// submits and the workspace uploads their calls share.

#include <cstdint>
#include <functional>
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
void record_push_dispatch(VulkanContext& context, VkCommandBuffer cb, const ComputePipeline& row, VkDescriptorSet set,
                          const void* push, std::uint32_t push_bytes, DispatchGrid grid);

// One blocking submit: bind, push, dispatch the grid, then make the writes
// visible to the host (host_reads) or to later compute passes.
void submit_push_dispatch(VulkanContext& context, const ComputePipeline& row, VkDescriptorSet set,
                          const void* push, std::uint32_t push_bytes, DispatchGrid grid, bool host_reads = true);

// Runs `groups` workgroups in pieces of at most `piece_groups`, one blocking
// submit each, and asks between pieces whether to stop (check_interrupt), so
// that a long run ends soon after Ctrl-C. record(cb, first_group, grid)
// records a piece: its shader adds first_group to its workgroup's index.
void submit_in_pieces(VulkanContext& context, std::uint64_t groups, std::uint64_t piece_groups,
                      const std::function<void(VkCommandBuffer, std::uint32_t, DispatchGrid)>& record);

// submit_push_dispatch in pieces: the push block's first_group and groups_x
// are set for each piece.
template <typename Push>
void submit_push_pieces(VulkanContext& context, const ComputePipeline& row, VkDescriptorSet set, Push& push,
                        std::uint64_t groups, std::uint64_t piece_groups, bool host_reads = true) {
    submit_in_pieces(context, groups, piece_groups, [&](VkCommandBuffer cb, std::uint32_t first, DispatchGrid grid) {
        push.first_group = first;
        push.groups_x = grid.x;
        record_push_dispatch(context, cb, row, set, &push, sizeof(push), grid);
        if (host_reads) {
            record_host_read_barrier(cb);
        } else {
            record_compute_barrier(cb);
        }
    });
}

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

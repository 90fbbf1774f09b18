/*
 * Creates compute pipelines whose settings travel as push constants, and records or submits their
 * dispatches. record_push_dispatch only records. submit_push_dispatch wraps it in one blocking
 * submit ending in a barrier. submit_in_pieces splits a large workgroup count into several
 * submits.
 */
#include "vulkan/push_pipeline.h"

#include <algorithm>

#include "core/interrupt.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

ComputePipeline create_push_pipeline(VulkanContext& context, std::uint32_t storage_bindings,
                                     std::uint32_t push_bytes, const std::string& path, const std::string& row) {
    return create_pipeline_row(context, {true, storage_bindings, push_bytes}, path, row);
}

void record_push_dispatch(VulkanContext& context, VkCommandBuffer cb, const ComputePipeline& row, VkDescriptorSet set,
                          const void* push, std::uint32_t push_bytes, DispatchGrid grid) {
    bind_compute(context, cb, row.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, row.pipeline_layout, 0, 1, &set, 0, nullptr);
    // Pushes from offset 0; push_bytes must not exceed the range the layout was created with.
    vkCmdPushConstants(cb, row.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    vkCmdDispatch(cb, grid.x, grid.y, 1);
}

void submit_push_dispatch(VulkanContext& context, const ComputePipeline& row, VkDescriptorSet set,
                          const void* push, std::uint32_t push_bytes, DispatchGrid grid, bool host_reads) {
    context.immediate_submit([&](VkCommandBuffer cb) {
        record_push_dispatch(context, cb, row, set, push, push_bytes, grid);
        // A host-read barrier lets the caller download results right after the submit; otherwise
        // only later compute passes see the writes.
        if (host_reads) {
            record_host_read_barrier(cb);
        } else {
            record_compute_barrier(cb);
        }
    });
}

void submit_in_pieces(VulkanContext& context, std::uint64_t groups, std::uint64_t piece_groups,
                      const std::function<void(VkCommandBuffer, std::uint32_t, DispatchGrid)>& record) {
    // Example: 10 groups in pieces of 4 give submits starting at groups 0, 4 and 8, covering 4, 4
    // and 2 groups.
    for (std::uint64_t first = 0; first < groups; first += piece_groups) {
        const DispatchGrid grid = dispatch_grid(std::min(piece_groups, groups - first));
        // first is narrowed to 32 bits as the shader's group offset; the lambda captures it by
        // reference, which holds because the submit blocks before the loop advances.
        context.immediate_submit([&](VkCommandBuffer cb) { record(cb, static_cast<std::uint32_t>(first), grid); });
        // Runs after every piece, including the last, so an interrupt also stops work queued after
        // this call.
        check_interrupt();
    }
}

}  // namespace vora::vulkan

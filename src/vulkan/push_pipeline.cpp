#include "vulkan/push_pipeline.h"

#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

ComputePipeline create_push_pipeline(VulkanContext& context, std::uint32_t storage_bindings,
                                     std::uint32_t push_bytes, const std::string& path, const std::string& row) {
    ComputePipeline pipeline;
    try {
        create_pipeline_layout(context, {true, storage_bindings, push_bytes}, row, pipeline);
        pipeline.pipeline = create_compute_pipeline(context, pipeline.pipeline_layout, path, "main", row);
    } catch (...) {
        destroy_pipeline(context, pipeline);
        throw;
    }
    return pipeline;
}

void submit_push_dispatch(VulkanContext& context, const ComputePipeline& row, VkDescriptorSet set,
                          const void* push, std::uint32_t push_bytes, DispatchGrid grid, bool host_reads) {
    context.immediate_submit([&](VkCommandBuffer cb) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, row.pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, row.pipeline_layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cb, row.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
        vkCmdDispatch(cb, grid.x, grid.y, 1);
        if (host_reads) {
            record_host_read_barrier(cb);
        } else {
            record_compute_barrier(cb);
        }
    });
}

}  // namespace vora::vulkan

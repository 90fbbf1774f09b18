/*
 * Builds and releases the five leaf-process compute pipelines, and supplies the buffer and
 * dispatch helpers that leaf-process calls share. Each scene-manager create_* method passes one
 * shape constant and its shader path to LeafProcessPipelines::create. That function builds the
 * layout and pipeline into a temporary and only then replaces the target row. The destructor
 * releases all five rows through the context held since construction. Buffers are sized in 32-bit
 * words, and submit_element_dispatch records one bind, push, dispatch and host-barrier submit.
 */
#include "vulkan/leaf_process_pipelines.h"

#include <algorithm>
#include <vector>

#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

LeafProcessPipelines::~LeafProcessPipelines() {
    // Every row goes through destroy_pipeline here, including rows whose create was never called.
    for (ComputePipeline* row : {&physiology, &photosynthesis, &sif_process, &sif_assembly, &energy_balance_process}) {
        destroy_pipeline(context_, *row);
    }
}

void LeafProcessPipelines::create(VulkanContext& context, const LeafProcessPipelineShape& shape,
                                  const std::string& path, ComputePipeline& row) {
    // The new pipeline is built into a local, so a throw from either step can be cleaned up
    // without touching `row`.
    ComputePipeline created;
    try {
        create_pipeline_layout(context, {false, shape.bindings, shape.push_constant_bytes}, shape.row, created);
        created.pipeline = create_compute_pipeline(context, created.pipeline_layout, path, "main", shape.row);
    } catch (...) {
        // The partly built layout is released before the exception is rethrown, and the caller's
        // row keeps whatever it held.
        destroy_pipeline(context, created);
        throw;
    }
    // The old row is destroyed only once its replacement exists, so calling create again on a
    // filled row swaps it.
    destroy_pipeline(context, row);
    row = created;
}

std::unique_ptr<Buffer> make_leaf_buffer(VulkanContext& context, std::uint64_t words) {
    // A request of zero words still gets one word, because Vulkan buffers cannot have size 0. For
    // example, words = 0 gives 4 bytes and words = 10 gives 40.
    return make_device_buffer(context, std::max<std::uint64_t>(words, 1) * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                              device_local_host_memory);
}

void clear_leaf_buffer(Buffer& buffer, std::uint64_t words) {
    constexpr std::uint64_t chunk_words = std::uint64_t{1} << 18;
    // One static 1 MiB block of zeros is reused by every call. For example, 600000 words are
    // written as 262144, 262144 and 75712.
    static const std::vector<std::uint32_t> zeros(chunk_words, 0u);
    for (std::uint64_t done = 0; done < words; done += chunk_words) {
        const std::uint64_t count = std::min(chunk_words, words - done);
        buffer.upload(zeros.data(), count * 4, done * 4);
    }
}

void submit_element_dispatch(VulkanContext& context, const ComputePipeline& row, VkDescriptorSet set,
                             const void* push, std::uint32_t push_bytes, std::uint64_t elements) {
    // Elements are rounded up to whole groups of 128, so 300 elements give 3 groups. dispatch_grid
    // spreads those groups over x and y.
    const DispatchGrid grid = dispatch_grid((elements + 127) / 128);
    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        bind_compute(context, command_buffer, row.pipeline);
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, row.pipeline_layout, 0, 1, &set, 0,
                                nullptr);
        vkCmdPushConstants(command_buffer, row.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
        vkCmdDispatch(command_buffer, grid.x, grid.y, 1);
        // The barrier makes the shader's writes visible to the host reads that follow the submit.
        record_host_read_barrier(command_buffer);
    });
}

void VulkanSceneManager::create_physiology_pipeline() {
    LeafProcessPipelines::create(context_, physiology_pipeline_shape, shader_path(physiology_pipeline_shape.file),
                                 leaf_pipelines_.physiology);
}

void VulkanSceneManager::create_photosynthesis_process_pipeline() {
    LeafProcessPipelines::create(context_, photosynthesis_pipeline_shape,
                                 shader_path(photosynthesis_pipeline_shape.file), leaf_pipelines_.photosynthesis);
}

void VulkanSceneManager::create_sif_process_pipeline() {
    LeafProcessPipelines::create(context_, sif_process_pipeline_shape, shader_path(sif_process_pipeline_shape.file),
                                 leaf_pipelines_.sif_process);
}

void VulkanSceneManager::create_sif_source_assembly_pipeline() {
    LeafProcessPipelines::create(context_, sif_assembly_pipeline_shape,
                                 shader_path(sif_assembly_pipeline_shape.file), leaf_pipelines_.sif_assembly);
}

void VulkanSceneManager::create_energy_balance_process_pipeline() {
    LeafProcessPipelines::create(context_, energy_balance_process_pipeline_shape,
                                 shader_path(energy_balance_process_pipeline_shape.file),
                                 leaf_pipelines_.energy_balance_process);
}

}  // namespace vora::vulkan

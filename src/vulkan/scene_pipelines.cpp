// Pipeline rows of a VulkanSceneManager, filled on first use and kept until
// the manager is destroyed; the layouts and pipelines they name are the
// context's (PipelineStore).

#include <stdexcept>
#include <string>

#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

// The new trace row, descriptor pool and set are built in locals first, and the old ones are torn
// down only after all three succeed. A throw therefore leaves the previous trace pipeline, pool
// and set untouched. The catch releases whatever part was already made and rethrows.
void VulkanSceneManager::create_trace_pipeline() {
    ComputePipeline row;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    try {
        create_pipeline_layout(context_, {true, 3, 4}, "", row);
        row.pipeline = create_compute_pipeline(context_, row.pipeline_layout, trace_shader_path_, "main", "");
        // These sizes cover exactly the one set this pool is allowed to hold (maxSets 1): one
        // acceleration structure and three storage buffers.
        const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                              {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
        VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = 2;
        pool_info.pPoolSizes = sizes;
        check_vk(vkCreateDescriptorPool(context_.device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
        VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        allocate.descriptorPool = pool;
        allocate.descriptorSetCount = 1;
        allocate.pSetLayouts = &row.set_layout;
        check_vk(vkAllocateDescriptorSets(context_.device, &allocate, &set), "vkAllocateDescriptorSets");
    } catch (...) {
        // The set needs no separate free, because destroying its pool frees every set allocated
        // from it.
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(context_.device, pool, nullptr);
        destroy_pipeline(context_, row);
        throw;
    }
    // Destroying the old pool also frees the old trace_descriptor_set_, which is overwritten just
    // below.
    if (trace_descriptor_pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(context_.device, trace_descriptor_pool_, nullptr);
    replace_pipeline(context_, trace_pipeline_, row);
    trace_descriptor_pool_ = pool;
    trace_descriptor_set_ = set;
}

// variant selects a capacity from 0 to 5 and emission_mode ranges from 0 to 2. All optical
// variants share one set layout and one pipeline layout, which are made on the first call and
// kept. The pipeline is compiled before its slot is touched, so a failed compile keeps the slot's
// previous pipeline.
void VulkanSceneManager::create_optical_pipeline(std::size_t variant, bool turbid, std::uint32_t emission_mode,
                                                 bool tiled, bool lattices) {
    if (variant > 5 || emission_mode > 2) throw std::out_of_range("Vulkan optical pipeline index is invalid");
    if (optical_set_layout_ == VK_NULL_HANDLE) {
        ComputePipeline layout;
        try {
            // On failure the partial layout is released and the members stay null, so the next
            // call tries again.
            create_pipeline_layout(context_, {true, optical_storage_bindings, 0}, "optical", layout);
        } catch (...) {
            destroy_pipeline(context_, layout);
            throw;
        }
        optical_set_layout_ = layout.set_layout;
        optical_pipeline_layout_ = layout.pipeline_layout;
    }
    static constexpr int capacities[6] = {4, 8, 16, 32, 64, 128};
    // turbid wins over tiled. For example, variant 2 non-turbid untiled gives
    // "backward_optical_untiled_16.spv", and variant 2 turbid gives
    // "backward_optical_turbid_16.spv" whatever tiled is.
    const std::string kind = turbid ? "turbid_" : tiled ? "" : "untiled_";
    const std::string file = "backward_optical_" + kind + std::to_string(capacities[variant]) + ".spv";
    // Constant 0: the emission mode, so a pipeline compiles only its own mode's code; constant 1: whether the
    // scene's media hold voxel lattices, so a scene without compiles none of their walks.
    const std::uint32_t constants[2] = {emission_mode, turbid && lattices ? 1u : 0u};
    // Non-turbid shaders get only constant 0, so lattices has no effect on what they compile.
    const VkSpecializationInfo specialization = leading_constants(constants, turbid ? 2 : 1);
    VkPipeline pipeline =
        create_compute_pipeline(context_, optical_pipeline_layout_, shader_path(file),
                                turbid ? "backwardOpticalTurbid" : "backwardOptical", "optical", &specialization);
    VkPipeline& slot = optical_pipeline_slot(variant, turbid, emission_mode, tiled, lattices);
    destroy_pipeline(context_, slot);
    slot = pipeline;
}

VkPipeline& VulkanSceneManager::optical_pipeline_slot(std::size_t variant, bool turbid, std::uint32_t emission_mode,
                                                      bool tiled, bool lattices) {
    // Turbid pipelines ignore tiled, and the others ignore lattices. Each table is laid out as 6
    // variants × 3 modes, which is 18 entries, and lattices shifts the index by one such block.
    // For example, variant 3, mode 1, lattices gives 18 + 9 + 1 = 28. The largest index is 35 for
    // turbid and 17 otherwise.
    if (turbid) return optical_turbid_pipelines_[(lattices ? 18 : 0) + 3 * variant + emission_mode];
    auto& table = tiled ? optical_plain_pipelines_ : optical_untiled_pipelines_;
    return table[3 * variant + emission_mode];
}

void VulkanSceneManager::destroy_flux_row() {
    // All flux pipelines go before flux_layout_, which they were built with.
    for (VkPipeline& pipeline : flux_pipelines_) destroy_pipeline(context_, pipeline);
    destroy_pipeline(context_, flux_layout_);
}

void VulkanSceneManager::destroy_turbid_leaf_rrt_pipeline() { destroy_pipeline(context_, turbid_leaf_rrt_pipeline_); }

void VulkanSceneManager::destroy_turbid_radiation_assemble_pipeline() {
    destroy_pipeline(context_, turbid_radiation_assemble_pipeline_);
}

void VulkanSceneManager::destroy_turbid_physiology_assemble_pipeline() {
    destroy_pipeline(context_, turbid_physiology_assemble_pipeline_);
}

void VulkanSceneManager::destroy_turbid_energy_balance_assemble_pipeline() {
    destroy_pipeline(context_, turbid_energy_balance_assemble_pipeline_);
}

void VulkanSceneManager::destroy_joint_thermo_physiology_pipeline() { destroy_pipeline(context_, joint_pipeline_); }

void VulkanSceneManager::destroy_lidar_pipeline() { destroy_pipeline(context_, lidar_pipeline_); }

// The pool goes first and its handles are nulled, which also drops the set. The optical pipelines
// are destroyed before the layout they share.
void VulkanSceneManager::destroy_pipelines() {
    VkDevice device = context_.device;
    if (trace_descriptor_pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, trace_descriptor_pool_, nullptr);
    trace_descriptor_pool_ = VK_NULL_HANDLE;
    trace_descriptor_set_ = VK_NULL_HANDLE;
    destroy_pipeline(context_, trace_pipeline_);
    for (auto* table : {&optical_plain_pipelines_, &optical_untiled_pipelines_}) {
        for (VkPipeline& pipeline : *table) destroy_pipeline(context_, pipeline);
    }
    for (VkPipeline& pipeline : optical_turbid_pipelines_) destroy_pipeline(context_, pipeline);
    // The shared optical layout is wrapped in a row with a null pipeline, so destroy_pipeline
    // releases only the two layouts. The members are then nulled so that create_optical_pipeline
    // rebuilds them.
    ComputePipeline optical{optical_set_layout_, optical_pipeline_layout_, VK_NULL_HANDLE};
    destroy_pipeline(context_, optical);
    optical_set_layout_ = VK_NULL_HANDLE;
    optical_pipeline_layout_ = VK_NULL_HANDLE;
    destroy_flux_row();
    for (ComputePipeline* row : {&energy_balance_pipeline_, &leaf_pipelines_.physiology,
                                 &leaf_pipelines_.energy_balance_process, &leaf_pipelines_.photosynthesis,
                                 &leaf_pipelines_.sif_process, &leaf_pipelines_.sif_assembly, &microwave_pipeline_,
                                 &turbid_state_kernel_}) {
        destroy_pipeline(context_, *row);
    }
    destroy_turbid_leaf_rrt_pipeline();
    destroy_turbid_radiation_assemble_pipeline();
    destroy_turbid_physiology_assemble_pipeline();
    destroy_turbid_energy_balance_assemble_pipeline();
    destroy_joint_thermo_physiology_pipeline();
    destroy_lidar_pipeline();
}

}  // namespace vora::vulkan

/*
 * Builds compute pipelines for turbid kernels from a shape that gives a binding count, a
 * push-constant size and an optional digest. `create_turbid_kernel` fills a caller-held pipeline
 * slot. `TurbidKernelSet` owns a one-set descriptor pool bound to the given buffers, and callers
 * `bind` it before each series of `dispatch` calls, each of which records push constants, a
 * dispatch and a barrier. The remaining helpers create state and per-call buffers and record zero
 * fills and transfer-to-compute barriers.
 */
#include "vulkan/turbid_kernels.h"

#include <algorithm>
#include <stdexcept>

#include "vulkan/turbid_verified_spirv.h"

namespace vora::vulkan {
namespace {

// Error messages are built as the shape's prefix, the step name, then " failed".
void check_turbid_call(VkResult result, const TurbidKernelShape& shape, const char* step) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string(shape.error_prefix) + step + " failed");
    }
}

}  // namespace

void create_turbid_kernel(VulkanContext& context, const std::string& path, const TurbidKernelShape& shape,
                          ComputePipeline& slot) {
    // If a later step throws, the guard's destructor releases the shader module and whatever
    // pipeline objects were already created. The module is always destroyed, even on success,
    // because a created pipeline no longer needs it.
    struct Attempt {
        VulkanContext& context;
        ComputePipeline row;
        VkShaderModule module = VK_NULL_HANDLE;
        ~Attempt() {
            if (module != VK_NULL_HANDLE) vkDestroyShaderModule(context.device, module, nullptr);
            destroy_pipeline(context, row);
        }
    } attempt{context, {}};
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // Every binding is a single storage buffer visible to compute, numbered 0 to `shape.bindings`
    // - 1.
    for (std::uint32_t i = 0; i < shape.bindings; ++i) {
        bindings.push_back({i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = shape.bindings;
    set_info.pBindings = bindings.data();
    check_turbid_call(vkCreateDescriptorSetLayout(context.device, &set_info, nullptr, &attempt.row.set_layout), shape,
                      "descriptor layout");
    // One compute-stage range covers bytes 0 to `push_bytes`, which matches the size that
    // `dispatch` pushes.
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, shape.push_bytes};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &attempt.row.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    check_turbid_call(vkCreatePipelineLayout(context.device, &layout_info, nullptr, &attempt.row.pipeline_layout),
                      shape, "pipeline layout");
    // With a digest the SPIR-V is read through the verified reader; without one it is read
    // plainly.
    const std::vector<std::uint32_t> code = shape.digest != nullptr
                                                ? backend::read_verified_turbid_spirv(path, shape.artifact, shape.digest)
                                                : read_spirv(path);
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = code.size() * sizeof(std::uint32_t);
    module_info.pCode = code.data();
    check_turbid_call(vkCreateShaderModule(context.device, &module_info, nullptr, &attempt.module), shape,
                      "shader module");
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = attempt.module;
    info.stage.pName = "main";
    info.layout = attempt.row.pipeline_layout;
    // -1 with no base handle means the pipeline is not derived from another.
    info.basePipelineIndex = -1;
    check_turbid_call(
        vkCreateComputePipelines(context.device, VK_NULL_HANDLE, 1, &info, nullptr, &attempt.row.pipeline), shape,
        "compute pipeline");
    // The handles are copied to the caller's slot, then `attempt.row` is cleared so the guard no
    // longer holds them.
    slot = attempt.row;
    attempt.row = ComputePipeline{};
}

TurbidKernelSet::TurbidKernelSet(VulkanContext& context, const ComputePipeline& kernel,
                                 const TurbidKernelShape& shape, const std::vector<VkBuffer>& buffers)
    : context_(context), kernel_(kernel), push_bytes_(shape.push_bytes) {
    // The pool is sized for exactly one set with `shape.bindings` storage-buffer descriptors.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, shape.bindings};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    check_turbid_call(vkCreateDescriptorPool(context.device, &pool_info, nullptr, &pool_), shape, "descriptor pool");
    VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_info.descriptorPool = pool_;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &kernel.set_layout;
    const VkResult allocated = vkAllocateDescriptorSets(context.device, &set_info, &set_);
    // The pool is destroyed here because the destructor does not run when a constructor throws.
    if (allocated != VK_SUCCESS) {
        vkDestroyDescriptorPool(context.device, pool_, nullptr);
        check_turbid_call(allocated, shape, "descriptor set");
    }
    // Buffer i is written to binding i, so the caller's list order must match the shader's
    // bindings.
    write_descriptor_set(context, set_, nullptr, buffers);
}

TurbidKernelSet::~TurbidKernelSet() {
    // Destroying the pool also frees the set allocated from it.
    vkDestroyDescriptorPool(context_.device, pool_, nullptr);
}

void TurbidKernelSet::bind(VkCommandBuffer cb) const {
    // Binding has to come before any dispatch on the same command buffer.
    bind_compute(context_, cb, kernel_.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, kernel_.pipeline_layout, 0, 1, &set_, 0, nullptr);
}

// Pushes `push_bytes_` bytes from `push`, so the caller's block must be at least the shape's push
// size. A zero group count is raised to one, and the count is folded into an x-by-y grid.
void TurbidKernelSet::dispatch(VkCommandBuffer cb, const void* push, std::uint64_t groups) const {
    vkCmdPushConstants(cb, kernel_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes_, push);
    const DispatchGrid grid = dispatch_grid(groups == 0 ? 1 : groups);
    vkCmdDispatch(cb, grid.x, grid.y, 1);
    // The barrier after each dispatch makes the next dispatch, or a host read after submission,
    // see this one's writes.
    record_compute_and_host_barrier(cb);
}

std::shared_ptr<Buffer> make_turbid_state_buffer(VulkanContext& context, std::uint64_t bytes, std::uint32_t usage) {
    // Requests below 4 bytes, including zero, are raised to 4.
    return std::make_shared<Buffer>(context, std::max<std::uint64_t>(bytes, 4), usage, host_coherent_memory,
                                    device_local_host_memory);
}

void record_turbid_zero_fill(VkCommandBuffer cb, const Buffer& buffer) {
    // Zeroes the whole buffer. The barrier that follows makes compute reads and writes wait for
    // the fill.
    vkCmdFillBuffer(cb, buffer.buffer, 0, VK_WHOLE_SIZE, 0);
    record_transfer_to_compute_barrier(cb);
}

void record_transfer_to_compute_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier written{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    written.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    written.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &written, 0,
                         nullptr, 0, nullptr);
}

Buffer make_turbid_call_buffer(VulkanContext& context, std::uint64_t bytes, const void* data) {
    // A host-coherent staging buffer. The upload happens only when data is given, so the no-data
    // case leaves contents unset.
    Buffer buffer(context, bytes, staging_usage, host_coherent_memory, host_coherent_memory);
    if (data != nullptr) buffer.upload(data, bytes, 0);
    return buffer;
}

}  // namespace vora::vulkan

/*
 * Draws turbid leaf sample candidates on the Vulkan device for the shared debug executor.
 * debug_turbid_samples_vulkan builds a per-run compute pipeline from a SPIR-V file that is read
 * and checked on the host. It then hands the executor a launcher that runs each candidate batch.
 * For a batch, the launcher creates host-coherent buffers for the boundary and the four
 * per-candidate outputs, and binds all five in one descriptor set with a 64-byte push block. It
 * records one dispatch plus a host-read barrier in an immediate submit, then copies the results
 * back into the candidates. Pipeline and descriptor-pool handles sit in small owner structs, so
 * they are destroyed on normal return and when an exception is thrown.
 */
#include "vulkan/turbid_leaf_sampling.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/native_execution_identity.h"
#include "turbid/domain/turbid_sampling_execution.h"
#include "vulkan/vulkan_buffer.h"
#include "vulkan/vulkan_context.h"

namespace vora::backend {
namespace {

using vulkan::Buffer;
using vulkan::VulkanContext;

// Binding order the shader sees: boundary, positions, normals, indices, statuses; the descriptor
// write in the launcher lists the buffers in this order.
constexpr std::uint32_t sampling_bindings = 5;
// Threads per workgroup; the group count is the ceiling of batch / 128.
constexpr std::uint32_t sampling_workgroup = 128;
// First word of every valid SPIR-V module; a file written with the other byte order also fails
// this check.
constexpr std::uint32_t spirv_magic = 0x07230203u;

// Turns any non-success VkResult into a runtime_error that carries the call name and the numeric
// result code.
void check_sampling(VkResult result, const char* call) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string("Vulkan Turbid sampling: ") + call + " failed (" +
                                 std::to_string(static_cast<int>(result)) + ")");
    }
}

// Opens the file at its end (ios::ate) so tellg gives the byte size, then rewinds and reads the
// whole file as 32-bit words.
std::vector<std::uint32_t> read_sampling_shader(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw std::runtime_error("Vulkan Turbid sampling shader is missing: " + path + ". No fallback was performed.");
    }
    const std::string invalid = "Vulkan Turbid sampling shader is invalid: " + path + ". No fallback was performed.";
    const std::streamoff size = file.tellg();
    // A SPIR-V header is five 32-bit words, so anything under 20 bytes, or a size that is not a
    // whole number of words (for example 22 bytes), is rejected before reading.
    if (size < 20 || size % 4 != 0) {
        throw std::runtime_error(invalid);
    }
    std::vector<std::uint32_t> words(static_cast<std::size_t>(size / 4));
    file.seekg(0);
    // A short read and a wrong magic word both produce the same "invalid" error.
    if (!file.read(reinterpret_cast<char*>(words.data()), size) || words[0] != spirv_magic) {
        throw std::runtime_error(invalid);
    }
    return words;
}

// Layouts and pipeline of one run, destroyed when the run ends or fails.
struct SamplingPipeline {
    VulkanContext& context;
    vulkan::ComputePipeline row;

    // Runs both when the run ends and when create throws partway, so the layouts already made are
    // destroyed along with the rest.
    ~SamplingPipeline() { vulkan::destroy_pipeline(context, row); }

    // Creates the set layout, then the pipeline layout, and only then reads the shader, so a
    // missing or invalid file throws after the layouts exist; the destructor releases them.
    void create(const std::string& shader_path) {
        std::array<VkDescriptorSetLayoutBinding, sampling_bindings> bindings{};
        for (std::uint32_t i = 0; i < sampling_bindings; ++i) {
            bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        }
        VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set_info.bindingCount = sampling_bindings;
        set_info.pBindings = bindings.data();
        check_sampling(vkCreateDescriptorSetLayout(context.device, &set_info, nullptr, &row.set_layout),
                       "vkCreateDescriptorSetLayout");
        // 64 bytes equals the sixteen 32-bit words the launcher pushes.
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 64};
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &row.set_layout;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push;
        check_sampling(vkCreatePipelineLayout(context.device, &layout_info, nullptr, &row.pipeline_layout),
                       "vkCreatePipelineLayout");
        const std::vector<std::uint32_t> code = read_sampling_shader(shader_path);
        VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        module_info.codeSize = code.size() * sizeof(std::uint32_t);
        module_info.pCode = code.data();
        VkShaderModule module = VK_NULL_HANDLE;
        check_sampling(vkCreateShaderModule(context.device, &module_info, nullptr, &module), "vkCreateShaderModule");
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = row.pipeline_layout;
        // -1 means this pipeline does not derive from another pipeline.
        info.basePipelineIndex = -1;
        const VkResult result = vkCreateComputePipelines(context.device, VK_NULL_HANDLE, 1, &info, nullptr, &row.pipeline);
        // The module is destroyed before the result is checked, so it does not leak when pipeline
        // creation fails.
        vkDestroyShaderModule(context.device, module, nullptr);
        check_sampling(result, "vkCreateComputePipelines");
    }
};

// Owns the descriptor pool of one batch; destroying the pool also frees the set allocated from it.
struct BatchPool {
    VulkanContext& context;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ~BatchPool() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(context.device, pool, nullptr);
    }
};

// Every buffer here is host-coherent, so uploads and downloads need no explicit flush.
Buffer host_buffer(VulkanContext& context, std::uint64_t bytes) {
    // A zero-sized buffer is invalid; an empty boundary still binds one word.
    return Buffer(context, std::max<std::uint64_t>(bytes, 16), vulkan::staging_usage, vulkan::host_coherent_memory,
                  vulkan::host_coherent_memory);
}

}  // namespace

// The batch size is candidates.size(); the shader receives first_index in the push block, and each
// result is written back to the candidate at the same position k.
void VulkanCandidateLauncher::operator()(const PreparedTurbidSamplingOwner& owner, unsigned first_index,
                                         std::vector<TurbidSamplingCandidate>& candidates) const {
    const std::uint64_t batch = candidates.size();
    // The boundary buffer holds one float4 per boundary vertex.
    const std::uint64_t boundary_bytes = owner.boundary_vertices.size() * sizeof(TurbidSamplingFloat4);
    Buffer boundary = host_buffer(context_, boundary_bytes);
    // 16 bytes per candidate for a float4 position or normal; indices and statuses take one 32-bit
    // word each.
    Buffer positions = host_buffer(context_, batch * 16);
    Buffer normals = host_buffer(context_, batch * 16);
    Buffer indices = host_buffer(context_, batch * 4);
    Buffer statuses = host_buffer(context_, batch * 4);
    // An empty boundary is not uploaded; its minimum-size buffer is still bound.
    if (boundary_bytes > 0) {
        boundary.upload(owner.boundary_vertices.data(), boundary_bytes, 0);
    }
    BatchPool pool{context_};
    // Sized for exactly one set holding five storage-buffer descriptors.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, sampling_bindings};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    check_sampling(vkCreateDescriptorPool(context_.device, &pool_info, nullptr, &pool.pool), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_info.descriptorPool = pool.pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &pipeline_.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_sampling(vkAllocateDescriptorSets(context_.device, &set_info, &set), "vkAllocateDescriptorSets");
    vulkan::write_descriptor_set(context_, set, nullptr,
                                 {boundary.buffer, positions.buffer, normals.buffer, indices.buffer, statuses.buffer});

    const TurbidComponent& c = owner.component;
    std::array<std::uint32_t, 16> push{};
    // Word 0 is the vertex count divided by three. Words 6, 7, 11 and 15 stay zero from the
    // value-initialised array.
    push[0] = static_cast<std::uint32_t>(owner.boundary_vertices.size() / 3);
    push[1] = owner.stream_key;
    push[2] = c.leaf_angle_distribution;
    // The int32 cast keeps the two's-complement bit pattern, so a negative orientation reaches the
    // shader unchanged.
    push[3] = static_cast<std::uint32_t>(static_cast<std::int32_t>(c.closed_orientation));
    push[4] = first_index;
    push[5] = static_cast<std::uint32_t>(batch);
    for (int a = 0; a < 3; ++a) {
        // The float bounds are copied bit for bit into words 8–10 and 12–14, because the push
        // array holds integers.
        std::memcpy(&push[8 + a], &c.bounds_min[a], 4);
        std::memcpy(&push[12 + a], &c.bounds_max[a], 4);
    }
    // Batches past 65,535 groups take a second grid dimension.
    const vulkan::DispatchGrid grid = vulkan::dispatch_grid((batch + sampling_workgroup - 1) / sampling_workgroup);
    context_.immediate_submit([&](VkCommandBuffer cb) {
        vulkan::bind_compute(context_, cb, pipeline_.pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_.pipeline_layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cb, pipeline_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 64, push.data());
        vkCmdDispatch(cb, grid.x, grid.y, 1);
        // Makes the shader writes visible to the host reads that follow the submit.
        vulkan::record_host_read_barrier(cb);
    });
    // The readback keeps the float4 stride; only x, y and z are copied out, and w is dropped.
    std::vector<float> position_words(batch * 4), normal_words(batch * 4);
    std::vector<std::uint32_t> index_words(batch), status_words(batch);
    positions.download(position_words.data(), batch * 16, 0);
    normals.download(normal_words.data(), batch * 16, 0);
    indices.download(index_words.data(), batch * 4, 0);
    statuses.download(status_words.data(), batch * 4, 0);
    for (std::uint64_t k = 0; k < batch; ++k) {
        TurbidSamplingCandidate& out = candidates[k];
        std::copy_n(&position_words[4 * k], 3, out.position);
        std::copy_n(&normal_words[4 * k], 3, out.normal);
        out.index = index_words[k];
        out.status = status_words[k];
    }
}

// Each call builds its own pipeline. The launcher holds a reference to pipeline.row, which stays
// valid because both locals outlive the executor call.
TurbidSamplingDebugResult debug_turbid_samples_vulkan(VulkanContext& context, const std::string& shader_path,
                                                      const TurbidSamplingDebugRequest& request) {
    SamplingPipeline pipeline{context, {}};
    pipeline.create(shader_path);
    const VulkanCandidateLauncher launcher(context, pipeline.row);
    const TurbidSamplingDebugResult::PrivateExecutionIdentity identity{
        static_cast<std::uint8_t>(NativeBackend::vulkan), "vulkan.slang.turbid_sampling", true};
    return execute_turbid_sampling_debug(
        request, identity,
        [&launcher](const PreparedTurbidSamplingOwner& owner, const TurbidBoundaryIndex&, std::uint32_t first,
                    std::vector<TurbidSamplingCandidate>& candidates) { launcher(owner, first, candidates); });
}

}  // namespace vora::backend

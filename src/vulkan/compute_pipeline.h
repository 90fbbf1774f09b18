#pragma once

// SPIR-V files and the common frame of every compute pipeline: one set
// layout, one pipeline layout, one shader module, one pipeline.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <vulkan/vulkan.h>

#include "vulkan/shader_object.h"

namespace vora::vulkan {

class VulkanContext;

// The whole file as 32-bit words.
std::vector<std::uint32_t> read_spirv(const std::string& path);

struct ComputePipeline {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

struct PipelineLayoutShape {
    bool acceleration_structure = false;  // binding 0 is the top-level structure
    std::uint32_t storage_buffers = 0;    // storage bindings numbered after it
    std::uint32_t push_constant_bytes = 0;
};

// Label of a Vulkan call for one pipeline row: "vkCall(row)", or "vkCall"
// for an empty row label.
std::string pipeline_label(const char* call, const std::string& row);

// Layouts and pipelines a context keeps for every manager and call on it, made
// on first demand and destroyed with the context: lavapipe compiles a pipeline
// at its creation, once per context instead of once per scene. A pipeline is
// kept by its layout, entry point, specialization and SPIR-V words.
// Where the device has shader objects, each program the store makes is a
// compute shader object held in a VkPipeline handle (bind it with
// bind_compute), and its binary is stored on disk (shader_binary_folder):
// a later process creates it from there, which spares the driver translating
// and optimising the SPIR-V again (lavapipe: 2-4 processor s for the largest
// kernels, against 0.1 s) before it finds the machine code in its own cache.
class PipelineStore {
public:
    PipelineStore() = default;
    PipelineStore(const PipelineStore&) = delete;
    PipelineStore& operator=(const PipelineStore&) = delete;

    // The set layout and pipeline layout of a shape; the pipeline is left null.
    ComputePipeline layout(VulkanContext& context, const PipelineLayoutShape& shape, const std::string& row);
    VkPipeline pipeline(VulkanContext& context, VkPipelineLayout layout, const std::vector<std::uint32_t>& words,
                        const char* entry_point, const std::string& row, const VkSpecializationInfo* specialization);
    // Whether the handle is one of the store's (the context destroys it).
    bool holds(std::uint64_t handle) const;
    // Whether the handle is a shader object the store made.
    bool holds_shader(std::uint64_t handle) const;
    // Destroys everything kept; the device is idle.
    void release(VkDevice device);

private:
    // The shader object of the program, from its stored binary or else from the SPIR-V (storing its binary);
    // null where the layout is not one of the store's.
    VkPipeline shader_program(VulkanContext& context, VkPipelineLayout layout, const std::vector<std::uint32_t>& words,
                              const char* entry_point, const std::string& row,
                              const VkSpecializationInfo* specialization, const std::vector<std::uint8_t>& constants);

    mutable std::mutex mutex_;
    PFN_vkDestroyShaderEXT destroy_shader_ = nullptr;
    std::set<std::uint64_t> shaders_;
    std::map<std::tuple<bool, std::uint32_t, std::uint32_t>, ComputePipeline> layouts_;
    std::map<std::vector<std::uint32_t>, std::size_t> modules_;
    std::map<std::tuple<VkPipelineLayout, std::size_t, std::string, std::vector<std::uint8_t>>, VkPipeline>
        pipelines_;
    std::set<std::uint64_t> handles_;
};

// Binds a compute program: a pipeline, or a shader object of the context's
// pipeline store.
void bind_compute(VulkanContext& context, VkCommandBuffer command_buffer, VkPipeline program);

// The folder of stored shader binaries: beside Mesa's shader cache where
// MESA_SHADER_CACHE_DIR names one, else vora_gpu_shaders in the user's cache
// folder ($XDG_CACHE_HOME, or ~/.cache); empty where MESA_SHADER_CACHE_DISABLE
// turns the cache off or no folder is known.
std::string shader_binary_folder();

// Fills the row with the context's set layout and pipeline layout of the shape.
void create_pipeline_layout(VulkanContext& context, const PipelineLayoutShape& shape, const std::string& row,
                            ComputePipeline& out);

// Specialization constants 0 .. count - 1 (count at most 2), 32 bits each, read from values.
inline VkSpecializationInfo leading_constants(const void* values, std::uint32_t count) {
    static constexpr VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
    return {count, entries, 4 * std::size_t{count}, values};
}

// The context's pipeline of a SPIR-V file on one of its layouts.
VkPipeline create_compute_pipeline(VulkanContext& context, VkPipelineLayout layout, const std::string& path,
                                   const char* entry_point, const std::string& row,
                                   const VkSpecializationInfo* specialization = nullptr);

// Set layout, pipeline layout and the pipeline of entry "main" from a SPIR-V
// file; on failure nothing of the row is left.
ComputePipeline create_pipeline_row(VulkanContext& context, const PipelineLayoutShape& shape, const std::string& path,
                                    const std::string& row);

// Destroys pipeline, pipeline layout and set layout, skipping null handles
// and those the context keeps, and leaves every handle null.
void destroy_pipeline(VulkanContext& context, ComputePipeline& row);
// The same for one pipeline.
void destroy_pipeline(VulkanContext& context, VkPipeline& pipeline);

// Puts a newly created row into the slot and destroys the row it held.
void replace_pipeline(VulkanContext& context, ComputePipeline& slot, const ComputePipeline& created);

// Descriptor pool of one call, destroyed when the call ends, also on error.
class CallDescriptorPool {
public:
    CallDescriptorPool(VulkanContext& context, const PipelineLayoutShape& shape, const std::string& row);
    ~CallDescriptorPool();
    CallDescriptorPool(const CallDescriptorPool&) = delete;
    CallDescriptorPool& operator=(const CallDescriptorPool&) = delete;
    VkDescriptorSet allocate(VkDescriptorSetLayout layout, const std::string& row);

private:
    VulkanContext& context_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
};

// Writes a top-level structure at binding 0 (when given) and whole storage
// buffers at the following bindings in one update.
void write_descriptor_set(VulkanContext& context, VkDescriptorSet set, const VkAccelerationStructureKHR* tlas,
                          const std::vector<VkBuffer>& storage_buffers);
// Each buffer whole, as a storage binding's range.
std::vector<VkDescriptorBufferInfo> whole_buffer_ranges(const std::vector<VkBuffer>& buffers);
// The same with each storage binding's buffer, offset and range given.
void write_descriptor_ranges(VulkanContext& context, VkDescriptorSet set, const VkAccelerationStructureKHR* tlas,
                             const std::vector<VkDescriptorBufferInfo>& storage_ranges);

// Workgroup grid of a dispatch over `groups` groups: x at most 65,535, y the rows.
struct DispatchGrid {
    std::uint32_t x = 1;
    std::uint32_t y = 1;
};
DispatchGrid dispatch_grid(std::uint64_t groups);

}  // namespace vora::vulkan

#pragma once

// Pipeline rows of the leaf-process shaders, owned by a scene manager: created
// on first use, destroyed with the manager.

#include <cstdint>
#include <memory>
#include <string>

#include "vulkan/compute_pipeline.h"
#include "vulkan/vulkan_buffer.h"

namespace vora::vulkan {

class VulkanContext;

struct LeafProcessPipelineShape {
    const char* file;
    const char* row;  // label inside the Vulkan call names
    std::uint32_t bindings;
    std::uint32_t push_constant_bytes;
};

inline constexpr LeafProcessPipelineShape physiology_pipeline_shape{"physiology.spv", "physiology", 29, 24};
inline constexpr LeafProcessPipelineShape photosynthesis_pipeline_shape{"photosynthesis_process.spv",
                                                                        "photosynthesis process", 30, 24};
inline constexpr LeafProcessPipelineShape sif_process_pipeline_shape{"sif_process.spv", "SIF process", 9, 16};
inline constexpr LeafProcessPipelineShape energy_balance_process_pipeline_shape{
    "energy_balance_process.spv", "energy balance process", 15, 20};
inline constexpr LeafProcessPipelineShape sif_assembly_pipeline_shape{"sif_source_assembly.spv", "SIF assembly", 18,
                                                                      28};

class LeafProcessPipelines {
public:
    explicit LeafProcessPipelines(VulkanContext& context) : context_(context) {}
    ~LeafProcessPipelines();
    LeafProcessPipelines(const LeafProcessPipelines&) = delete;
    LeafProcessPipelines& operator=(const LeafProcessPipelines&) = delete;

    // Creates the row from the SPIR-V file at `path`; on failure nothing of it
    // is kept and the row stays empty.
    static void create(VulkanContext& context, const LeafProcessPipelineShape& shape, const std::string& path,
                       ComputePipeline& row);

    ComputePipeline physiology;
    ComputePipeline photosynthesis;
    ComputePipeline sif_process;
    ComputePipeline sif_assembly;
    ComputePipeline energy_balance_process;

private:
    VulkanContext& context_;
};

// Storage buffer of `words` 32-bit values for one leaf-process call (at least one word).
std::unique_ptr<Buffer> make_leaf_buffer(VulkanContext& context, std::uint64_t words);

// Writes `words` zero words from the start of the buffer.
void clear_leaf_buffer(Buffer& buffer, std::uint64_t words);

// One submit: bind the row and its set, push the block, dispatch one
// invocation per element in groups of 128 on the 2-D grid, host-read barrier.
void submit_element_dispatch(VulkanContext& context, const ComputePipeline& row, VkDescriptorSet set,
                             const void* push, std::uint32_t push_bytes, std::uint64_t elements);

}  // namespace vora::vulkan

#pragma once

// Per-owner moments of a resident turbid state, reduced on the device by the
// pinned "turbid_state.spv" kernel.

#include <string>
#include <vector>

#include "turbid/state/turbid_state_reduction.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/vulkan_buffer.h"

namespace vora::backend {

// One record per owner (identifiers zero) with one moment per field. The
// kernel is created into `kernel` on first use and kept there.
std::vector<TurbidComponentAggregate> aggregate_turbid_state_vulkan(
    vulkan::VulkanContext& context, const std::string& shader_path, const vulkan::Buffer& values,
    const vulkan::Buffer& flags, const vulkan::Buffer& owner_offsets, std::uint32_t sample_count,
    std::uint32_t owner_count, const std::vector<TurbidStateField>& fields, vulkan::ComputePipeline& kernel);

}  // namespace vora::backend

#pragma once

// Leaf-area samples of a turbid domain drawn on the Vulkan device: a caller-
// named sampling shader fills candidate batches, the shared executor checks
// and keeps them.

#include <string>
#include <vector>

#include "turbid/domain/turbid_leaf_samples.h"
#include "turbid/domain/turbid_sampling_preparation.h"
#include "vulkan/compute_pipeline.h"

namespace vora::vulkan {
class VulkanContext;
}

namespace vora::backend {

// Runs one candidate batch of an owner on the device: candidates[k] receives
// index first + k. Buffers and the descriptor pool live for the batch.
class VulkanCandidateLauncher {
public:
    VulkanCandidateLauncher(vulkan::VulkanContext& context, const vulkan::ComputePipeline& pipeline)
        : context_(context), pipeline_(pipeline) {}
    void operator()(const PreparedTurbidSamplingOwner& owner, unsigned first_index,
                    std::vector<TurbidSamplingCandidate>& candidates) const;

private:
    vulkan::VulkanContext& context_;
    const vulkan::ComputePipeline& pipeline_;
};

TurbidSamplingDebugResult debug_turbid_samples_vulkan(vulkan::VulkanContext& context, const std::string& shader_path,
                                                      const TurbidSamplingDebugRequest& request);

}  // namespace vora::backend

#pragma once

// Device side of the element energy-balance process: fifteen storage buffers
// of "energy_balance_process.spv" and their descriptor set for one call. The
// element coefficients are uploaded once; each pass moves the temperatures,
// the absorbed longwave and, when it changed, the absorbed shortwave.

#include <array>
#include <memory>
#include <vector>

#include "process/energy_balance_elements.h"
#include "process/energy_balance_process_request.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/vulkan_buffer.h"

namespace vora::vulkan {

class VulkanContext;

class EnergyBalanceProcessPasses {
public:
    // `pipeline` is borrowed from the scene manager; the view outlives this object.
    EnergyBalanceProcessPasses(VulkanContext& context, const ComputePipeline& pipeline,
                               const backend::EnergyBalanceProcessRequestView& view);

    // One pass over every element: Newton solves (solve true) or the fluxes at
    // the given temperatures. A solve pass reads back the temperatures and the
    // converged flags only; an evaluation pass every output.
    physiology::EnergyBalanceElementResult run(const std::vector<float>& temperatures,
                                               const std::vector<float>& absorbed_shortwave,
                                               const std::vector<float>& absorbed_longwave, bool solve);

private:
    VulkanContext& context_;
    ComputePipeline pipeline_;
    const backend::EnergyBalanceProcessRequestView& view_;
    std::uint64_t n_ = 0;
    std::array<std::unique_ptr<Buffer>, 15> buffers_;
    std::unique_ptr<CallDescriptorPool> pool_;  // released before the buffers
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    std::vector<float> uploaded_shortwave_;
};

}  // namespace vora::vulkan

#pragma once

// Device buffers of the physiology solve for one element count: 29 storage
// buffers, one per binding of "physiology.spv", with their descriptor set.
// Parameters and microclimate are uploaded by the first execute and again
// whenever a later request carries other values; apar, temperature and the
// absorbed radiation move on every execute.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "process/physiology_request.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/vulkan_buffer.h"

namespace vora::vulkan {

class VulkanContext;

class PhysiologyVulkanWorkspace {
public:
    static constexpr std::size_t binding_count = 29;

    // `pipeline` is borrowed from the scene manager that owns it.
    PhysiologyVulkanWorkspace(VulkanContext& context, const ComputePipeline& pipeline, std::uint64_t elements,
                              std::uint64_t apar_values);
    ~PhysiologyVulkanWorkspace();
    PhysiologyVulkanWorkspace(const PhysiologyVulkanWorkspace&) = delete;
    PhysiologyVulkanWorkspace& operator=(const PhysiologyVulkanWorkspace&) = delete;

    backend::PhysiologyResult execute(const backend::PhysiologyRequestView& view);

    // Executes that uploaded the parameters (test hook of the upload rule).
    std::uint64_t static_uploads() const { return static_uploads_; }

private:
    void upload_static_inputs(const backend::PhysiologyRequestView& view);

    VulkanContext& context_;
    ComputePipeline pipeline_;
    std::uint64_t elements_ = 0;
    std::uint64_t apar_values_ = 0;
    std::array<std::unique_ptr<Buffer>, binding_count> buffers_;
    std::unique_ptr<CallDescriptorPool> pool_;  // released before the buffers
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    bool static_inputs_uploaded_ = false;
    bool energy_balance_mode_ = false;
    std::vector<float> uploaded_static_;  // host copy of bindings 2-9 and 17-24 as last uploaded
    std::uint64_t static_uploads_ = 0;
};

}  // namespace vora::vulkan

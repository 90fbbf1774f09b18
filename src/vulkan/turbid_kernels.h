#pragma once

// Compute pipelines of the turbid kernel files: storage-buffer bindings
// 0..n-1 and one push range, built from a file whose digest, when pinned,
// matches the one built into the module. Vulkan failures throw
// std::runtime_error "<prefix><label> failed".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vulkan/compute_pipeline.h"
#include "vulkan/vulkan_buffer.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

struct TurbidKernelShape {
    const char* artifact;       // file name without ".spv"
    const char* digest;         // expected SHA-256; null for a file read unpinned
    std::uint32_t bindings;     // storage buffers
    std::uint32_t push_bytes;
    const char* error_prefix;   // "Vulkan Turbid state: ", "Vulkan Turbid field: "
};

// Builds the kernel into `slot`; on failure nothing is left and slot stays empty.
void create_turbid_kernel(VulkanContext& context, const std::string& path, const TurbidKernelShape& shape,
                          ComputePipeline& slot);

// Descriptor pool and set of one call over a kernel, released on every exit.
class TurbidKernelSet {
public:
    TurbidKernelSet(VulkanContext& context, const ComputePipeline& kernel, const TurbidKernelShape& shape,
                    const std::vector<VkBuffer>& buffers);
    ~TurbidKernelSet();
    TurbidKernelSet(const TurbidKernelSet&) = delete;
    TurbidKernelSet& operator=(const TurbidKernelSet&) = delete;

    // Binds pipeline and set.
    void bind(VkCommandBuffer cb) const;
    // Pushes the words and dispatches the groups (two-dimensional past 65,535),
    // then makes the writes visible to later passes and to the host.
    void dispatch(VkCommandBuffer cb, const void* push, std::uint64_t groups) const;

private:
    VulkanContext& context_;
    const ComputePipeline& kernel_;
    std::uint32_t push_bytes_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

// A kernel that lives for one call only.
struct TurbidCallKernel {
    VulkanContext& context;
    ComputePipeline row;
    TurbidCallKernel(VulkanContext& c, const std::string& path, const TurbidKernelShape& shape) : context(c) {
        create_turbid_kernel(context, path, shape, row);
    }
    ~TurbidCallKernel() { destroy_pipeline(context, row); }
    TurbidCallKernel(const TurbidCallKernel&) = delete;
    TurbidCallKernel& operator=(const TurbidCallKernel&) = delete;
};

// A new state buffer of a staged turbid process (at least 4 bytes),
// preferring device-local host-visible memory.
std::shared_ptr<Buffer> make_turbid_state_buffer(VulkanContext& context, std::uint64_t bytes, std::uint32_t usage);
// Zeroes the buffer on the device before the compute passes that follow.
void record_turbid_zero_fill(VkCommandBuffer cb, const Buffer& buffer);
// Makes transfer writes visible to the compute passes that follow.
void record_transfer_to_compute_barrier(VkCommandBuffer cb);

// Storage buffer in host-visible, host-coherent memory, for per-call tables.
Buffer make_turbid_call_buffer(VulkanContext& context, std::uint64_t bytes, const void* data = nullptr);

}  // namespace vora::vulkan

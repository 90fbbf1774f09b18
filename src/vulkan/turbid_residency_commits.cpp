// The Vulkan manager's atomic domain and state commits, on the commit bodies
// every GPU backend shares.

#include <memory>

#include "turbid/state/turbid_resident_commits.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Resident buffers: transfer source, destination and storage.
struct VulkanTurbidDevice {
    using Buffer = vulkan::Buffer;
    static constexpr const char* name = "Vulkan";

    VulkanSceneManager& manager;

    void fail_if(const char* stage) { manager.fail_turbid_commit_if(stage); }
    std::shared_ptr<Buffer> allocate(std::uint64_t bytes, const char*) {
        return std::make_shared<Buffer>(manager.context(), bytes, staging_usage, host_coherent_memory,
                                        device_local_host_memory);
    }
    void upload(Buffer& buffer, const void* data, std::uint64_t bytes, const char*) { buffer.upload(data, bytes, 0); }
};

}  // namespace

void VulkanSceneManager::commit_turbid_domains(TurbidDomainStorage&& storage,
                                               const std::vector<std::uint64_t>& domain_ids) {
    VulkanTurbidDevice device{*this};
    vora::commit_turbid_domains(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                                std::move(storage), domain_ids);
}

void VulkanSceneManager::commit_turbid_states(TurbidStateStorage&& storage) {
    VulkanTurbidDevice device{*this};
    vora::commit_turbid_states(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                               std::move(storage));
}

TurbidResidencyDiagnostics VulkanSceneManager::turbid_residency_diagnostics() const {
    return turbid_domain_residency(turbid_tables_);
}

}  // namespace vora::vulkan

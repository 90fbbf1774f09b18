// Test hooks of the pinned turbid kernel files: the digest routine and the
// verified reader with a caller-chosen expected digest.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "hook_registry.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/turbid_shader_digests.h"
#include "vulkan/turbid_verified_spirv.h"

namespace py = pybind11;

namespace {

py::bytes download(const vora::vulkan::Buffer& buffer) {
    std::string bytes(buffer.size, '\0');
    buffer.download(bytes.data(), buffer.size, 0);
    return py::bytes(bytes);
}

void register_vulkan_turbid_hooks(py::module_& m) {
    m.def("turbid_sha256", [](const py::bytes& data) {
        const std::string text = data;
        return vora::backend::turbid_sha256(std::vector<std::uint8_t>(text.begin(), text.end()));
    });
    m.def("read_verified_turbid_spirv", [](const std::string& path, const std::string& artifact,
                                           const std::string& digest) {
        return vora::backend::read_verified_turbid_spirv(path, artifact.c_str(), digest.c_str()).size();
    });
    // Commits the domains a CPU manager holds into a Vulkan manager.
    m.def("vulkan_commit_turbid_domains", [](vora::vulkan::VulkanSceneManager& scene,
                                             const vora::embree::EmbreeSceneManager& source,
                                             const std::vector<std::uint64_t>& ids) {
        vora::TurbidDomainStorage copy = source.turbid_domains();
        scene.commit_turbid_domains(std::move(copy), ids);
    });
    // Byte contents of a resident domain's or state's buffers.
    m.def("vulkan_turbid_domain_buffers", [](const vora::vulkan::VulkanSceneManager& scene, std::uint64_t id) {
        const auto& entry = scene.turbid_tables().turbid_domain_buffers.at(id);
        return py::make_tuple(download(*entry.samples), download(*entry.owner_offsets));
    });
    m.def("vulkan_turbid_state_buffers", [](const vora::vulkan::VulkanSceneManager& scene, std::uint64_t id) {
        const auto& entry = scene.turbid_tables().turbid_state_buffers.at(id);
        return py::make_tuple(download(*entry.state_values), download(*entry.convergence));
    });
    // Best-of-rounds seconds of committing one new domain into an emptied
    // table, and of creating and filling two buffers of the same bytes.
    m.def("vulkan_turbid_domain_commit_seconds", [](vora::vulkan::VulkanSceneManager& scene,
                                                    const vora::embree::EmbreeSceneManager& source,
                                                    std::uint64_t id, int rounds) {
        using clock = std::chrono::steady_clock;
        const auto& sampling = source.turbid_domains().resident(id).sampling;
        const std::uint64_t sample_bytes = sampling.samples.size() * sizeof(sampling.samples[0]);
        const std::uint64_t offset_bytes = sampling.owner_offsets.size() * sizeof(std::uint64_t);
        double commit = 1e30;
        double upload = 1e30;
        for (int r = 0; r < rounds; ++r) {
            vora::TurbidDomainStorage empty = source.turbid_domains();
            scene.commit_turbid_domains(std::move(empty), {});
            vora::TurbidDomainStorage copy = source.turbid_domains();
            auto start = clock::now();
            scene.commit_turbid_domains(std::move(copy), {id});
            commit = std::min(commit, std::chrono::duration<double>(clock::now() - start).count());
            start = clock::now();
            {
                using namespace vora::vulkan;
                Buffer samples(scene.context(), sample_bytes, staging_usage, host_coherent_memory,
                               device_local_host_memory);
                Buffer offsets(scene.context(), offset_bytes, staging_usage, host_coherent_memory,
                               device_local_host_memory);
                samples.upload(sampling.samples.data(), sample_bytes, 0);
                offsets.upload(sampling.owner_offsets.data(), offset_bytes, 0);
                upload = std::min(upload, std::chrono::duration<double>(clock::now() - start).count());
            }
        }
        return py::make_tuple(commit, upload);
    });
    py::dict pinned;
    pinned["turbid_state"] = vora::backend::turbid_state_digest;
    pinned["turbid_leaf_rrt"] = vora::backend::turbid_leaf_rrt_digest;
    m.attr("turbid_pinned_digests") = pinned;
}

const bool registered = vora::testing::add_hook_registration(&register_vulkan_turbid_hooks);

}  // namespace

// Test hooks of the staged Vulkan radiation state: the host leaf transport
// of a CPU manager supplies the irradiances that the device assembles.

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "hook_registry.h"
#include "turbid/process/turbid_embree_executors.h"
#include "turbid/process/turbid_process_dicts.h"
#include "turbid/process/turbid_request_parsing.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace {

using vora::vulkan::VulkanSceneManager;

// Band-major host irradiances into the workspace's sample-major output slots.
void upload_transport(VulkanSceneManager& scene, const vora::embree::TurbidLeafRRTResult& out, std::uint64_t n,
                      std::uint64_t bands) {
    auto& workspace = scene.turbid_radiation_workspace();
    const std::vector<float>* arrays[4] = {&out.top, &out.bottom, &out.direct_top, &out.direct_bottom};
    std::vector<float> sample_major(std::max<std::uint64_t>(n * bands, 1), 0.0f);
    for (int k = 0; k < 4; ++k) {
        for (std::uint64_t s = 0; s < n; ++s) {
            for (std::uint64_t b = 0; b < bands; ++b) {
                sample_major[s * bands + b] = (*arrays[k])[b * n + s];
            }
        }
        auto& buffer = vora::vulkan::ensure_staging_buffer(workspace[7 + k], scene.context(), 4 * sample_major.size());
        buffer.upload(sample_major.data(), 4 * sample_major.size(), 0);
    }
    std::vector<float> p_sun = out.p_sun;
    p_sun.resize(std::max<std::uint64_t>(n, 1), 0.0f);
    auto& buffer = vora::vulkan::ensure_staging_buffer(workspace[11], scene.context(), 4 * p_sun.size());
    buffer.upload(p_sun.data(), 4 * p_sun.size(), 0);
}

void register_vulkan_turbid_radiation_hooks(py::module_& m) {
    // Stages the domain's radiation state on the device from the CPU manager's
    // transport, packages it, passes "state_packaging" and commits when asked.
    m.def("vulkan_stage_turbid_radiation",
          [](VulkanSceneManager& scene, vora::embree::EmbreeSceneManager& cpu, std::uint64_t domain_id,
             const py::dict& request_dict, bool commit) {
              const auto& host = cpu.turbid_domains().resident(domain_id);
              const auto host_request = vora::backend::parse_turbid_radiation_request(request_dict, host);
              const auto out = vora::embree::run_turbid_radiation_transport(cpu, host, host_request);
              const auto& resident = scene.turbid_domains().resident(domain_id);
              const auto request = vora::backend::parse_turbid_radiation_request(request_dict, resident);
              upload_transport(scene, out, resident.sampling.samples.size(), request.band_count);
              VulkanSceneManager::StagedTurbidRadiation staged =
                  scene.stage_turbid_radiation_assembly(resident, request);
              py::dict result = vora::turbid_radiation_result_dict(
                  staged.token, staged.states.states.at(staged.token.state_id).spectrum.wavelengths, staged.groups,
                  "vulkan", "vulkan.slang.turbid_radiation");
              if (commit) {
                  scene.fail_turbid_commit_if("state_packaging");
                  scene.commit_turbid_radiation_field(std::move(staged));
              }
              return result;
          });
    m.def("vulkan_turbid_radiation_spectra", [](const VulkanSceneManager& scene, std::uint64_t state_id) {
        const auto& entry = scene.turbid_tables().turbid_state_buffers.at(state_id);
        const auto read = [](const std::shared_ptr<vora::vulkan::Buffer>& b) {
            std::vector<float> values(b->size / 4);
            b->download(values.data(), b->size, 0);
            return values;
        };
        return py::make_tuple(read(entry.direct_spectrum), read(entry.diffuse_spectrum), entry.band_count);
    });
}

const bool registered = vora::testing::add_hook_registration(&register_vulkan_turbid_radiation_hooks);

}  // namespace

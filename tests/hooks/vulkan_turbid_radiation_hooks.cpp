// Test hooks of the staged Vulkan radiation state: the host leaf transport
// of a CPU manager supplies the irradiances that the device assembles.

#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "hook_registry.h"
#include "cpu/turbid_embree_executors.h"
#include "physics/turbid_leaf_walk.h"
#include "python/turbid/turbid_process_dicts.h"
#include "python/turbid/turbid_request_parsing.h"
#include "turbid/process/turbid_radiation_owners.h"
#include "turbid/process/turbid_radiation_transport.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace {

using vora::vulkan::VulkanSceneManager;

// Band-major host irradiances into the workspace's sample-major output slots.
void upload_transport(VulkanSceneManager& scene, const vora::embree::TurbidLeafRRTResult& out, std::uint64_t n,
                      std::uint64_t bands) {
    // Host results are band-major (index b * n + s), while the workspace slots are sample-major (s
    // * bands + b). With n = 2 and bands = 3, host top[1 * 2 + 0], which is sample 0 band 1, lands
    // at sample_major[0 * 3 + 1].
    auto& workspace = scene.turbid_radiation_workspace();
    const std::vector<float>* arrays[4] = {&out.top, &out.bottom, &out.direct_top, &out.direct_bottom};
    // Holds at least one float, so no zero-byte buffer is ever requested. The same vector is
    // reused for all four arrays, and each pass overwrites all of its n * bands slots.
    std::vector<float> sample_major(std::max<std::uint64_t>(n * bands, 1), 0.0f);
    for (int k = 0; k < 4; ++k) {
        for (std::uint64_t s = 0; s < n; ++s) {
            for (std::uint64_t b = 0; b < bands; ++b) {
                sample_major[s * bands + b] = (*arrays[k])[b * n + s];
            }
        }
        // Workspace slots 7..10 receive top, bottom, direct_top and direct_bottom in that order.
        // The size is given in bytes.
        auto& buffer = vora::vulkan::ensure_staging_buffer(workspace[7 + k], scene.context(), 4 * sample_major.size());
        buffer.upload(sample_major.data(), 4 * sample_major.size(), 0);
    }
    // p_sun has one value per sample and is resized to n, at least 1, before it goes into slot 11.
    std::vector<float> p_sun = out.p_sun;
    p_sun.resize(std::max<std::uint64_t>(n, 1), 0.0f);
    auto& buffer = vora::vulkan::ensure_staging_buffer(workspace[11], scene.context(), 4 * p_sun.size());
    buffer.upload(p_sun.data(), 4 * p_sun.size(), 0);
}

using OptionalFloats = std::optional<std::vector<float>>;

// A count of zero skips the download and returns an empty vector.
std::vector<float> read_floats(const vora::vulkan::Buffer& buffer, std::uint64_t count) {
    std::vector<float> values(count);
    if (count > 0) buffer.download(values.data(), 4 * count, 0);
    return values;
}

// The leaf transport of a request on a device-resident domain, by the resident
// path (the domain's buffers, the owner tables) or the host path (the CPU's
// per-sample arrays); five sample-major arrays either way. Thermal runs read
// the instance vectors from the host or, with `device_instances`, from buffers.
py::dict leaf_transport_paths(VulkanSceneManager& scene, std::uint64_t domain_id, const py::dict& request_dict,
                              bool resident_path, std::uint32_t seed, bool thermal, const std::vector<float>& lw,
                              const std::vector<float>& eps, bool device_instances,
                              const OptionalFloats& primitive_temperatures,
                              const OptionalFloats& primitive_emissivities) {
    const auto request = vora::backend::parse_turbid_radiation_request(request_dict);
    const auto& resident = vora::backend::turbid_request_target(scene.turbid_domains(), domain_id, request);
    const std::uint64_t n = resident.sampling.samples.size();
    const std::uint64_t bands = request.band_count;
    // Takes the first `bands` values of the request's direct irradiance.
    const std::vector<float> sun(request.direct_irradiance.data, request.direct_irradiance.data + bands);
    const auto& d = request.sun_direction;
    py::dict out;
    const char* names[5] = {"top", "bottom", "direct_top", "direct_bottom", "p_sun"};
    // The host path prepares per-sample arrays from the resident domain, runs the GPU transport on
    // them, and returns the host active tables beside the five result arrays.
    if (!resident_path) {
        const auto t = vora::backend::prepare_turbid_radiation_transport(
            resident, request, static_cast<std::uint64_t>(scene.num_optical_turbid_media()));
        auto r = scene.run_turbid_leaf_rrt_gpu(
            t.positions, t.normals, t.medium_ids, t.instance_ids, t.active_offsets, t.active_medium_ids,
            t.active_instance_ids, static_cast<int>(bands), static_cast<int>(request.rays_per_sample),
            static_cast<int>(request.max_depth), sun, t.sky_radiance, {}, t.reflectance, t.back_reflectance,
            t.transmittance, thermal, lw, eps, d.x, d.y, d.z);
        std::vector<float>* arrays[5] = {&r.top, &r.bottom, &r.direct_top, &r.direct_bottom, &r.p_sun};
        for (int k = 0; k < 5; ++k) out[names[k]] = *arrays[k];
        out["active_offsets"] = t.active_offsets;
        out["active_medium_ids"] = t.active_medium_ids;
        return out;
    }
    // The resident path works from the owner tables and the domain's device buffers instead of
    // per-sample host arrays.
    const auto transport = vora::backend::prepare_turbid_radiation_owners(
        resident, request, static_cast<std::uint64_t>(scene.num_optical_turbid_media()));
    const auto& domain = scene.turbid_tables().turbid_domain_buffers.at(domain_id);
    // Uploads a float vector into a new shared buffer of 4 bytes per float.
    const auto device = [&](const std::vector<float>& values) {
        return vora::vulkan::make_shared_uploaded_buffer(scene.context(), vora::vulkan::staging_usage,
                                                         vora::vulkan::host_coherent_memory, values.data(),
                                                         4 * values.size());
    };
    std::shared_ptr<vora::vulkan::Buffer> lw_buffer, eps_buffer, temperatures, emissivities;
    // With device_instances set, lw and eps go in as buffers and the host pointers below are null;
    // otherwise the host vectors are passed and the buffer pointers stay null.
    if (device_instances) {
        lw_buffer = device(lw);
        eps_buffer = device(eps);
    }
    // Each primitive array becomes a buffer only when it is given; otherwise .get() passes null.
    if (primitive_temperatures) temperatures = device(*primitive_temperatures);
    if (primitive_emissivities) emissivities = device(*primitive_emissivities);
    const auto result = scene.run_turbid_leaf_rrt_gpu_resident_impl(
        scene.turbid_radiation_workspace(), *domain.samples, *domain.owner_offsets, transport,
        static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(resident.sampling.owners.size()), sun,
        transport.sky_radiance, {}, static_cast<int>(bands), static_cast<int>(request.rays_per_sample),
        static_cast<int>(request.max_depth), d.x, d.y, d.z, seed, thermal, device_instances ? nullptr : &lw,
        device_instances ? nullptr : &eps, lw_buffer.get(), eps_buffer.get(), temperatures.get(),
        emissivities.get());
    const vora::vulkan::Buffer* buffers[5] = {&result.total_top, &result.total_bottom, &result.direct_top,
                                              &result.direct_bottom, &result.p_sun};
    // p_sun holds n floats, while each of the other four holds n * bands.
    for (int k = 0; k < 5; ++k) out[names[k]] = read_floats(*buffers[k], k == 4 ? n : n * bands);
    // The unpacked per-sample inputs, for comparison with the host layout.
    auto& workspace = scene.turbid_radiation_workspace();
    // Workspace slot 4 holds n + 1 int32 offsets, and offsets[n] is the total number of active
    // media ids stored in slot 5.
    std::vector<std::int32_t> offsets(n + 1);
    workspace[4]->download(offsets.data(), 4 * (n + 1), 0);
    std::vector<std::int32_t> active(static_cast<std::size_t>(offsets[n]));
    // The download is skipped when no sample has active media.
    if (!active.empty()) workspace[5]->download(active.data(), 4 * active.size(), 0);
    out["active_offsets"] = offsets;
    out["active_medium_ids"] = active;
    return out;
}

void register_vulkan_turbid_radiation_hooks(py::module_& m) {
    m.def("leaf_stream_key", &vora::embree::leaf_stream_key);
    m.def("vulkan_turbid_leaf_transport", &leaf_transport_paths, py::arg("scene"), py::arg("domain_id"),
          py::arg("request"), py::arg("resident"), py::arg("seed") = 0, py::arg("thermal") = false,
          py::arg("lw") = std::vector<float>{}, py::arg("eps") = std::vector<float>{},
          py::arg("device_instances") = false, py::arg("primitive_temperatures") = py::none(),
          py::arg("primitive_emissivities") = py::none());
    // Stages the domain's radiation state on the device from the CPU manager's
    // transport, packages it, passes "state_packaging" and commits when asked.
    m.def("vulkan_stage_turbid_radiation",
          [](VulkanSceneManager& scene, vora::embree::EmbreeSceneManager& cpu, std::uint64_t domain_id,
             const py::dict& request_dict, bool commit) {
              // The CPU manager runs the transport on its own copy of the domain. The results are
              // then uploaded with the sample count of the Vulkan resident domain, so the two
              // copies must have matching samples.
              const auto request = vora::backend::parse_turbid_radiation_request(request_dict);
              const auto& host = vora::backend::turbid_request_target(cpu.turbid_domains(), domain_id, request);
              const auto out = vora::embree::run_turbid_radiation_transport(cpu, host, request);
              const auto& resident = vora::backend::turbid_request_target(scene.turbid_domains(), domain_id, request);
              upload_transport(scene, out, resident.sampling.samples.size(), request.band_count);
              VulkanSceneManager::StagedTurbidRadiation staged =
                  scene.stage_turbid_radiation_assembly(resident, request);
              // The result dict is built from the staged state before any commit, so it is
              // returned the same way whether or not `commit` is set.
              py::dict result = vora::turbid_radiation_result_dict(
                  staged.token, staged.states.states.at(staged.token.state_id).spectrum.wavelengths, staged.groups,
                  "vulkan", "vulkan.slang.turbid_radiation");
              // The "state_packaging" check runs before commit_turbid_radiation_field, so it takes
              // effect ahead of the staged state being committed.
              if (commit) {
                  scene.fail_turbid_commit_if("state_packaging");
                  scene.commit_turbid_radiation_field(std::move(staged));
              }
              return result;
          });
    m.def("vulkan_turbid_radiation_spectra", [](const VulkanSceneManager& scene, std::uint64_t state_id) {
        const auto& entry = scene.turbid_tables().turbid_state_buffers.at(state_id);
        // Reads a whole buffer as floats, size / 4 of them.
        const auto read = [](const std::shared_ptr<vora::vulkan::Buffer>& b) {
            std::vector<float> values(b->size / 4);
            b->download(values.data(), b->size, 0);
            return values;
        };
        return py::make_tuple(read(entry.direct_spectrum), read(entry.diffuse_spectrum), entry.band_count);
    });
}

// Registers the hooks during static initialization; the bool is unused.
const bool registered = vora::testing::add_hook_registration(&register_vulkan_turbid_radiation_hooks);

}  // namespace

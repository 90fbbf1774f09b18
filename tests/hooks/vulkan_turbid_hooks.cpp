// Test hooks of the pinned turbid kernel files: the digest routine and the
// verified reader with a caller-chosen expected digest.

#include <algorithm>
#include <cstring>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "hook_registry.h"
#include "python/turbid/turbid_state_parsing.h"
#include "python/turbid/turbid_state_token_dict.h"
#include "turbid/state/resident_turbid_domains.h"
#include "vulkan/turbid_field_kernels.h"
#include "vulkan/turbid_kernels.h"
#include "vulkan/turbid_shader_digests.h"
#include "vulkan/turbid_verified_spirv.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace {

// Copies the buffer's whole contents, `size` bytes from offset 0, into Python bytes. A zero-size
// buffer gives a zero-length string.
py::bytes download(const vora::vulkan::Buffer& buffer) {
    std::string bytes(buffer.size, '\0');
    buffer.download(bytes.data(), buffer.size, 0);
    return py::bytes(bytes);
}

void register_vulkan_turbid_hooks(py::module_& m) {
    m.def("turbid_sha256", [](const py::bytes& data) {
        // Converting py::bytes to std::string keeps every raw byte, including zero bytes, before
        // they are copied into the byte vector.
        const std::string text = data;
        return vora::backend::turbid_sha256(std::vector<std::uint8_t>(text.begin(), text.end()));
    });
    m.def("read_verified_turbid_spirv", [](const std::string& path, const std::string& artifact,
                                           const std::string& digest) {
        // The c_str pointers stay valid for the whole call, since both strings outlive it. Only
        // the size of the verified contents is returned.
        return vora::backend::read_verified_turbid_spirv(path, artifact.c_str(), digest.c_str()).size();
    });
    // Commits the domains a CPU manager holds into a Vulkan manager.
    m.def("vulkan_commit_turbid_domains", [](vora::vulkan::VulkanSceneManager& scene,
                                             const vora::embree::EmbreeSceneManager& source,
                                             const std::vector<std::uint64_t>& ids) {
        // The CPU manager's domain storage is copied into a local, so the source is left intact
        // when the copy is moved into the Vulkan manager. The ids are passed through unchanged.
        vora::TurbidDomainStorage copy = source.turbid_domains();
        scene.commit_turbid_domains(std::move(copy), ids);
    });
    // Byte contents of a resident domain's or state's buffers.
    m.def("vulkan_turbid_domain_buffers", [](const vora::vulkan::VulkanSceneManager& scene, std::uint64_t id) {
        // at() throws when the id has no resident entry, which reaches Python as an error.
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
        // The byte counts come from the CPU manager's host copy. Owner offsets are counted at 8
        // bytes each.
        const auto& sampling = source.turbid_domains().resident(id).sampling;
        const std::uint64_t sample_bytes = sampling.samples.size() * sizeof(sampling.samples[0]);
        const std::uint64_t offset_bytes = sampling.owner_offsets.size() * sizeof(std::uint64_t);
        // Both timings keep the fastest round. With rounds of 0 or less, (1e30, 1e30) is returned.
        double commit = 1e30;
        double upload = 1e30;
        for (int r = 0; r < rounds; ++r) {
            // Each round first commits with no ids, emptying the table, so that the timed commit
            // of `id` always starts from the same state.
            vora::TurbidDomainStorage empty = source.turbid_domains();
            scene.commit_turbid_domains(std::move(empty), {});
            vora::TurbidDomainStorage copy = source.turbid_domains();
            auto start = clock::now();
            scene.commit_turbid_domains(std::move(copy), {id});
            commit = std::min(commit, std::chrono::duration<double>(clock::now() - start).count());
            // The comparison times creating and filling two buffers of the same byte counts. The
            // block ends after the stop time is taken, so releasing the buffers is not timed.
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
    // A state of any stage committed into a Vulkan manager, the way the
    // process executions publish theirs, optionally with absorbed spectra
    // ([sample x band]) in its device entry.
    m.def(
        "commit_turbid_state_vulkan",
        [](vora::vulkan::VulkanSceneManager& scene, std::uint64_t domain_id, const py::dict& state, int stage,
           std::uint64_t workflow, std::optional<py::tuple> spectrum) {
            // The domain's sample count sets how many samples the state dict is parsed for.
            const vora::backend::ResidentTurbidDomains domains(scene.turbid_domains());
            vora::TurbidStateSoA soa =
                vora::parse_turbid_state_soa(state, domains.resident(domain_id).samples.size());
            // `stage` is narrowed to 8 bits, so values above 255 wrap.
            soa.stage = static_cast<std::uint8_t>(stage);
            soa.workflow_revision = workflow;
            // Takes a copy of the current states, builds the new state into it, and commits the
            // whole storage back.
            vora::TurbidStateStorage storage = scene.turbid_states();
            const auto token = storage.build(domain_id, domains, std::move(soa));
            scene.commit_turbid_states(std::move(storage));
            // `spectrum` is (direct, diffuse, band_count). Each array becomes a new shared buffer
            // on the entry that the commit just created, replacing whatever the entry held before.
            if (spectrum) {
                auto& entry = scene.turbid_tables().turbid_state_buffers.at(token.state_id);
                const auto direct = (*spectrum)[0].cast<std::vector<float>>();
                const auto diffuse = (*spectrum)[1].cast<std::vector<float>>();
                using namespace vora::vulkan;
                entry.direct_spectrum = make_shared_uploaded_buffer(scene.context(), staging_usage,
                                                                    host_coherent_memory, direct.data(),
                                                                    direct.size() * sizeof(float));
                entry.diffuse_spectrum = make_shared_uploaded_buffer(scene.context(), staging_usage,
                                                                     host_coherent_memory, diffuse.data(),
                                                                     diffuse.size() * sizeof(float));
                // band_count comes from the tuple, not from the array lengths: 4 samples with 3
                // bands means 12 floats per array and band_count 3.
                entry.band_count = (*spectrum)[2].cast<std::uint32_t>();
            }
            return vora::turbid_state_token_to_dict(token, "vulkan", "vulkan.slang.turbid_state");
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("state"), py::arg("stage"), py::arg("workflow"),
        py::arg("spectrum") = py::none());
    // Sorts (owner, path) keys with the field kernel's bitonic passes: one
    // sample per key, owner offsets from the sorted owners; returns the
    // sorted (path, owner, sample) triples and the number of sort dispatches.
    m.def("vulkan_turbid_field_sort", [](vora::vulkan::VulkanSceneManager& scene,
                                         const std::vector<std::uint32_t>& owners,
                                         const std::vector<float>& positions) {
        using namespace vora::vulkan;
        // `owners` must be sorted ascending, because owner_count is taken from the last entry and
        // the offsets are built by counting. For example, owners [0, 0, 2] give counts [0, 2, 0,
        // 1], then the prefix sums [0, 2, 2, 3], in which owner 1 has an empty range.
        const auto n = static_cast<std::uint32_t>(owners.size());
        const std::uint32_t owner_count = owners.empty() ? 0 : owners.back() + 1;
        std::vector<std::uint64_t> offsets(owner_count + 1, 0);
        for (const std::uint32_t o : owners) offsets[o + 1] += 1;
        for (std::size_t o = 1; o < offsets.size(); ++o) offsets[o] += offsets[o - 1];
        // Each sample takes 24 words: the position at words 2..4, an up normal at 5..7 and a
        // weight of 1 at word 8; the other words stay zero. Sample 1's position lands at words
        // 26..28.
        std::vector<std::uint32_t> words(24 * std::size_t{n}, 0);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::memcpy(&words[24 * i + 2], &positions[3 * i], 12);
            const float up[3] = {0.0f, 0.0f, 1.0f};
            std::memcpy(&words[24 * i + 5], up, 12);
            const float weight = 1.0f;
            std::memcpy(&words[24 * i + 8], &weight, 4);
        }
        // Each sample gets 30 zero floats of state.
        std::vector<float> values(30 * std::size_t{n}, 0.0f);
        // Each owner's bounds get max set to 1 on every axis; every other field keeps its
        // value-initialized default.
        std::vector<vora::DeviceTurbidFieldBounds> bounds(owner_count);
        for (auto& b : bounds) {
            b.max[0] = b.max[1] = b.max[2] = 1.0f;
        }
        VulkanContext& context = scene.context();
        const Buffer samples = make_turbid_call_buffer(context, words.size() * 4, words.data());
        const Buffer state = make_turbid_call_buffer(context, values.size() * 4, values.data());
        const Buffer offset_buffer = make_turbid_call_buffer(context, offsets.size() * 8, offsets.data());
        // Each bounds record is sized at 32 bytes in the buffer.
        const Buffer bounds_buffer = make_turbid_call_buffer(context, bounds.size() * 32, bounds.data());
        // Room for one cell per owner plus 10 per sample. For example, 2 owners and 3 samples give
        // 32 cells: 768 bytes of cells and 32768 bytes of bins.
        const std::uint32_t capacity = owner_count + 10 * n;
        Buffer cells = make_turbid_call_buffer(context, std::uint64_t{capacity} * 24);
        Buffer bins = make_turbid_call_buffer(context, std::uint64_t{capacity} * 1024);
        // The ranges buffer holds 4 zeroed words per owner.
        const std::vector<std::uint32_t> zero(4 * std::size_t{owner_count}, 0);
        Buffer ranges = make_turbid_call_buffer(context, zero.size() * 4, zero.data());
        const auto result = vora::backend::assemble_turbid_field_vulkan(
            context, scene.shader_path("turbid_field_assemble.spv"), samples, state, offset_buffer, cells,
            bounds_buffer, bins, ranges, offsets, n, owner_count, capacity, 1, {});
        // Each cell contributes four values, owner_index, depth, path and sample_count in that
        // order, flattened into one list.
        std::vector<std::uint64_t> cell_rows;
        for (const auto& c : result.cells) {
            cell_rows.insert(cell_rows.end(), {c.owner_index, c.depth, c.path, c.sample_count});
        }
        return py::make_tuple(result.sort_dispatch_count, cell_rows);
    });
    // The pinned digests are set as a module attribute once, at registration.
    py::dict pinned;
    pinned["turbid_state"] = vora::backend::turbid_state_digest;
    pinned["turbid_field_assemble"] = vora::backend::turbid_field_assemble_digest;
    pinned["turbid_field_lookup"] = vora::backend::turbid_field_lookup_digest;
    pinned["turbid_observation_source"] = vora::backend::turbid_observation_source_digest;
    m.attr("turbid_pinned_digests") = pinned;
}

// Registers the hooks during static initialization; the bool is unused.
const bool registered = vora::testing::add_hook_registration(&register_vulkan_turbid_hooks);

}  // namespace

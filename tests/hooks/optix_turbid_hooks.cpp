// Test hooks of the OptiX manager's turbid residency: commits of domains a
// CPU manager sampled, device views, buffer contents, device-produced state
// commits and the commit timing of the benchmark.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "cuda/turbid_radiation_staging.h"
#include "cuda/turbid_staged_results.h"
#include "cuda/turbid_state.h"
#include "hook_device_array.h"
#include "hook_registry.h"
#include "cpu/turbid_embree_executors.h"
#include "optix/gpu_call_checks.h"
#include "optix/scene_manager.h"
#include "python/turbid/turbid_field_token_dict.h"
#include "python/turbid/turbid_request_parsing.h"
#include "python/turbid/turbid_state_parsing.h"
#include "python/turbid/turbid_state_token_dict.h"
#include "turbid/state/resident_turbid_domains.h"

namespace py = pybind11;
using vora::SceneManager;

namespace {

using vora::testing::HookArray;

// Copies bytes from a device address into Python bytes, with failures thrown through
// check_cuda_call. A size of 0 gives empty bytes.
py::bytes download(std::uint64_t address, std::uint64_t bytes) {
    std::string host(bytes, '\0');
    vora::check_cuda_call(cudaMemcpy(host.data(), reinterpret_cast<const void*>(address), bytes,
                                     cudaMemcpyDeviceToHost),
                          "hook download");
    return py::bytes(host);
}

py::bytes buffer_bytes(const std::shared_ptr<vora::TurbidDeviceBuffer>& buffer, std::uint64_t bytes) {
    // A missing buffer gives empty bytes instead of a download.
    return buffer ? download(buffer->address(), bytes) : py::bytes();
}

// One device allocation filled from host floats; freed by the hook on failure.
std::uint64_t device_copy(const std::vector<float>& values) {
    void* pointer = nullptr;
    // The size is four bytes for each value. The address is returned as an integer so the callers
    // can cast it to their pointer fields.
    vora::check_cuda_call(cudaMalloc(&pointer, values.size() * sizeof(float)), "hook allocation");
    cudaMemcpy(pointer, values.data(), values.size() * sizeof(float), cudaMemcpyHostToDevice);
    return reinterpret_cast<std::uint64_t>(pointer);
}

// A staged device state over `domain_id` made of buffers filled with `table`
// (30 n floats), convergence 3 and, for radiation, spectra of `bands` bands.
// Stage 1 radiation; 2 static physiology and 3 energy balance on the current state.
template <typename Staged>
Staged stage_device_state(const SceneManager& scene, std::uint64_t domain_id, const std::vector<float>& table,
                          std::uint32_t bands) {
    const vora::backend::ResidentTurbidDomains domains(scene.turbid_domains());
    Staged staged;
    // Starts from a copy of the scene's committed states; the build calls below add the new state
    // to this copy.
    staged.states = scene.turbid_states();
    // 30 floats per sample, so a 90-float table gives 3 samples. A remainder of fewer than 30
    // floats is dropped.
    const std::uint64_t n = table.size() / 30;
    const std::vector<std::uint32_t> words(n, 3u);
    std::vector<float> word_floats(n);
    // The bit pattern of each word 3 is copied into float storage, so device_copy uploads the
    // exact 32-bit words.
    std::memcpy(word_floats.data(), words.data(), n * sizeof(float));
    staged.device_state = reinterpret_cast<float*>(device_copy(table));
    staged.device_convergence = reinterpret_cast<std::uint32_t*>(device_copy(word_floats));
    if constexpr (std::is_same_v<Staged, vora::optix::StagedTurbidRadiation>) {
        std::vector<float> wavelengths(bands);
        // Band b gets wavelength 500 + 10b; for example, 3 bands give 500, 510 and 520, each with
        // a band width of 10.
        for (std::uint32_t b = 0; b < bands; ++b) wavelengths[b] = 500.0f + 10.0f * b;
        staged.token = staged.states.build_device_radiation(domain_id, domains, 1, wavelengths,
                                                            std::vector<float>(bands, 10.0f));
        std::vector<float> spectrum(n * bands);
        // Spectrum entry i holds i, so a test can see the order of the values. The direct and
        // diffuse spectra hold identical data.
        for (std::size_t i = 0; i < spectrum.size(); ++i) spectrum[i] = static_cast<float>(i);
        staged.device_direct_spectrum = reinterpret_cast<float*>(device_copy(spectrum));
        staged.device_diffuse_spectrum = reinterpret_cast<float*>(device_copy(spectrum));
        staged.band_count = bands;
    } else if constexpr (std::is_same_v<Staged, vora::optix::StagedTurbidStaticPhysiology>) {
        // Takes the state currently committed for the domain, so stages 2 and 3 build on that
        // state's token.
        const std::uint64_t state_id = staged.states.domains.at(domain_id);
        staged.token = staged.states.build_device_static_physiology(domain_id, domains, 1,
                                                                    staged.states.states.at(state_id).token);
    } else {
        const std::uint64_t state_id = staged.states.domains.at(domain_id);
        staged.token =
            staged.states.build_device_energy_balance(domain_id, domains, 1, staged.states.states.at(state_id).token);
    }
    return staged;
}

template <typename Staged>
std::vector<void**> device_slots(Staged& staged) {
    // Slot indices are 0 for the state and 1 for convergence. Radiation also has 2 for direct and
    // 3 for diffuse; zero_slots uses these indices.
    std::vector<void**> slots{reinterpret_cast<void**>(&staged.device_state),
                              reinterpret_cast<void**>(&staged.device_convergence)};
    if constexpr (std::is_same_v<Staged, vora::optix::StagedTurbidRadiation>) {
        slots.push_back(reinterpret_cast<void**>(&staged.device_direct_spectrum));
        slots.push_back(reinterpret_cast<void**>(&staged.device_diffuse_spectrum));
    }
    return slots;
}

template <typename Staged>
py::dict commit_staged(SceneManager& scene, Staged& staged, const std::vector<std::uint64_t>& zero_slots) {
    // Frees each chosen buffer through its slot before the commit; at() throws for an index the
    // staged type lacks.
    for (const std::uint64_t slot : zero_slots) vora::free_device(*device_slots(staged).at(slot));
    // The token is copied first, because staged is moved into the commit.
    const auto token = staged.token;
    if constexpr (std::is_same_v<Staged, vora::optix::StagedTurbidRadiation>) {
        vora::optix::commit_turbid_radiation_field(scene, std::move(staged));
    } else if constexpr (std::is_same_v<Staged, vora::optix::StagedTurbidStaticPhysiology>) {
        vora::optix::commit_turbid_static_physiology(scene, std::move(staged));
    } else {
        vora::optix::commit_turbid_energy_balance(scene, std::move(staged));
    }
    return vora::turbid_state_token_to_dict(token, "optix", "optix.cuda.turbid_state");
}

// Commits a staged device state (stage 1 radiation, 2 static physiology, 3
// energy balance); the buffers at `zero_slots` are offered as address 0.
py::dict commit_device_state(SceneManager& scene, std::uint64_t domain_id, int stage, const std::vector<float>& table,
                             std::uint32_t bands, const std::vector<std::uint64_t>& zero_slots) {
    // Stage 1 is radiation and 2 is static physiology. Every other value, not just 3, is committed
    // as energy balance.
    if (stage == 1) {
        auto staged = stage_device_state<vora::optix::StagedTurbidRadiation>(scene, domain_id, table, bands);
        return commit_staged(scene, staged, zero_slots);
    }
    if (stage == 2) {
        auto staged = stage_device_state<vora::optix::StagedTurbidStaticPhysiology>(scene, domain_id, table, bands);
        return commit_staged(scene, staged, zero_slots);
    }
    auto staged = stage_device_state<vora::optix::StagedTurbidEnergyBalance>(scene, domain_id, table, bands);
    return commit_staged(scene, staged, zero_slots);
}

// Python handles on staged records: commit, move out, self-assign, and the
// device addresses they own.
template <typename Staged>
void bind_staged(py::module_& m, const char* name) {
    // Wraps the staged type as a Python class. Its methods move from, self-move and move-assign
    // records, then report the device addresses each one still holds.
    py::class_<Staged>(m, name)
        .def("commit", [](Staged& staged, SceneManager& scene) { return commit_staged(scene, staged, {}); })
        .def("moved", [](Staged& staged) { return Staged(std::move(staged)); })
        .def("assign_to_self", [](Staged& staged) { staged = std::move(*&staged); })
        .def("assign_from", [](Staged& staged, Staged& other) { staged = std::move(other); })
        .def("pointers", [](Staged& staged) {
            std::vector<std::uint64_t> out;
            // Reports the slot addresses in device_slots order.
            for (void** slot : device_slots(staged)) out.push_back(reinterpret_cast<std::uint64_t>(*slot));
            return out;
        })
        .def_property_readonly("stored_states", [](const Staged& staged) { return staged.states.size(); })
        .def_property_readonly("token", [](const Staged& staged) {
            return vora::turbid_state_token_to_dict(staged.token, "optix", "optix.cuda.turbid_state");
        });
}

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// Copies a NumPy array's contents into a host float vector.
std::vector<float> floats(const Floats& a) { return std::vector<float>(a.data(), a.data() + a.size()); }

// The radiation state of a committed domain from caller transport results
// (band-major), read back with the per-owner means.
py::dict assemble_radiation(const SceneManager& scene, std::uint64_t domain_id, const Floats& top,
                            const Floats& bottom, const Floats& direct_top, const Floats& direct_bottom,
                            const Floats& p_sun, const Floats& wavelengths, const Floats& reflectance,
                            const Floats& back_reflectance, const Floats& transmittance) {
    // The domain must already be committed, because its device samples and owner offsets feed the
    // assembly.
    const vora::TurbidDomainDeviceView view = scene.turbid_domain_device_view(domain_id);
    const std::uint64_t n = view.sample_count;
    const auto bands = static_cast<std::uint32_t>(wavelengths.size());
    // Uploads the caller's transport results, so the assembly reads them from device memory.
    const HookArray t(floats(top)), b(floats(bottom)), dt(floats(direct_top)), db(floats(direct_bottom)),
        p(floats(p_sun));
    // Output sizes in bytes are 30 floats of state and one word per sample, plus one float per
    // sample and band for each spectrum.
    const HookArray state(120 * n), words(4 * n), direct(4 * n * bands), diffuse(4 * n * bands);
    // Also returns one group of means per owner, which becomes group_list below.
    const auto groups = vora::backend::assemble_turbid_radiation_state_optix(
        t.address(), b.address(), dt.address(), db.address(), p.address(), view.d_samples, view.d_owner_offsets,
        state.address(), words.address(), direct.address(), diffuse.address(), view.sample_count, view.owner_count,
        bands, floats(wavelengths), floats(reflectance), floats(back_reflectance), floats(transmittance));
    py::list group_list;
    for (const auto& g : groups) {
        group_list.append(py::make_tuple(g.leaf_area, g.support, g.p_sun, g.absorbed_sw_direct, g.absorbed_sw_diffuse));
    }
    py::dict d;
    d["state"] = state.read<float>();
    d["convergence"] = words.read<std::uint32_t>();
    d["direct"] = direct.read<float>();
    d["diffuse"] = diffuse.read<float>();
    d["groups"] = group_list;
    return d;
}

py::dict unpack_radiation(const SceneManager& scene, std::uint64_t domain_id, const Ints& media, const Ints& instances,
                          const Ints& active_offsets, const Ints& active_media, const Ints& active_instances) {
    const vora::TurbidDomainDeviceView view = scene.turbid_domain_device_view(domain_id);
    const std::uint64_t n = view.sample_count;
    const auto active_count = static_cast<std::uint32_t>(active_media.size());
    // The last active offset is taken as the number of active slots per sample, so active_offsets
    // needs at least one entry.
    const std::uint64_t slots = static_cast<std::uint64_t>(active_offsets.data()[active_offsets.size() - 1]);
    // Sizes in bytes: three floats per sample for positions and normals, one int per sample for
    // the ids, n + 1 offsets, and slots ints per sample for the active ids.
    HookArray positions(12 * n), normals(12 * n), medium_ids(4 * n), instance_ids(4 * n), offsets(4 * (n + 1)),
        sample_media(4 * n * slots), sample_instances(4 * n * slots);
    vora::backend::unpack_turbid_radiation_samples_optix(
        view.d_samples, view.d_owner_offsets, view.sample_count, view.owner_count, media.data(), instances.data(),
        active_offsets.data(), active_media.data(), active_instances.data(), active_count, positions.address(),
        normals.address(), medium_ids.address(), instance_ids.address(), offsets.address(), sample_media.address(),
        sample_instances.address());
    py::dict d;
    d["positions"] = positions.read<float>();
    d["normals"] = normals.read<float>();
    d["medium_ids"] = medium_ids.read<std::int32_t>();
    d["instance_ids"] = instance_ids.read<std::int32_t>();
    d["active_offsets"] = offsets.read<std::int32_t>();
    d["active_medium_ids"] = sample_media.read<std::int32_t>();
    d["active_instance_ids"] = sample_instances.read<std::int32_t>();
    return d;
}

// Commits a host state of the given stage; a spectrum (wavelengths, band
// widths, direct, diffuse) goes with it on the host and as the state's
// device spectra.
py::dict commit_turbid_state_optix(SceneManager& scene, std::uint64_t domain_id, const py::dict& state, int stage,
                                   std::uint64_t workflow, const std::optional<py::tuple>& spectrum) {
    const vora::backend::ResidentTurbidDomains domains(scene.turbid_domains());
    // The dict is parsed against the sample count of the resident domain.
    vora::TurbidStateSoA soa = vora::parse_turbid_state_soa(state, domains.resident(domain_id).samples.size());
    soa.stage = static_cast<std::uint8_t>(stage);
    soa.workflow_revision = workflow;
    if (spectrum) {
        // The tuple order is wavelengths, band widths, direct, diffuse.
        soa.spectrum = {(*spectrum)[0].cast<std::vector<float>>(), (*spectrum)[1].cast<std::vector<float>>(),
                        (*spectrum)[2].cast<std::vector<float>>(), (*spectrum)[3].cast<std::vector<float>>()};
    }
    // Copied because soa is moved into the storage on the next lines.
    const vora::backend::TurbidRadiationSpectrum copy = soa.spectrum;
    // Builds on a copy of the committed states, then commits the whole copy back into the scene.
    vora::TurbidStateStorage storage = scene.turbid_states();
    const auto token = storage.build(domain_id, domains, std::move(soa));
    scene.commit_turbid_states(std::move(storage));
    if (spectrum) {
        // The new state's device buffers exist only after the commit, so the spectra are attached
        // afterwards.
        auto& entry = scene.turbid_tables().turbid_state_buffers.at(token.state_id);
        const auto device = [](const std::vector<float>& values) {
            // Four bytes per float, uploaded into a shared buffer the entry keeps.
            auto buffer = std::make_shared<vora::TurbidDeviceBuffer>(4 * values.size(), "hook allocation");
            cudaMemcpy(buffer->data(), values.data(), 4 * values.size(), cudaMemcpyHostToDevice);
            return buffer;
        };
        entry.direct_spectrum = device(copy.absorbed_sw_direct);
        entry.diffuse_spectrum = device(copy.absorbed_sw_diffuse);
        // The band count is the number of wavelengths given.
        entry.band_count = static_cast<std::uint32_t>(copy.wavelengths.size());
    }
    return vora::turbid_state_token_to_dict(token, "optix", "optix.cuda.turbid_state");
}

void register_optix_turbid_hooks(py::module_& m) {
    m.def("optix_assemble_radiation_state", &assemble_radiation);
    m.def("turbid_sample_owner", [](const std::vector<std::uint64_t>& offsets, std::uint32_t owner_count,
                                    std::uint64_t sample) {
        // Finds which owner a sample index falls in, using the owner offsets.
        return vora::backend::turbid_sample_owner(offsets.data(), owner_count, sample);
    });
    m.def("optix_unpack_radiation_samples", &unpack_radiation);
    // Commits the domains a CPU manager holds into an OptiX manager.
    m.def("optix_commit_turbid_domains", [](SceneManager& scene, const vora::embree::EmbreeSceneManager& source,
                                            const std::vector<std::uint64_t>& ids) {
        // Copies the CPU manager's domain storage, so the source keeps its own domains.
        vora::TurbidDomainStorage copy = source.turbid_domains();
        scene.commit_turbid_domains(std::move(copy), ids);
    });
    m.def("optix_turbid_domain_view", [](const SceneManager& scene, std::uint64_t id) {
        const vora::TurbidDomainDeviceView v = scene.turbid_domain_device_view(id);
        py::dict d;
        // 96 bytes per sample and 8 per offset over owner_count + 1 offsets. Example: 10 samples
        // and 2 owners give 960 and 24 bytes.
        d["samples"] = download(v.d_samples, 96 * std::uint64_t{v.sample_count});
        d["owner_offsets"] = download(v.d_owner_offsets, 8 * (std::uint64_t{v.owner_count} + 1));
        d["sample_count"] = v.sample_count;
        d["owner_count"] = v.owner_count;
        return d;
    });
    m.def("optix_turbid_state_view", [](const SceneManager& scene, const py::dict& token) {
        const auto t = vora::turbid_state_token_from_dict(token);
        const vora::TurbidStateDeviceView v = scene.turbid_state_device_view(t);
        // The sample count comes from the state's sample ids and sizes the downloads below.
        const std::uint64_t n = scene.turbid_states().states.at(t.state_id).sample_ids.size();
        py::dict d;
        // 120 bytes per sample, the 30-float state row.
        d["state"] = download(v.d_state_soa, 120 * n);
        d["convergence"] = download(v.d_convergence, 4 * n);
        // A spectrum is downloaded only when its pointer is set; otherwise it reads back as empty
        // bytes.
        d["direct_spectrum"] = v.d_direct_spectrum ? download(v.d_direct_spectrum, 4 * n * v.band_count) : py::bytes();
        d["diffuse_spectrum"] =
            v.d_diffuse_spectrum ? download(v.d_diffuse_spectrum, 4 * n * v.band_count) : py::bytes();
        d["band_count"] = v.band_count;
        return d;
    });
    // The raw token view check: the token given field by field.
    m.def("optix_turbid_state_view_of", [](const SceneManager& scene, const py::dict& token, int stage) {
        // The stage is replaced before the view is requested. The view is discarded, so the hook
        // only shows whether the request is refused.
        auto t = vora::turbid_state_token_from_dict(token);
        t.stage = static_cast<std::uint8_t>(stage);
        scene.turbid_state_device_view(t);
    });
    m.def("optix_turbid_state_buffers", [](const SceneManager& scene, std::uint64_t id) {
        const auto& entry = scene.turbid_tables().turbid_state_buffers.at(id);
        const std::uint64_t n = scene.turbid_states().states.at(id).sample_ids.size();
        // Returns the state values and convergence words; a missing buffer reads back as empty
        // bytes.
        return py::make_tuple(buffer_bytes(entry.state_values, 120 * n), buffer_bytes(entry.convergence, 4 * n));
    });
    // Only these two staged types are bound, so radiation and energy-balance records can cross
    // into Python.
    bind_staged<vora::optix::StagedTurbidRadiation>(m, "StagedTurbidRadiation");
    bind_staged<vora::optix::StagedTurbidEnergyBalance>(m, "StagedTurbidEnergyBalance");
    m.def("optix_stage_device_state", [](const SceneManager& scene, std::uint64_t domain_id, int stage,
                                         const std::vector<float>& table, std::uint32_t bands) -> py::object {
        // Any stage other than 1 stages energy balance, so stage 2 also yields an energy-balance
        // record here.
        if (stage == 1) {
            return py::cast(stage_device_state<vora::optix::StagedTurbidRadiation>(scene, domain_id, table, bands));
        }
        return py::cast(stage_device_state<vora::optix::StagedTurbidEnergyBalance>(scene, domain_id, table, bands));
    });
    // The host form of the OptiX radiation field and the CPU executor on the
    // same domain: (p_sun, direct spectrum, diffuse spectrum) of each.
    m.def("optix_host_radiation_field", [](vora::Simulator& simulator, SceneManager& scene,
                                           vora::embree::EmbreeSceneManager& cpu, std::uint64_t domain_id,
                                           const py::dict& request) {
        const auto parsed = vora::backend::parse_turbid_radiation_request(request);
        // Resolves the domain the parsed request targets among the OptiX manager's domains.
        const auto& resident = vora::backend::turbid_request_target(scene.turbid_domains(), domain_id, parsed);
        const auto columns = [](const vora::TurbidStateSoA& s) {
            return py::make_tuple(s.p_sun, s.spectrum.absorbed_sw_direct, s.spectrum.absorbed_sw_diffuse);
        };
        // The CPU result comes first, then the OptiX result, each given as (p_sun, direct,
        // diffuse).
        return py::make_tuple(
            columns(vora::embree::execute_turbid_radiation_field(cpu, cpu.turbid_domains().resident(domain_id), parsed)),
            columns(vora::optix::execute_turbid_radiation_field(simulator, scene, resident, parsed)));
    });
    // One sample at the origin in medium 0, without the sample arrays or the
    // medium optics when asked, without sun; the simulator's own refusals.
    m.def("optix_leaf_rrt_partial", [](vora::Simulator& simulator, SceneManager& scene, bool samples, bool optics) {
        const float position[3] = {0.0f, 0.0f, 1.5f};
        const float normal[3] = {0.0f, 0.0f, 1.0f};
        const std::int32_t medium = 0;
        const float values[2] = {0.1f, 0.1f};
        vora::Simulator::TurbidLeafRRTParams params;
        // With samples false the positions are null, and with optics false the medium
        // transmittance is null.
        params.positions = samples ? position : nullptr;
        params.normals = normal;
        params.medium_ids = &medium;
        // Every count is one: one sample, one band, one ray per sample and depth one.
        params.n_samples = params.n_bands = params.rays_per_sample = params.max_depth = 1;
        params.medium_reflectance = params.medium_back_reflectance = values;
        params.medium_transmittance = optics ? values : nullptr;
        std::vector<float> top, bottom, direct_top, direct_bottom, sunlit;
        simulator.run_turbid_leaf_rrt(scene, params, top, bottom, direct_top, direct_bottom, sunlit);
        return py::make_tuple(top, direct_top, sunlit);
    });
    // bands defaults to 0, and no slots are zeroed by default.
    m.def("optix_commit_device_state", &commit_device_state, py::arg("scene"), py::arg("domain_id"),
          py::arg("stage"), py::arg("table"), py::arg("bands") = 0, py::arg("zero_slots") = std::vector<std::uint64_t>{});
    m.def("optix_turbid_field_instance_map", [](const SceneManager& scene, std::uint64_t field_id) {
        const auto& entry = scene.turbid_tables().turbid_field_buffers.at(field_id);
        // One entry per instance. It stays all zeros when the field has no instance map buffer.
        std::vector<std::int32_t> map(entry.instance_count);
        if (entry.instance_map) {
            vora::check_cuda_call(cudaMemcpy(map.data(), entry.instance_map->data(), 4 * map.size(),
                                             cudaMemcpyDeviceToHost),
                                  "hook download");
        }
        return map;
    });
    m.def("optix_turbid_field_integrated_source", [](const SceneManager& scene, const py::dict& token) {
        return scene.turbid_field_integrated_source(vora::turbid_field_token_from_dict(token));
    });
    m.def("optix_turbid_field_spectra", [](const SceneManager& scene, const py::dict& token) {
        const vora::TurbidFieldSpectra spectra =
            scene.diagnostic_turbid_field_spectra(vora::turbid_field_token_from_dict(token));
        return py::make_tuple(spectra.front, spectra.back);
    });
    // Releases the scene's GPU resources, turbid tables included.
    m.def("optix_free_turbid_tables", [](SceneManager& scene) { scene.free_gpu(); });
    m.def("commit_turbid_state_optix", &commit_turbid_state_optix, py::arg("scene"), py::arg("domain_id"),
          py::arg("state"), py::arg("stage"), py::arg("workflow"), py::arg("spectrum") = py::none());
    m.def("optix_observation_cache_key", [](const SceneManager& scene) { return scene.observation_cache_key(); });
    // The cells, owner bounds, bins, front and back sources and instance map
    // the scene record's observation section points to.
    m.def("optix_observation_tables", [](const SceneManager& scene) {
        const vora::SceneData d = scene.get_scene_data();
        const std::uint64_t cells = d.observation_cell_count;
        // 128 bytes per cell and band for each of the front and back sources.
        const std::uint64_t spectral = 128 * cells * d.observation_band_count;
        const auto read = [](const void* pointer, std::uint64_t bytes) {
            return pointer != nullptr ? download(reinterpret_cast<std::uint64_t>(pointer), bytes) : py::bytes();
        };
        // Sizes in bytes: 24 per cell, 32 per owner bound, 1024 bins per cell and 4 per instance
        // map entry. Null tables read back as empty bytes.
        return py::make_tuple(read(d.observation_cells, 24 * cells),
                              read(d.observation_owner_bounds, 32 * std::uint64_t{d.observation_owner_count}),
                              read(d.observation_bins, 1024 * cells), read(d.observation_front_source, spectral),
                              read(d.observation_back_source, spectral),
                              read(d.observation_instance_map, 4 * std::uint64_t{d.observation_instance_map_entries}));
    });
    // Best-of-rounds seconds of committing one new domain into an emptied
    // table, and of allocating and copying the same bytes through the layer.
    m.def("optix_turbid_domain_commit_seconds", [](SceneManager& scene, const vora::embree::EmbreeSceneManager& source,
                                                   std::uint64_t id, int rounds) {
        using clock = std::chrono::steady_clock;
        const auto& sampling = source.turbid_domains().resident(id).sampling;
        // The baseline copies the same sample and offset bytes the commit uploads.
        const std::uint64_t sample_bytes = sampling.samples.size() * sizeof(sampling.samples[0]);
        const std::uint64_t offset_bytes = sampling.owner_offsets.size() * sizeof(std::uint64_t);
        // Starts far above any real time, so the first round sets the minimum. With no rounds both
        // values come back as 1e30.
        double commit = 1e30;
        double copy = 1e30;
        for (int r = 0; r < rounds; ++r) {
            vora::TurbidDomainStorage empty = source.turbid_domains();
            // A commit with no ids empties the table, so each timed commit inserts into an empty
            // table.
            scene.commit_turbid_domains(std::move(empty), {});
            vora::TurbidDomainStorage storage = source.turbid_domains();
            auto start = clock::now();
            scene.commit_turbid_domains(std::move(storage), {id});
            commit = std::min(commit, std::chrono::duration<double>(clock::now() - start).count());
            // The baseline timing covers the two allocations and copies; the frees below happen
            // after the timer stops.
            start = clock::now();
            void* samples = nullptr;
            void* offsets = nullptr;
            vora::check_cuda_call(cudaMalloc(&samples, sample_bytes), "bench allocation");
            vora::check_cuda_call(cudaMalloc(&offsets, offset_bytes), "bench allocation");
            cudaMemcpy(samples, sampling.samples.data(), sample_bytes, cudaMemcpyHostToDevice);
            cudaMemcpy(offsets, sampling.owner_offsets.data(), offset_bytes, cudaMemcpyHostToDevice);
            copy = std::min(copy, std::chrono::duration<double>(clock::now() - start).count());
            cudaFree(samples);
            cudaFree(offsets);
        }
        return py::make_tuple(commit, copy);
    });
}

const bool registered = vora::testing::add_hook_registration(&register_optix_turbid_hooks);

}  // namespace

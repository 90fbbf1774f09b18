// Test hooks of the turbid process kernels: the static-physiology kernel on
// a CPU manager's radiation state, the four energy-balance launchers on
// caller arrays, and the CPU leaf routines they are compared with.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "cuda/turbid_energy_balance.h"
#include "cuda/turbid_physiology.h"
#include "cuda/turbid_process_staging.h"
#include "hook_device_array.h"
#include "hook_registry.h"
#include "optix/scene_manager.h"
#include "python/turbid/turbid_process_dicts.h"
#include "python/turbid/turbid_request_parsing.h"
#include "python/turbid/turbid_state_token_dict.h"
#include "turbid/process/turbid_leaf_models.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_resident_commits.h"

namespace py = pybind11;

namespace {

using vora::testing::HookArray;
using Owner = vora::turbid::TurbidEnergyBalanceOwnerParameters;
using Floats = std::vector<float>;
using Offsets = std::vector<std::uint64_t>;

// Rows of medium, instance, active, emissivity, sidedness, leaf width,
// stomata sides, sensible derivative, latent coefficient, ground heat.
std::vector<Owner> owners_of(const std::vector<std::vector<float>>& rows) {
    // Builds one Owner per row in order, so an empty list yields no owners. A row of any length
    // other than 10 throws std::invalid_argument before any launcher runs.
    std::vector<Owner> owners;
    for (const auto& r : rows) {
        if (r.size() != 10) throw std::invalid_argument("owner rows hold 10 values");
        Owner o;
        // The float-to-int32 casts truncate toward zero, so ids must arrive as whole numbers: 2.9
        // becomes 2 and -0.5 becomes 0.
        o.transport_medium_id = static_cast<std::int32_t>(r[0]);
        o.transport_instance_id = static_cast<std::int32_t>(r[1]);
        // Any nonzero value, including a negative one such as -0.5, marks the owner active.
        o.active = r[2] != 0.0f ? 1 : 0;
        o.emissivity = r[3];
        o.sidedness = r[4];
        o.leaf_width = r[5];
        o.stomata_sides = r[6];
        o.sensible_derivative = r[7];
        o.latent_coefficient = r[8];
        o.ground_heat = r[9];
        owners.push_back(o);
    }
    return owners;
}

// The CPU state of `token` as the 30-plane table and convergence words.
py::tuple cpu_state_table(const vora::embree::EmbreeSceneManager& cpu, const py::dict& token) {
    // The token is resolved against a domain view built from the same CPU manager, so it must name
    // a state held by that manager.
    const vora::backend::ResidentTurbidDomains domains(cpu.turbid_domains());
    const auto& state = cpu.turbid_states().resolve(vora::turbid_state_token_from_dict(token), domains);
    std::vector<float> values;
    std::vector<std::uint32_t> words;
    vora::pack_turbid_state(state, values, words);
    // Each array_t built from a count and a pointer copies the data, so the returned arrays stay
    // valid after the local vectors go away.
    return py::make_tuple(py::array_t<float>(values.size(), values.data()),
                          py::array_t<std::uint32_t>(words.size(), words.data()));
}

// Commits the CPU radiation state `token` to the OptiX manager holding the
// same domain, as a device state with the same values and spectra.
py::dict commit_cpu_radiation_state(vora::SceneManager& scene, const vora::embree::EmbreeSceneManager& cpu,
                                    const py::dict& token) {
    // The state is packed exactly as in cpu_state_table. The device copy then holds the same
    // 30-plane table and convergence words that the CPU hook returns.
    const vora::backend::ResidentTurbidDomains cpu_domains(cpu.turbid_domains());
    const auto& state = cpu.turbid_states().resolve(vora::turbid_state_token_from_dict(token), cpu_domains);
    std::vector<float> values;
    std::vector<std::uint32_t> words;
    vora::pack_turbid_state(state, values, words);
    // The device token is built against the OptiX manager's own domains using the CPU state's
    // domain_id. The OptiX scene must therefore hold a domain with that id.
    const vora::backend::ResidentTurbidDomains domains(scene.turbid_domains());
    // Storage is a local value. Changes made by build_device_radiation reach the scene only
    // through the move into commit_device_turbid_radiation_state, after all four buffers are
    // filled.
    vora::TurbidStateStorage storage = scene.turbid_states();
    const auto& spectrum = state.spectrum;
    const auto device_token = storage.build_device_radiation(state.domain_id, domains, state.token.workflow_revision,
                                                             spectrum.wavelengths, spectrum.band_widths);
    std::vector<void*> buffers;
    // Each call allocates a device buffer, uploads the host bytes and returns the device address
    // as an integer. That integer form is what the commit call takes.
    const auto copy = [&](const void* data, std::uint64_t bytes) {
        void* pointer = nullptr;
        vora::check_cuda_call(cudaMalloc(&pointer, bytes), "hook allocation");
        // The pointer is recorded before the upload. A later throw can then free this buffer
        // together with every earlier one.
        buffers.push_back(pointer);
        cudaMemcpy(pointer, data, bytes, cudaMemcpyHostToDevice);
        return reinterpret_cast<std::uint64_t>(pointer);
    };
    try {
        // Byte counts assume 4-byte elements, which holds for float and uint32. For example, 300
        // table values give 1200 bytes.
        const std::uint64_t table = copy(values.data(), 4 * values.size());
        const std::uint64_t convergence = copy(words.data(), 4 * words.size());
        const std::uint64_t direct = copy(spectrum.absorbed_sw_direct.data(), 4 * spectrum.absorbed_sw_direct.size());
        const std::uint64_t diffuse =
            copy(spectrum.absorbed_sw_diffuse.data(), 4 * spectrum.absorbed_sw_diffuse.size());
        // The band count passed is the wavelength count narrowed to uint32. On success the buffers
        // are not freed here, so the committed state keeps using these addresses.
        scene.commit_device_turbid_radiation_state(std::move(storage), device_token, table, convergence, direct,
                                                   diffuse, static_cast<std::uint32_t>(spectrum.wavelengths.size()));
    } catch (...) {
        // Any failure, from allocation through the commit itself, frees every buffer allocated so
        // far and then rethrows the original exception.
        for (void* pointer : buffers) cudaFree(pointer);
        throw;
    }
    // The returned token names the OptiX backend, so later hooks resolve it against the device
    // state rather than the CPU one.
    return vora::turbid_state_token_to_dict(device_token, "optix", "optix.cuda.turbid_radiation");
}

// The static-physiology kernel over the CPU radiation state `token`, with the
// request's owners and the given iteration limit.
py::dict static_physiology_kernel(const vora::embree::EmbreeSceneManager& cpu, const py::dict& token_dict,
                                  const py::dict& request_dict, std::uint32_t max_iterations) {
    const vora::backend::ResidentTurbidDomains domains(cpu.turbid_domains());
    const auto token = vora::turbid_state_token_from_dict(token_dict);
    const auto& state = cpu.turbid_states().resolve(token, domains);
    const auto request = vora::backend::parse_turbid_static_physiology_request(request_dict);
    // The request is matched to the resident domain that the state belongs to. That domain's
    // sampling supplies the owner offsets and the owner count.
    const auto& resident = vora::backend::turbid_request_target(cpu.turbid_domains(), state.domain_id, request);
    std::vector<float> values;
    std::vector<std::uint32_t> words;
    vora::pack_turbid_state(state, values, words);
    const auto n = static_cast<std::uint32_t>(state.sample_ids.size());
    const auto owners = static_cast<std::uint32_t>(resident.sampling.owners.size());
    // HookArray sizes here are bytes. Each sample gets 30 planes of 4-byte floats, which is 120
    // bytes, so 10 samples need 1200. The single convergence word takes 4 bytes per sample.
    const HookArray source(values), offsets(resident.sampling.owner_offsets), out(120ull * n), convergence(4ull * n);
    // Only the an, gs, ci and phi_f fields are requested. The returned groups are converted to a
    // list beside the full state and convergence read back from the device.
    const auto groups = vora::backend::assemble_turbid_static_physiology_optix(
        source.address(), 0, offsets.address(), token, n, owners, request.owners.data, request.co2.data,
        request.relative_humidity.data, max_iterations, request.tolerance, out.address(), convergence.address(),
        {vora::backend::TurbidStateField::an, vora::backend::TurbidStateField::gs,
         vora::backend::TurbidStateField::ci, vora::backend::TurbidStateField::phi_f});
    py::dict d;
    d["state"] = out.read<float>();
    d["convergence"] = convergence.read<std::uint32_t>();
    d["groups"] = vora::turbid_component_groups_to_list(groups);
    return d;
}

// The sample count comes from sunlit alone. The shaded, p_sun and weights arrays must hold at
// least as many entries, because nothing here compares their sizes.
py::array_t<float> energy_source(const Floats& sunlit, const Floats& shaded, const Floats& p_sun,
                                 const Floats& weights, const Offsets& offsets,
                                 const std::vector<std::vector<float>>& rows,
                                 const std::vector<std::int32_t>& owner_instances, const Floats& instance_source) {
    const std::vector<Owner> owners = owners_of(rows);
    // The output buffer starts as a copy of instance_source. Whatever the reduction leaves
    // untouched keeps the caller's values.
    const HookArray ts(sunlit), th(shaded), p(p_sun), w(weights), o(offsets), out(instance_source);
    vora::backend::reduce_energy_source_optix(ts.address(), th.address(), p.address(), o.address(), w.address(),
                                              owners.data(), static_cast<std::uint32_t>(sunlit.size()),
                                              static_cast<std::uint32_t>(owners.size()), owner_instances.data(),
                                              out.address());
    return out.read<float>();
}

// The sample count and the output size both come from top, one 4-byte float per sample. Bottom
// must match, because nothing here checks it.
py::array_t<float> longwave_combine(const Floats& top, const Floats& bottom, const Offsets& offsets,
                                    const std::vector<std::vector<float>>& rows) {
    const std::vector<Owner> owners = owners_of(rows);
    const HookArray t(top), b(bottom), o(offsets), out(4 * top.size());
    vora::backend::combine_turbid_longwave_optix(t.address(), b.address(), o.address(), owners.data(),
                                                 static_cast<std::uint32_t>(top.size()),
                                                 static_cast<std::uint32_t>(owners.size()), out.address());
    return out.read<float>();
}

// One solve over the 30-plane `source` table; temperatures are rewritten.
py::dict energy_solve(const Floats& source, const Offsets& offsets, const Floats& longwave,
                      const std::vector<std::vector<float>>& rows, float air_temperature, float vapor_pressure,
                      std::int32_t newton_max_iterations, float newton_tolerance, float damping,
                      float convergence_tolerance, const Floats& sunlit, const Floats& shaded) {
    const std::vector<Owner> owners = owners_of(rows);
    // The sample count is taken from longwave. The state buffer gets 120 bytes per sample for 30
    // float planes, and the convergence and change buffers get 4 bytes each.
    const std::uint64_t n = longwave.size();
    const HookArray table(source), o(offsets), lw(longwave), ts(sunlit), th(shaded), state(120 * n), words(4 * n),
        change(4 * n);
    vora::backend::solve_energy_balance_samples_optix(
        table.address(), o.address(), lw.address(), owners.data(), static_cast<std::uint32_t>(n),
        static_cast<std::uint32_t>(owners.size()), air_temperature, vapor_pressure, newton_max_iterations,
        newton_tolerance, damping, convergence_tolerance, ts.address(), th.address(), state.address(),
        words.address(), change.address());
    py::dict d;
    d["state"] = state.read<float>();
    d["convergence"] = words.read<std::uint32_t>();
    d["change"] = change.read<float>();
    // The sunlit and shaded buffers are read back after the launch because the solve rewrites
    // these temperatures in place.
    d["sunlit"] = ts.read<float>();
    d["shaded"] = th.read<float>();
    return d;
}

// Max change and the converged flag are outputs passed by reference. The initial -1 and false are
// what Python sees if the launcher leaves them unwritten.
py::tuple energy_status(const Floats& change, const std::vector<std::uint32_t>& convergence,
                        const std::vector<std::vector<float>>& rows, const Offsets& offsets) {
    const std::vector<Owner> owners = owners_of(rows);
    const HookArray c(change), words(convergence), o(offsets);
    float max_change = -1.0f;
    bool all_converged = false;
    vora::backend::reduce_energy_status_optix(c.address(), words.address(), owners.data(), o.address(),
                                              static_cast<std::uint32_t>(change.size()),
                                              static_cast<std::uint32_t>(owners.size()), max_change, all_converged);
    return py::make_tuple(max_change, all_converged);
}

// The CPU's Newton solve of one leaf and its fluxes at the result.
py::tuple cpu_leaf_temperature(const std::vector<float>& row, float air_temperature, float vapor_pressure,
                               std::int32_t newton_max_iterations, float newton_tolerance, float shortwave,
                               float longwave, float t) {
    // The row goes through owners_of, so it must hold 10 values. A valid row yields exactly one
    // owner, which keeps front() defined.
    const Owner owner = owners_of({row}).front();
    // The braced fields follow TurbidLeafAir's declaration order: air temperature, vapor pressure,
    // iteration limit, tolerance.
    const vora::backend::TurbidLeafAir air{air_temperature, vapor_pressure, newton_max_iterations, newton_tolerance};
    const auto leaf = vora::backend::solve_turbid_leaf_temperature(owner, air, shortwave, longwave, t);
    // Only the solved temperature and the converged flag are returned to Python.
    return py::make_tuple(leaf.temperature, leaf.converged);
}

// The message of each launcher given a null input.
std::vector<std::string> kernel_refusals() {
    // Messages keep the call order: static physiology, energy source, longwave, solve, status. A
    // launcher that does not throw records "accepted". Exceptions other than std::invalid_argument
    // propagate out of the hook.
    std::vector<std::string> messages;
    const auto refused = [&](auto call) {
        try {
            call();
            messages.emplace_back("accepted");
        } catch (const std::invalid_argument& e) {
            messages.emplace_back(e.what());
        }
    };
    const Owner owner;
    const vora::turbid::TurbidStaticPhysiologyOwnerParameters plant;
    const float value = 1.0f;
    // Three real 4096-byte device buffers supply non-null addresses. Each call then has only its
    // one deliberately bad argument.
    const HookArray a(4096), b(4096), c(4096);
    const std::uint64_t x = a.address(), y = b.address(), z = c.address();
    float max_change = 0.0f;
    bool all = false;
    refused([&] {
        // The relative-humidity pointer is the null input here.
        vora::backend::assemble_turbid_static_physiology_optix(x, 0, y, {}, 1, 1, &plant, &value, nullptr, 1, 0.1f,
                                                               z, x, {vora::backend::TurbidStateField::an});
    });
    // The owner-instance pointer is the null input here.
    refused([&] { vora::backend::reduce_energy_source_optix(x, 0, y, z, x, &owner, 1, 1, nullptr, y); });
    // This call passes zero samples instead of a null pointer.
    refused([&] { vora::backend::combine_turbid_longwave_optix(x, y, z, &owner, 0, 1, x); });
    refused([&] {
        // The sunlit temperature address is passed as 0.
        vora::backend::solve_energy_balance_samples_optix(x, y, z, &owner, 1, 1, 290.0f, 1000.0f, 1, 0.1f, 1.0f,
                                                          0.1f, 0, y, z, x, y);
    });
    // The owner pointer is null.
    refused([&] { vora::backend::reduce_energy_status_optix(x, y, nullptr, z, 1, 1, max_change, all); });
    return messages;
}

// The host energy-balance path, which exists only to refuse.
void execute_energy_balance(vora::Simulator& simulator, vora::SceneManager& scene,
                            const vora::embree::EmbreeSceneManager& cpu, std::uint64_t domain_id) {
    // The resident domain is looked up in the CPU manager's domains and paired with two empty
    // braced arguments.
    vora::optix::execute_turbid_energy_balance(simulator, scene, cpu.turbid_domains().resident(domain_id), {}, {});
}

// Python names differ from the C++ function names. A cpu_ or optix_ prefix marks which backend
// each hook exercises.
void register_optix_turbid_process_hooks(py::module_& m) {
    m.def("cpu_turbid_state_table", &cpu_state_table);
    m.def("optix_commit_cpu_radiation_state", &commit_cpu_radiation_state);
    m.def("optix_static_physiology_kernel", &static_physiology_kernel);
    m.def("optix_energy_source", &energy_source);
    m.def("optix_longwave_combine", &longwave_combine);
    m.def("optix_energy_solve", &energy_solve);
    m.def("optix_energy_status", &energy_status);
    m.def("cpu_turbid_leaf_temperature", &cpu_leaf_temperature);
    m.def("optix_turbid_process_kernel_refusals", &kernel_refusals);
    m.def("optix_execute_turbid_energy_balance", &execute_energy_balance);
}

// Initializing this namespace-scope constant registers the hooks when the translation unit's
// static objects are initialized, with no explicit call.
const bool registered = vora::testing::add_hook_registration(&register_optix_turbid_process_hooks);

}  // namespace

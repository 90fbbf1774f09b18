// The Python functions of the turbid processes: run on a committed domain,
// package the new state, pass the packaging fault point, then commit.

#include <cstdint>
#include <string>
#include <utility>

#include "cpu/embree_scene_manager.h"
#include "cpu/turbid_embree_commits.h"
#include "cpu/turbid_embree_executors.h"
#include "cuda/turbid_process_staging.h"
#include "cuda/turbid_radiation_staging.h"
#include "python/module/define_module.h"
#include "python/module/numpy_helpers.h"
#include "python/turbid/passive_source_contract.h"
#include "python/turbid/turbid_process_dicts.h"
#include "python/turbid/turbid_request_parsing.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_state_aggregation.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {
namespace {

using backend::TurbidStateField;
using embree::EmbreeSceneManager;

// Only these fields are averaged per owner: the first list after static physiology, the second
// after energy balance.
constexpr TurbidStateField physiology_fields[] = {TurbidStateField::an, TurbidStateField::gs, TurbidStateField::ci,
                                                  TurbidStateField::phi_f};
constexpr TurbidStateField energy_balance_fields[] = {TurbidStateField::temperature, TurbidStateField::absorbed_lw_top,
                                                      TurbidStateField::sensible_heat, TurbidStateField::latent_heat,
                                                      TurbidStateField::emitted_longwave};

// Leaf-area weighted per-owner means of a radiation state.
std::vector<TurbidRadiationGroupResult> radiation_groups(const backend::OwnedTurbidState& state,
                                                         const TurbidDomainStorage::Resident& resident) {
    // Per-band sums below index into the spectrum, so a state without wavelengths or from another
    // stage is rejected up front.
    if (state.token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation) ||
        state.spectrum.wavelengths.empty()) {
        throw std::invalid_argument("Turbid radiation aggregation requires a radiation-stage token");
    }
    const auto& sampling = resident.sampling;
    const std::size_t bands = state.spectrum.wavelengths.size();
    std::vector<TurbidRadiationGroupResult> groups;
    // owner_offsets has one more entry than owners, and owner o covers the samples in
    // [owner_offsets[o], owner_offsets[o + 1]).
    groups.reserve(sampling.owners.size());
    for (std::size_t o = 0; o < sampling.owners.size(); ++o) {
        TurbidRadiationGroupResult g;
        g.instance_id = sampling.owners[o].instance_id;
        g.component_id = sampling.owners[o].component_id;
        g.absorbed_sw_direct.assign(bands, 0.0);
        g.absorbed_sw_diffuse.assign(bands, 0.0);
        const std::uint64_t first = sampling.owner_offsets[o];
        const std::uint64_t last = sampling.owner_offsets[o + 1];
        g.support = last - first;
        for (std::uint64_t s = first; s < last; ++s) {
            g.leaf_area += static_cast<double>(state.sample_weights[s]);
        }
        // Owners with no samples skip the division by a zero leaf area and report zero support,
        // p_sun and absorption. For example, weights 1 and 3 give w = 0.25 and 0.75, so p_sun
        // values 0 and 1 average to 0.75.
        if (first < last) {
            for (std::uint64_t s = first; s < last; ++s) {
                const double w = static_cast<double>(state.sample_weights[s]) / g.leaf_area;
                g.p_sun += w * state.p_sun[s];
                for (std::size_t b = 0; b < bands; ++b) {
                    // Spectra are laid out sample-major with the band fastest, so sample s, band b
                    // is at s * bands + b.
                    g.absorbed_sw_direct[b] += w * state.spectrum.absorbed_sw_direct[s * bands + b];
                    g.absorbed_sw_diffuse[b] += w * state.spectrum.absorbed_sw_diffuse[s * bands + b];
                }
            }
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

// The result dict of a state process that reports per-owner aggregates.
py::dict component_result(py::dict token, const std::vector<backend::TurbidComponentAggregate>& groups,
                          const char* backend, const char* workflow, const char* executor) {
    py::dict result;
    result["state_token"] = std::move(token);
    result["groups"] = turbid_component_groups_to_list(groups);
    result["diagnostics"] = "components";
    result["backend"] = backend;
    result["workflow"] = workflow;
    result["executor"] = executor;
    result["native"] = true;
    return result;
}

// The packaging fault point, the state commit and the counter, in that order.
void publish(EmbreeSceneManager& scene, TurbidStateStorage&& storage) {
    // The fault point runs before the commit, so an injected packaging failure leaves the
    // committed states unchanged and the counter is not incremented.
    scene.fail_turbid_commit_if("state_packaging");
    commit_turbid_states_embree(scene, std::move(storage));
    scene.turbid_residency().states.aggregate_download_count += 1;
}

py::dict execute_radiation_embree(EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& request_dict) {
    // The domain is checked before the request is parsed, so an unknown domain is reported ahead
    // of any request error.
    backend::check_turbid_domain_known(scene.turbid_domains(), domain_id);
    const backend::OwnedTurbidRadiationRequest request = backend::parse_turbid_radiation_request(request_dict);
    const TurbidDomainStorage::Resident& resident =
        backend::turbid_request_target(scene.turbid_domains(), domain_id, request);
    TurbidStateSoA values = embree::execute_turbid_radiation_field(scene, resident, request);
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    // The new state is built in this local storage object and becomes part of the scene only
    // through the commit in publish.
    TurbidStateStorage storage = scene.turbid_states();
    const turbid::TurbidStateToken token = storage.build(domain_id, domains, std::move(values));
    // The built state is resolved from the local storage because the scene does not hold it until
    // publish.
    const backend::OwnedTurbidState& state = storage.resolve(token, domains);
    // The result is built before publish. If the fault point or the commit throws, the exception
    // propagates and no result is returned.
    py::dict result = turbid_radiation_result_dict(token, state.spectrum.wavelengths, radiation_groups(state, resident),
                                                   "embree", "embree.cpp.turbid_radiation");
    publish(scene, std::move(storage));
    return result;
}

// Static physiology and energy balance: resolve the input state, run, build,
// aggregate the process's fields.
template <typename Request, typename Parse, typename Execute>
py::dict execute_from_state_embree(EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& request_dict,
                                   Parse parse, Execute execute, std::span<const TurbidStateField> fields,
                                   py::dict (*token_to_dict)(const turbid::TurbidStateToken&, std::string_view,
                                                             std::string_view),
                                   const char* workflow, const char* executor) {
    backend::check_turbid_domain_known(scene.turbid_domains(), domain_id);
    const Request request = parse(request_dict);
    const TurbidDomainStorage::Resident& resident =
        backend::turbid_request_target(scene.turbid_domains(), domain_id, request);
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    // if constexpr picks the request's input token: static physiology reads its radiation token,
    // and energy balance reads its source token.
    const turbid::TurbidStateToken& input =
        [&]() -> const turbid::TurbidStateToken& {
        if constexpr (std::is_same_v<Request, backend::OwnedTurbidStaticPhysiologyRequest>) {
            return request.radiation_token;
        } else {
            return request.source_token;
        }
    }();
    // The input is resolved against the scene's committed states, so it must come from an earlier,
    // published process.
    const backend::OwnedTurbidState source = scene.turbid_states().resolve(input, domains);
    TurbidStateSoA values = execute(scene, resident, request, source);
    TurbidStateStorage storage = scene.turbid_states();
    const turbid::TurbidStateToken token = storage.build(domain_id, domains, std::move(values));
    // Aggregation reads the new state from the local storage, over only the given field list.
    const auto groups = backend::aggregate_turbid_state_host(storage, token, domains, fields);
    py::dict result = component_result(token_to_dict(token, "embree", executor), groups, "embree", workflow, executor);
    publish(scene, std::move(storage));
    return result;
}

py::dict execute_static_physiology_embree(EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
    return execute_from_state_embree<backend::OwnedTurbidStaticPhysiologyRequest>(
        scene, domain_id, request, backend::parse_turbid_static_physiology_request,
        embree::execute_turbid_static_physiology, physiology_fields, turbid_static_physiology_token_to_dict,
        "turbid_static_physiology", "embree.cpp.turbid_static_physiology");
}

py::dict execute_energy_balance_embree(EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
    return execute_from_state_embree<backend::OwnedTurbidEnergyBalanceRequest>(
        scene, domain_id, request, backend::parse_turbid_energy_balance_request, embree::execute_turbid_energy_balance,
        energy_balance_fields, turbid_energy_balance_token_to_dict, "turbid_energy_balance",
        "embree.cpp.turbid_energy_balance");
}

// The packaging fault point, the commit and the aggregate-download count, in
// that order.
template <typename Scene, typename Commit>
void publish_staged(Scene& scene, Commit&& commit) {
    // This is the same order as publish, but the counter lives in turbid_tables().state_counters
    // here.
    scene.fail_turbid_commit_if("state_packaging");
    commit();
    scene.turbid_tables().state_counters.aggregate_download_count += 1;
}

// Stages on the device, packages, passes the packaging fault point, commits.
py::dict execute_radiation_vulkan(vulkan::VulkanSceneManager& scene, std::uint64_t domain_id,
                                  const py::dict& request_dict) {
    backend::check_turbid_domain_known(scene.turbid_domains(), domain_id);
    const backend::OwnedTurbidRadiationRequest request = backend::parse_turbid_radiation_request(request_dict);
    const TurbidDomainStorage::Resident& resident =
        backend::turbid_request_target(scene.turbid_domains(), domain_id, request);
    auto staged = scene.stage_turbid_radiation_field(resident, request);
    // at() throws std::out_of_range if the staged states lack the staged token's id. That happens
    // before anything is committed.
    py::dict result = turbid_radiation_result_dict(
        staged.token, staged.states.states.at(staged.token.state_id).spectrum.wavelengths, staged.groups, "vulkan",
        "vulkan.slang.turbid_radiation");
    // The lambda captures by reference, and staged is moved into the commit only after the fault
    // point has passed.
    publish_staged(scene, [&] { scene.commit_turbid_radiation_field(std::move(staged)); });
    return result;
}

// The processes that stage a new state from a committed input state on a device.
struct StaticPhysiologyProcess {
    using Request = backend::OwnedTurbidStaticPhysiologyRequest;
    // These process traits give execute_staged its parser, its token-to-dict function, its
    // workflow label and the request token used as input.
    static constexpr auto parse = backend::parse_turbid_static_physiology_request;
    static constexpr auto token_to_dict = turbid_static_physiology_token_to_dict;
    static constexpr const char* workflow = "turbid_static_physiology";
    static const turbid::TurbidStateToken& input(const Request& request) { return request.radiation_token; }
};

struct EnergyBalanceProcess {
    using Request = backend::OwnedTurbidEnergyBalanceRequest;
    static constexpr auto parse = backend::parse_turbid_energy_balance_request;
    static constexpr auto token_to_dict = turbid_energy_balance_token_to_dict;
    static constexpr const char* workflow = "turbid_energy_balance";
    static const turbid::TurbidStateToken& input(const Request& request) { return request.source_token; }
};

// A device backend's stage and commit of the staged processes.
struct VulkanTurbidStaging {
    // The executor label is executor_prefix followed by the workflow, for example "vulkan.slang."
    // + "turbid_energy_balance".
    static constexpr const char* name = "vulkan";
    static constexpr const char* executor_prefix = "vulkan.slang.";
    vulkan::VulkanSceneManager& scene;

    // The overload is chosen by request type, so each Process's Request maps to its own stage
    // call.
    auto stage(const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidStaticPhysiologyRequest& request,
               const turbid::TurbidStateToken& input) {
        return scene.stage_turbid_static_physiology(resident, request, input);
    }
    auto stage(const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidEnergyBalanceRequest& request,
               const turbid::TurbidStateToken& input) {
        return scene.stage_turbid_energy_balance(resident, request, input);
    }
    // Commit overloads are chosen by the type of the staged record that the matching stage call
    // returned.
    void commit(vulkan::VulkanSceneManager::StagedTurbidStaticPhysiology&& staged) {
        scene.commit_turbid_static_physiology(std::move(staged));
    }
    void commit(vulkan::VulkanSceneManager::StagedTurbidEnergyBalance&& staged) {
        scene.commit_turbid_energy_balance(std::move(staged));
    }
};

struct OptixTurbidStaging {
    static constexpr const char* name = "optix";
    static constexpr const char* executor_prefix = "optix.cuda.";
    // Both members are references, so this struct must not outlive the simulator and scene it was
    // built from.
    Simulator& simulator;
    SceneManager& scene;

    auto stage(const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidStaticPhysiologyRequest& request,
               const turbid::TurbidStateToken& input) {
        return optix::stage_turbid_static_physiology(simulator, scene, resident, request, input);
    }
    auto stage(const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidEnergyBalanceRequest& request,
               const turbid::TurbidStateToken& input) {
        return optix::stage_turbid_energy_balance(simulator, scene, resident, request, input);
    }
    void commit(optix::StagedTurbidStaticPhysiology&& staged) {
        optix::commit_turbid_static_physiology(scene, std::move(staged));
    }
    void commit(optix::StagedTurbidEnergyBalance&& staged) {
        optix::commit_turbid_energy_balance(scene, std::move(staged));
    }
};

// Stages on the device, packages, passes the packaging fault point, commits,
// counts the aggregate download.
template <typename Process, typename Staging>
py::dict execute_staged(Staging staging, std::uint64_t domain_id, const py::dict& request_dict) {
    // Both staging types expose a scene member, and that scene must provide turbid_domains,
    // fail_turbid_commit_if and turbid_tables.
    auto& scene = staging.scene;
    backend::check_turbid_domain_known(scene.turbid_domains(), domain_id);
    const typename Process::Request request = Process::parse(request_dict);
    const TurbidDomainStorage::Resident& resident =
        backend::turbid_request_target(scene.turbid_domains(), domain_id, request);
    auto staged = staging.stage(resident, request, Process::input(request));
    // executor is owned by this frame. Its c_str() is only used while component_result builds the
    // dict, and conversion to a Python string happens there.
    const std::string executor = std::string(Staging::executor_prefix) + Process::workflow;
    py::dict result = component_result(Process::token_to_dict(staged.token, Staging::name, executor), staged.groups,
                                       Staging::name, Process::workflow, executor.c_str());
    // staging is captured by reference so the commit runs on the same scene whose domains were
    // checked above.
    publish_staged(scene, [&] { staging.commit(std::move(staged)); });
    return result;
}

py::dict execute_static_physiology_vulkan(vulkan::VulkanSceneManager& scene, std::uint64_t domain_id,
                                          const py::dict& request) {
    return execute_staged<StaticPhysiologyProcess>(VulkanTurbidStaging{scene}, domain_id, request);
}

py::dict execute_energy_balance_vulkan(vulkan::VulkanSceneManager& scene, std::uint64_t domain_id,
                                       const py::dict& request) {
    return execute_staged<EnergyBalanceProcess>(VulkanTurbidStaging{scene}, domain_id, request);
}

py::dict execute_static_physiology_optix(Simulator& simulator, SceneManager& scene, std::uint64_t domain_id,
                                         const py::dict& request) {
    return execute_staged<StaticPhysiologyProcess>(OptixTurbidStaging{simulator, scene}, domain_id, request);
}

py::dict execute_energy_balance_optix(Simulator& simulator, SceneManager& scene, std::uint64_t domain_id,
                                      const py::dict& request) {
    return execute_staged<EnergyBalanceProcess>(OptixTurbidStaging{simulator, scene}, domain_id, request);
}

// Stages the radiation field on the OptiX device, packages, passes the
// packaging fault point, commits; the staged record frees what it still owns.
py::dict execute_radiation_optix(Simulator& simulator, SceneManager& scene, std::uint64_t domain_id,
                                 const py::dict& request_dict) {
    backend::check_turbid_domain_known(scene.turbid_domains(), domain_id);
    const backend::OwnedTurbidRadiationRequest request = backend::parse_turbid_radiation_request(request_dict);
    const TurbidDomainStorage::Resident& resident =
        backend::turbid_request_target(scene.turbid_domains(), domain_id, request);
    optix::StagedTurbidRadiation staged = optix::stage_turbid_radiation_field(simulator, scene, resident, request);
    const auto& spectrum = staged.states.states.at(staged.token.state_id).spectrum;
    py::dict result = turbid_radiation_result_dict(staged.token, spectrum.wavelengths, staged.groups, "optix",
                                                   "optix.cuda.turbid_radiation");
    publish_staged(scene, [&] { optix::commit_turbid_radiation_field(scene, std::move(staged)); });
    return result;
}

// The unnamed object argument is ignored. mode is cast to unsigned, so a negative mode such as -1
// arrives as 4294967295.
template <const char* Backend, const char* Executor>
py::dict passive_source(const py::object&, std::int32_t mode, float reflected, float thermal, float sif) {
    return evaluate_passive_source_contract(static_cast<std::uint32_t>(mode), Backend, Executor, reflected, thermal,
                                            sif);
}

// These are arrays with static storage so they can serve as const char* template arguments of
// passive_source.
constexpr char embree_name[] = "embree";
constexpr char optix_name[] = "optix";
constexpr char vulkan_name[] = "vulkan";
constexpr char embree_contract[] = "embree.cpp.passive_source_contract";
constexpr char optix_contract[] = "optix.cpp.passive_source_contract";
constexpr char vulkan_contract[] = "vulkan.cpp.passive_source_contract";

}  // namespace

// Registers four functions for each of the three backends: a passive-source contract test,
// radiation, static physiology and energy balance.
void register_turbid_process_bindings(py::module_& m) {
    m.def("_test_passive_source_contract_embree", &passive_source<embree_name, embree_contract>);
    m.def("_execute_turbid_radiation_field_embree", &execute_radiation_embree);
    m.def("_execute_turbid_static_physiology_embree", &execute_static_physiology_embree);
    m.def("_execute_turbid_energy_balance_embree", &execute_energy_balance_embree);
    m.def("_test_passive_source_contract_optix", &passive_source<optix_name, optix_contract>);
    m.def("_execute_turbid_radiation_field_optix", &execute_radiation_optix);
    m.def("_execute_turbid_static_physiology_optix", &execute_static_physiology_optix);
    m.def("_execute_turbid_energy_balance_optix", &execute_energy_balance_optix);
    m.def("_test_passive_source_contract_vulkan", &passive_source<vulkan_name, vulkan_contract>);
    m.def("_execute_turbid_radiation_field_vulkan", &execute_radiation_vulkan);
    m.def("_execute_turbid_static_physiology_vulkan", &execute_static_physiology_vulkan);
    m.def("_execute_turbid_energy_balance_vulkan", &execute_energy_balance_vulkan);
}

}  // namespace vora

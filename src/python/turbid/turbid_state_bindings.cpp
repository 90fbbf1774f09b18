// The Python functions of turbid states: builds from caller values,
// aggregation, residency and the weighted-reduction self-test.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "cpu/turbid_embree_commits.h"
#include "optix/scene_manager.h"
#include "python/module/define_module.h"
#include "python/module/numpy_helpers.h"
#include "python/module/request_values.h"
#include "python/module/sequence_items.h"
#include "python/turbid/turbid_aggregate_dicts.h"
#include "python/turbid/turbid_state_parsing.h"
#include "python/turbid/turbid_state_token_dict.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_state_aggregation.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {
namespace {

using embree::EmbreeSceneManager;

// Declared ahead so that EmbreeTurbidStates::sample_values can call it before its definition
// below.
TurbidStateSampleDiagnostics host_state_samples(const backend::OwnedTurbidState& state,
                                                const std::vector<std::uint64_t>& rows,
                                                const std::vector<backend::TurbidStateField>& fields);

// What the state functions need of the CPU scene manager.
struct EmbreeTurbidStates {
    // These static names are read as Backend::backend_name and so on by the templated functions
    // below, and they go into every result dict.
    static constexpr std::string_view backend_name = "embree";
    static constexpr std::string_view build_executor = "embree.cpp.turbid_state";
    static constexpr std::string_view aggregation_executor = "embree.cpp.turbid_state_reduction";
    static constexpr std::string_view weighted_executor = "embree.cpp.turbid_state_weighted_test";

    // Held by reference. A fresh adapter is built around the scene for each Python call.
    EmbreeSceneManager& scene;

    // Each call wraps the scene's domain table anew, so the view always reflects what is committed
    // now.
    backend::ResidentTurbidDomains domains() const { return backend::ResidentTurbidDomains(scene.turbid_domains()); }
    const TurbidStateStorage& states() const { return scene.turbid_states(); }
    void fail_commit_if(const char* stage) { scene.fail_turbid_commit_if(stage); }
    void commit(TurbidStateStorage&& storage) { commit_turbid_states_embree(scene, std::move(storage)); }
    // aggregate_turbid_state bumps exactly one download counter here on each successful call.
    TurbidStateCounters& counters() { return scene.turbid_residency().states; }
    std::vector<backend::TurbidComponentAggregate> groups(const turbid::TurbidStateToken& token,
                                                          const std::vector<backend::TurbidStateField>& fields) const {
        // Aggregates on the host from the committed states, with the given token checked against
        // the domain view.
        return backend::aggregate_turbid_state_host(states(), token, domains(), fields);
    }
    // The token is unused because the host already has the resolved state, and values are read
    // straight from its columns.
    TurbidStateSampleDiagnostics sample_values(const turbid::TurbidStateToken&, const backend::OwnedTurbidState& state,
                                               const std::vector<std::uint64_t>& rows,
                                               const std::vector<backend::TurbidStateField>& fields) const {
        return host_state_samples(state, rows, fields);
    }
};

// Executor names of the GPU backends' state functions.
struct VulkanStateNames {
    // Holds only names. DeviceTurbidStates inherits them so that the Backend::... lookups resolve.
    static constexpr std::string_view backend_name = "vulkan";
    static constexpr std::string_view build_executor = "vulkan.slang.turbid_state";
    static constexpr std::string_view aggregation_executor = "vulkan.slang.turbid_state_reduction";
    static constexpr std::string_view weighted_executor = "vulkan.slang.turbid_state_weighted_test";
};

struct OptixStateNames {
    static constexpr std::string_view backend_name = "optix";
    static constexpr std::string_view build_executor = "optix.cuda.turbid_state";
    static constexpr std::string_view aggregation_executor = "optix.cuda.turbid_state_reduction";
    static constexpr std::string_view weighted_executor = "optix.cuda.turbid_state_weighted_test";
};

// What the state functions need of a GPU scene manager with resident tables.
template <typename Scene, typename Names>
struct DeviceTurbidStates : Names {
    explicit DeviceTurbidStates(Scene& scene) : scene(scene) {}

    Scene& scene;

    backend::ResidentTurbidDomains domains() const { return backend::ResidentTurbidDomains(scene.turbid_domains()); }
    const TurbidStateStorage& states() const { return scene.turbid_states(); }
    void fail_commit_if(const char* stage) { scene.fail_turbid_commit_if(stage); }
    void commit(TurbidStateStorage&& storage) { scene.commit_turbid_states(std::move(storage)); }
    // Device counters live in the scene's turbid tables, not in a residency record as they do for
    // Embree.
    TurbidStateCounters& counters() { return scene.turbid_tables().state_counters; }
    std::vector<backend::TurbidComponentAggregate> groups(const turbid::TurbidStateToken& token,
                                                          const std::vector<backend::TurbidStateField>& fields) const {
        return scene.aggregate_turbid_state(token, fields);
    }
    // The host state copy is ignored, and the device scene reads the chosen rows itself, by token.
    TurbidStateSampleDiagnostics sample_values(const turbid::TurbidStateToken& token, const backend::OwnedTurbidState&,
                                               const std::vector<std::uint64_t>& rows,
                                               const std::vector<backend::TurbidStateField>& fields) const {
        return scene.diagnostic_turbid_state_samples(token, rows, fields);
    }
};

// The order matters. The domain's sample count fixes the array length every state column must
// have, for example 4 samples requires shape (4,). The build then runs on a copy of the committed
// states, and the token dict is made before fail_commit_if and commit. A failure in parsing,
// building or dict conversion therefore leaves the scene's states as they were.
template <typename Backend>
py::dict build_turbid_state(Backend backend, std::uint64_t domain_id, const py::dict& state) {
    const auto domains = backend.domains();
    const std::uint64_t samples = domains.resident(domain_id).samples.size();
    TurbidStateSoA values = parse_turbid_state_soa(state, samples);
    // States() returns a const reference, so this declaration copies the storage. build() changes
    // only the copy until commit() hands it over.
    TurbidStateStorage storage = backend.states();
    const turbid::TurbidStateToken token = storage.build(domain_id, domains, std::move(values));
    py::dict result = turbid_state_token_to_dict(token, Backend::backend_name, Backend::build_executor);
    backend.fail_commit_if("state_packaging");
    backend.commit(std::move(storage));
    return result;
}

// The requested sample identifiers, converted before any state is looked up:
// a conversion runs caller code, which may commit another state.
std::vector<std::uint64_t> requested_sample_ids(const py::object& requested) {
    // Anything other than a sequence is refused with TypeError. An empty sequence yields an empty
    // list, and each item must convert to an unsigned 64-bit value.
    if (!py::isinstance<py::sequence>(requested)) {
        throw py::type_error("requested Turbid diagnostic sample IDs must be a sequence");
    }
    std::vector<std::uint64_t> ids;
    for (const py::handle item : sequence_items(requested)) {
        ids.push_back(request_value_as<std::uint64_t>(item, "sample_ids"));
    }
    return ids;
}

// Positions in the state's sample order of the requested sample identifiers.
std::vector<std::uint64_t> requested_sample_rows(const backend::OwnedTurbidState& state,
                                                 const std::vector<std::uint64_t>& requested) {
    // Maps each resident sample ID to its row. If an ID repeated, emplace would keep its first
    // row.
    std::unordered_map<std::uint64_t, std::uint64_t> index;
    index.reserve(state.sample_ids.size());
    for (std::size_t i = 0; i < state.sample_ids.size(); ++i) {
        index.emplace(state.sample_ids[i], i);
    }
    std::vector<std::uint64_t> rows;
    rows.reserve(requested.size());
    // Rows follow the request order, and a repeated request yields the same row twice. For
    // example, with state IDs [7, 3, 9], a request for [9, 7] gives rows [2, 0]. An ID not in the
    // state raises ValueError.
    for (const std::uint64_t id : requested) {
        const auto found = index.find(id);
        if (found == index.end()) {
            throw py::value_error("requested Turbid diagnostic sample ID is not resident");
        }
        rows.push_back(found->second);
    }
    return rows;
}

// The chosen samples' values, read from the host state.
TurbidStateSampleDiagnostics host_state_samples(const backend::OwnedTurbidState& state,
                                                const std::vector<std::uint64_t>& rows,
                                                const std::vector<backend::TurbidStateField>& fields) {
    // Gathers the column values at the given rows. Rows come from requested_sample_rows, so each
    // one indexes a real sample.
    const auto pick = [&rows](const std::vector<float>& column) {
        std::vector<float> values;
        values.reserve(rows.size());
        for (const std::uint64_t r : rows) values.push_back(column[r]);
        return values;
    };
    TurbidStateSampleDiagnostics out;
    out.p_sun = pick(state.p_sun);
    // One entry per requested field, in request order, with both the sunlit and the shaded values.
    // The field is stored as its uint8 code.
    for (const backend::TurbidStateField field : fields) {
        out.fields.push_back({static_cast<std::uint8_t>(field), pick(state.sunlit.column(field)),
                              pick(state.shaded.column(field))});
    }
    return out;
}

py::dict sample_diagnostics_dict(const backend::OwnedTurbidState& state, const std::vector<std::uint64_t>& rows,
                                 const TurbidStateSampleDiagnostics& values) {
    // The IDs are recovered from the rows, so the output follows request order and lines up index
    // for index with the value arrays.
    std::vector<std::uint64_t> ids;
    ids.reserve(rows.size());
    for (const std::uint64_t r : rows) ids.push_back(state.sample_ids[r]);
    py::dict samples;
    samples["sample_id"] = uint64_vector_to_array(ids);
    samples["p_sun"] = float_vector_to_array(values.p_sun);
    for (const TurbidStateSampleFieldValues& field : values.fields) {
        py::dict branches;
        branches["sunlit"] = float_vector_to_array(field.sunlit);
        branches["shaded"] = float_vector_to_array(field.shaded);
        const auto code = static_cast<backend::TurbidStateField>(field.field);
        // Each field is keyed by its name and holds a {"sunlit", "shaded"} dict of arrays.
        samples[py::str(std::string(backend::turbid_state_field_name(code)))] = branches;
    }
    return samples;
}

template <typename Backend>
py::dict aggregate_turbid_state(Backend backend, const py::dict& token_dict, const py::object& names,
                                const std::string& diagnostics, const py::object& sample_ids) {
    // Only "components" and "samples" are accepted. Components mode forbids sample IDs and samples
    // mode requires them, and both checks run before the token or fields are parsed.
    const bool samples_mode = diagnostics == "samples";
    if (diagnostics == "components") {
        if (!sample_ids.is_none()) {
            throw py::value_error("requested sample IDs require diagnostics='samples'");
        }
    } else if (samples_mode) {
        if (sample_ids.is_none()) {
            throw py::value_error("sample diagnostics require explicit requested sample IDs");
        }
    } else {
        throw py::value_error("Turbid diagnostics must be 'components' or 'samples'");
    }
    const turbid::TurbidStateToken token = turbid_state_token_from_dict(token_dict);
    const std::vector<backend::TurbidStateField> fields = parse_turbid_state_field_list(names);
    // Field names are parsed and checked before any state is touched, so a bad field list raises
    // without moving a counter.
    backend::check_turbid_aggregation_fields(fields);
    // The requested samples are found before the reduction, so that an unknown
    // one is refused before any counter moves.
    const std::vector<std::uint64_t> requested =
        samples_mode ? requested_sample_ids(sample_ids) : std::vector<std::uint64_t>{};
    const backend::OwnedTurbidState* state = nullptr;
    std::vector<std::uint64_t> rows;
    if (samples_mode) {
        // Resolving the token against the current domains refuses a stale or unknown token before
        // the reduction runs. The pointer refers to the scene's stored state.
        state = &backend.states().resolve(token, backend.domains());
        rows = requested_sample_rows(*state, requested);
    }
    py::list groups;
    // Groups are appended in the order the backend returns them.
    for (const backend::TurbidComponentAggregate& group : backend.groups(token, fields)) {
        groups.append(turbid_component_aggregate_to_dict(group));
    }
    py::dict result;
    // The caller's token dict is echoed back unchanged rather than rebuilt from the parsed token.
    result["state_token"] = token_dict;
    result["groups"] = groups;
    result["diagnostics"] = diagnostics;
    result["backend"] = std::string(Backend::backend_name);
    result["workflow"] = "turbid_state_aggregation";
    result["executor"] = std::string(Backend::aggregation_executor);
    result["native"] = true;
    if (samples_mode) {
        result["samples"] = sample_diagnostics_dict(*state, rows, backend.sample_values(token, *state, rows, fields));
        // The counter moves only after the whole result is built, so a failed call leaves both
        // download counts unchanged.
        backend.counters().sample_download_count += 1;
    } else {
        backend.counters().aggregate_download_count += 1;
    }
    return result;
}

struct StateResidencyRow {
    std::uint64_t state_id;
    std::uint64_t domain_id;
    std::uint64_t state_revision;
    std::uint64_t buffer_generation_id;
};

// Rows are sorted by state_id, so the list order does not depend on how the caller gathered them.
// The counters are copied as they stand at the call.
py::dict state_residency_dict(std::vector<StateResidencyRow> rows, const TurbidStateCounters& c) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.state_id < b.state_id; });
    py::list list;
    for (const StateResidencyRow& r : rows) {
        py::dict row;
        row["state_id"] = r.state_id;
        row["domain_id"] = r.domain_id;
        row["state_revision"] = r.state_revision;
        row["buffer_generation_id"] = r.buffer_generation_id;
        list.append(row);
    }
    py::dict result;
    result["states"] = list;
    result["allocation_count"] = c.allocation_count;
    result["upload_count"] = c.upload_count;
    result["free_count"] = c.free_count;
    result["generation_count"] = c.generation_count;
    result["commit_count"] = c.commit_count;
    result["aggregate_download_count"] = c.aggregate_download_count;
    result["sample_download_count"] = c.sample_download_count;
    result["device_reduction_count"] = c.device_reduction_count;
    return result;
}

py::dict state_residency_embree(const EmbreeSceneManager& scene) {
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    const TurbidStateStorage& states = scene.turbid_states();
    std::vector<StateResidencyRow> rows;
    // Each ID comes from the storage itself, so at() finds its entry. Resolving against the
    // domains also checks that the stored token still matches them.
    for (const std::uint64_t id : backend::sorted_turbid_ids(states)) {
        const backend::OwnedTurbidState& state = states.resolve(states.states.at(id).token, domains);
        // No device buffers on the CPU: the revision stands for the generation.
        rows.push_back({id, state.domain_id, state.token.state_revision, state.token.state_revision});
    }
    return state_residency_dict(std::move(rows), scene.turbid_residency().states);
}

template <typename Scene>
py::dict device_state_residency(const Scene& scene) {
    std::vector<StateResidencyRow> rows;
    // Rows come straight from the device buffer table with no resolve step, and
    // state_residency_dict sorts them.
    for (const auto& [id, entry] : scene.turbid_tables().turbid_state_buffers) {
        rows.push_back({id, entry.domain_id, entry.state_revision, entry.buffer_generation_id});
    }
    return state_residency_dict(std::move(rows), scene.turbid_tables().state_counters);
}

// Backend supplies only the names that tag the moments dict, so both adapter kinds fit here.
template <typename Backend>
py::dict weighted_reduction_dict(const backend::TurbidMoments& moments) {
    py::dict result = turbid_moments_to_dict(moments);
    result["backend"] = std::string(Backend::backend_name);
    result["workflow"] = "turbid_state_weighted_reduction_test";
    result["executor"] = std::string(Backend::weighted_executor);
    result["native"] = true;
    return result;
}

// The state functions of a GPU backend; `suffix` ends their names.
template <typename Scene, typename Names>
void register_device_state_functions(py::module_& m, const std::string& suffix) {
    using States = DeviceTurbidStates<Scene, Names>;
    // Each name is the base name plus the suffix, for example "_build_turbid_state_optix". Each
    // lambda wraps the scene in a new adapter per call.
    m.def(("_build_turbid_state" + suffix).c_str(), [](Scene& scene, std::uint64_t domain_id, const py::dict& state) {
        return build_turbid_state(States{scene}, domain_id, state);
    });
    m.def(("_aggregate_turbid_state" + suffix).c_str(),
          [](Scene& scene, const py::dict& token, const py::object& fields, const std::string& diagnostics,
             const py::object& sample_ids) {
              return aggregate_turbid_state(States{scene}, token, fields, diagnostics, sample_ids);
          });
    m.def(("_debug_turbid_state_residency" + suffix).c_str(), &device_state_residency<Scene>);
    m.def(("_test_turbid_weighted_reduction" + suffix).c_str(),
          [](Scene& scene, const std::vector<float>& values, const std::vector<float>& weights) {
              // The reduction runs through the scene's own test entry point rather than the host
              // formula used for Embree.
              return weighted_reduction_dict<States>(scene.test_turbid_weighted_reduction(values, weights));
          });
}

}  // namespace

void register_turbid_state_bindings(py::module_& m) {
    // Registers the Embree functions by hand, because their adapter reads counters and commits
    // differently from the device adapter.
    m.def("_build_turbid_state_embree", [](EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& state) {
        return build_turbid_state(EmbreeTurbidStates{scene}, domain_id, state);
    });
    m.def("_aggregate_turbid_state_embree", [](EmbreeSceneManager& scene, const py::dict& token, const py::object& fields,
                                                const std::string& diagnostics, const py::object& sample_ids) {
        return aggregate_turbid_state(EmbreeTurbidStates{scene}, token, fields, diagnostics, sample_ids);
    });
    m.def("_debug_turbid_state_residency_embree", &state_residency_embree);
    // The host formula needs nothing of the manager.
    m.def("_test_turbid_weighted_reduction_embree",
          [](const EmbreeSceneManager&, const std::vector<float>& values, const std::vector<float>& weights) {
              return weighted_reduction_dict<EmbreeTurbidStates>(backend::weighted_turbid_reduction(values, weights));
          });
    // Both GPU sets reuse one template and differ only in the scene type, names and suffix.
    register_device_state_functions<SceneManager, OptixStateNames>(m, "_optix");
    register_device_state_functions<vulkan::VulkanSceneManager, VulkanStateNames>(m, "_vulkan");
}

}  // namespace vora

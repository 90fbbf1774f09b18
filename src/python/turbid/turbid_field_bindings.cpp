// The Python functions of orientation fields and source fields: builds,
// lookups, debug views and residency reports.

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "cpu/turbid_embree_commits.h"
#include "optix/scene_manager.h"
#include "python/module/define_module.h"
#include "python/module/numpy_helpers.h"
#include "python/turbid/turbid_field_parsing.h"
#include "python/turbid/turbid_field_token_dict.h"
#include "python/turbid/turbid_state_token_dict.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_field_lookup.h"
#include "turbid/state/turbid_source_fields.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {
namespace {

using embree::EmbreeSceneManager;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Residency report for one backend: one row per field and the backend's field counters, later
// turned into a dict by field_residency_dict.
struct FieldResidency {
    struct Row {
        std::uint64_t field_id, domain_id, field_revision, buffer_generation_id;
    };
    // Rows are sorted by field_id before a report is returned, on both the CPU and device paths.
    std::vector<Row> rows;
    TurbidFieldCounters counters;
};

// Declared here because the backend structs below call them before their definitions.
FieldResidency field_residency_embree(const EmbreeSceneManager& scene);
template <typename Scene>
FieldResidency device_field_residency(const Scene& scene);

// The committed storages of a scene manager and its fault points.
template <typename Manager>
struct TurbidFieldStores {
    // Holds a reference, so the backend structs passed by value to each function all act on the
    // same manager.
    Manager& scene;
    explicit TurbidFieldStores(Manager& manager) : scene(manager) {}

    // Builds a fresh view of the manager's committed domains on each call.
    backend::ResidentTurbidDomains domains() const { return backend::ResidentTurbidDomains(scene.turbid_domains()); }
    const TurbidStateStorage& states() const { return scene.turbid_states(); }
    const TurbidFieldStorage& fields() const { return scene.turbid_fields(); }
    // Forwards a named stage to the manager's fault point, which the build functions call after
    // packaging and before commit.
    void fail_commit_if(const char* stage) { scene.fail_turbid_commit_if(stage); }
};

// What the field functions need of the CPU scene manager.
struct EmbreeTurbidFields : TurbidFieldStores<EmbreeSceneManager> {
    static constexpr std::string_view backend_name = "embree";
    // False on the CPU; passed to every field and source build as its device-pending flag.
    static constexpr bool device_pending = false;
    static constexpr std::string_view field_executor = "embree.cpp.turbid_field";
    static constexpr std::string_view lookup_executor = "embree.cpp.turbid_field_lookup";
    static constexpr std::string_view thermal_executor = "embree.cpp.turbid_thermal_source";
    static constexpr std::string_view sif_executor = "embree.cpp.turbid_sif_source";

    using TurbidFieldStores::TurbidFieldStores;

    // Moves the whole built copy into the Embree scene through its turbid field commit.
    void commit(TurbidFieldStorage&& storage) { commit_turbid_fields_embree(scene, std::move(storage)); }
    FieldResidency residency() const { return field_residency_embree(scene); }

    // On the CPU the answer is computed here: descend the field's cell tree for the chosen owner
    // to the cell holding the point, then read that cell in the orientation bin of the direction,
    // for the given source kind.
    backend::TurbidFieldLookupResult answer(const backend::TurbidFieldToken&, const backend::OwnedTurbidField& field,
                                            std::uint64_t owner, const float* point, const float* direction,
                                            backend::TurbidFieldSourceKind kind) {
        const std::uint32_t match = backend::descend_turbid_field(field, owner, point);
        return backend::answer_turbid_field(field, match, backend::turbid_field_orientation_bin(direction), kind);
    }
    // Re-resolves the token against the current domains and states and reads the value kept on the
    // host.
    double integrated_source(const backend::TurbidFieldToken& token) const {
        return fields().resolve(token, domains(), states()).integrated_source;
    }
    // Returns copies of both spectral arrays of the resolved field, front first.
    std::pair<std::vector<float>, std::vector<float>> spectra(const backend::TurbidFieldToken& token) const {
        const backend::OwnedTurbidField& field = fields().resolve(token, domains(), states());
        return {field.spectral_source_front, field.spectral_source_back};
    }
};

// A GPU manager: fields committed, looked up and read on its device.
template <typename Manager>
struct DeviceTurbidFields : TurbidFieldStores<Manager> {
    using TurbidFieldStores<Manager>::TurbidFieldStores;
    using TurbidFieldStores<Manager>::scene;

    // Hands the built storage to the GPU manager's own commit.
    void commit(TurbidFieldStorage&& storage) { scene.commit_turbid_fields(std::move(storage)); }
    FieldResidency residency() const { return device_field_residency(scene); }

    backend::TurbidFieldLookupResult answer(const backend::TurbidFieldToken& token, const backend::OwnedTurbidField&,
                                            std::uint64_t owner, const float* point, const float* direction,
                                            backend::TurbidFieldSourceKind kind) {
        // The host-resolved field is unused here; the device lookup takes the token, and the owner
        // index is narrowed to 32 bits.
        return scene.lookup_turbid_field(token, static_cast<std::uint32_t>(owner), point, direction, kind);
    }
    double integrated_source(const backend::TurbidFieldToken& token) const {
        return scene.turbid_field_integrated_source(token);
    }
    std::pair<std::vector<float>, std::vector<float>> spectra(const backend::TurbidFieldToken& token) const {
        // Spectra are read back through the manager's diagnostic path and moved out of the read
        // result.
        TurbidFieldSpectra read = scene.diagnostic_turbid_field_spectra(token);
        return {std::move(read.front), std::move(read.back)};
    }
};

// The Vulkan manager assembles the topology on the device too.
struct VulkanTurbidFields : DeviceTurbidFields<vulkan::VulkanSceneManager> {
    static constexpr std::string_view backend_name = "vulkan";
    // True only for Vulkan among the three backends, so its field builds are told the device still
    // has work to do.
    static constexpr bool device_pending = true;
    static constexpr std::string_view field_executor = "vulkan.slang.turbid_field";
    static constexpr std::string_view lookup_executor = "vulkan.slang.turbid_field_lookup";
    static constexpr std::string_view thermal_executor = "vulkan.slang.turbid_thermal_source";
    static constexpr std::string_view sif_executor = "vulkan.slang.turbid_sif_source";
    using DeviceTurbidFields::DeviceTurbidFields;
};

// The OptiX manager: the host builds the topology, the device the values and the answers.
struct OptixTurbidFields : DeviceTurbidFields<SceneManager> {
    static constexpr std::string_view backend_name = "optix";
    // The OptiX manager reports no pending device step, like the CPU backend.
    static constexpr bool device_pending = false;
    static constexpr std::string_view field_executor = "optix.cuda.turbid_field";
    static constexpr std::string_view lookup_executor = "optix.cuda.turbid_field_lookup";
    static constexpr std::string_view thermal_executor = "optix.cuda.turbid_thermal_source";
    static constexpr std::string_view sif_executor = "optix.cuda.turbid_sif_source";
    using DeviceTurbidFields::DeviceTurbidFields;
};

// Parses the state token and channels first, then builds into a copy of the committed field
// storage; the result dict is packaged before the fault point, so a fault at packaging leaves the
// committed storage unchanged.
template <typename Backend>
py::dict build_turbid_field(Backend backend, const py::dict& token_dict, const py::dict& channels_dict,
                            std::uint64_t budget) {
    const turbid::TurbidStateToken token = turbid_state_token_from_dict(token_dict);
    const backend::TurbidFieldChannels channels = parse_turbid_field_channels(channels_dict);
    TurbidFieldStorage storage = backend.fields();
    const backend::TurbidFieldToken field =
        storage.build(backend.domains(), backend.states(), token, channels, budget, Backend::device_pending);
    py::dict result = turbid_field_token_to_dict(field, Backend::backend_name, Backend::field_executor);
    backend.fail_commit_if("field_packaging");
    backend.commit(std::move(storage));
    return result;
}

// Bounds hold six floats, the minimum x, y, z and then the maximum; both ends are inclusive, so
// with bounds 0..1 on every axis the point (1, 0.5, 0) is inside and (1.01, 0.5, 0) is not; a NaN
// coordinate fails every comparison and counts as outside.
bool inside_bounds(const float* bounds, const float* point) {
    for (int a = 0; a < 3; ++a) {
        if (!(point[a] >= bounds[a] && point[a] <= bounds[3 + a])) {
            return false;
        }
    }
    return true;
}

// Tests the point against the part's box and the part's own triangle range inside the relations'
// shared vertex and triangle arrays.
bool part_contains(const backend::TurbidRelationsView& relations, const TurbidScenePart& part, const float* point) {
    return backend::turbid_surface_contains_point(part.bounds_min, part.bounds_max, relations.vertices,
                                                  relations.triangles, part.triangle_offset, part.triangle_count,
                                                  point);
}

// One query's stable selection; the alias defaults to the reserved identifier, which stands for no
// alias.
struct OwnerSelector {
    std::uint64_t owner_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t resolved_alias_medium_id = turbid_reserved_identifier;
};

// The field owner that holds the point: by containment, or named by a selector.
std::uint64_t choose_field_owner(const backend::OwnedTurbidField& field, const backend::TurbidDomainSource& domains,
                                 const float* point, const std::optional<OwnerSelector>& selector) {
    // The returned value is an index into field.owners, not an owner identifier.
    const backend::TurbidRelationsView relations = domains.relations();
    if (!selector) {
        // Without a selector every field owner is tried: its box must hold the point, a relation
        // owner with the same instance, component and medium must exist, and one of that owner's
        // parts must contain the point.
        std::uint64_t candidates = 0;
        std::uint64_t chosen = 0;
        for (std::size_t j = 0; j < field.owners.size(); ++j) {
            if (!inside_bounds(field.owner_bounds.data() + 6 * j, point)) {
                continue;
            }
            const turbid::TurbidSampleOwner& owner = field.owners[j];
            const auto relation = std::find_if(relations.owners.begin(), relations.owners.end(), [&](const auto& r) {
                return r.instance_id == owner.instance_id && r.component_id == owner.component_id &&
                       r.medium_id == owner.medium_id;
            });
            if (relation == relations.owners.end()) {
                continue;
            }
            for (const TurbidScenePart& part : relations.parts) {
                if (part.owner_id == relation->owner_id && part_contains(relations, part, point)) {
                    ++candidates;
                    chosen = j;
                    // One containing part is enough for an owner, so it is counted at most once.
                    break;
                }
            }
        }
        // Exactly one owner must qualify: none means the point is outside the field, two or more
        // means the caller must give a selector.
        if (candidates == 0) {
            throw std::invalid_argument("Turbid field lookup is outside every field owner");
        }
        if (candidates > 1) {
            throw std::invalid_argument("Turbid field lookup is ambiguous without a stable owner/medium selector");
        }
        return chosen;
    }
    const OwnerSelector& s = *selector;
    // Owner and medium must be neither 0 nor the reserved identifier; the alias must not be 0 or
    // equal to the medium, but may be reserved to mean no alias.
    if (s.owner_id == 0 || s.owner_id == turbid_reserved_identifier || s.medium_id == 0 ||
        s.medium_id == turbid_reserved_identifier || s.resolved_alias_medium_id == s.medium_id ||
        s.resolved_alias_medium_id == 0) {
        throw std::invalid_argument("Turbid field owner selection requires stable owner and medium IDs");
    }
    // The selected owner must belong to the field's own domain, found through the domain key of
    // the field token's domain.
    const std::uint64_t key = domains.resident(field.token.domain_id).domain_key;
    const auto relation = std::find_if(relations.owners.begin(), relations.owners.end(),
                                       [&](const auto& r) { return r.owner_id == s.owner_id; });
    if (relation == relations.owners.end() || relation->medium_id != s.medium_id || relation->domain_key != key) {
        throw std::invalid_argument("Turbid field owner selector does not belong to this domain");
    }
    // A part matches when it has the selected owner and exactly the resolved alias, so a reserved
    // alias matches only parts with no alias.
    const auto selected = [&](const TurbidScenePart& part) {
        return part.owner_id == s.owner_id && part.alias_medium_id == s.resolved_alias_medium_id;
    };
    // Only a real alias must name at least one part of the owner; a reserved alias skips this
    // check and fails below if no part matches.
    if (s.resolved_alias_medium_id != turbid_reserved_identifier &&
        std::none_of(relations.parts.begin(), relations.parts.end(), selected)) {
        throw std::invalid_argument("Turbid field resolved alias does not belong to its owner");
    }
    // The point must lie in one of the matching parts, not just in the owner's box.
    const bool inside = std::any_of(relations.parts.begin(), relations.parts.end(), [&](const TurbidScenePart& part) {
        return selected(part) && part_contains(relations, part, point);
    });
    if (!inside) {
        throw std::invalid_argument("Turbid field lookup lies outside the selected authoritative part union");
    }
    // Maps the relation owner back to the field's owner list by instance, component and medium;
    // the first match wins.
    for (std::size_t j = 0; j < field.owners.size(); ++j) {
        const turbid::TurbidSampleOwner& o = field.owners[j];
        if (o.instance_id == relation->instance_id && o.component_id == relation->component_id &&
            o.medium_id == relation->medium_id) {
            return j;
        }
    }
    throw std::invalid_argument("Turbid field selector has no resident owner");
}

using Uint64s = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// Coerces the object to a contiguous uint64 array and requires one dimension of exactly the query
// count.
Uint64s selector_array(const py::object& object, py::ssize_t n) {
    const auto array = Uint64s::ensure(object);
    if (!array || array.ndim() != 1 || array.shape(0) != n) {
        throw py::value_error("Turbid field lookup selector arrays must match query count");
    }
    return owned_array(array, object);
}

template <typename Backend>
py::dict lookup_turbid_field(Backend backend, const py::dict& token_dict, const Floats& positions,
                             const Floats& normals, const std::string& kind_name, const py::object& owner_ids,
                             const py::object& medium_ids, const py::object& alias_ids) {
    // Positions and normals must both be [N,3] with the same N; N may be 0, which returns empty
    // arrays.
    if (positions.ndim() != 2 || normals.ndim() != 2 || positions.shape(1) != 3 || normals.shape(1) != 3 ||
        positions.shape(0) != normals.shape(0)) {
        throw py::value_error("Turbid field lookup positions/normals must be matching [N,3] arrays");
    }
    const py::ssize_t n = positions.shape(0);
    // Copies: each GPU lookup is a launch that checks for signals, and a handler, like a later argument's
    // conversion, may free the caller's arrays.
    const std::vector<float> points(positions.data(), positions.data() + positions.size());
    const std::vector<float> facings(normals.data(), normals.data() + normals.size());
    const float* p = points.data();
    const float* d = facings.data();
    // Every coordinate must be finite and each normal must have positive squared length, summed in
    // double; a normal of (1e-30, 0, 0) passes because its square does not vanish in double, while
    // (0, 0, 0) is rejected.
    for (py::ssize_t i = 0; i < n; ++i) {
        double length = 0.0;
        for (int a = 0; a < 3; ++a) {
            if (!std::isfinite(p[3 * i + a]) || !std::isfinite(d[3 * i + a])) {
                throw py::value_error("Turbid field lookup position/normal must be finite");
            }
            length += static_cast<double>(d[3 * i + a]) * d[3 * i + a];
        }
        if (!(length > 0.0)) {
            throw py::value_error("Turbid field lookup normal must be non-zero");
        }
    }
    const backend::TurbidFieldToken token = turbid_field_token_from_dict(token_dict);
    const backend::TurbidFieldSourceKind kind = backend::parse_turbid_field_source_kind(kind_name);
    std::optional<Uint64s> owners, media, aliases;
    // Selectors are all or nothing: any one given requires all three, each with one entry per
    // query.
    if (!owner_ids.is_none() || !medium_ids.is_none() || !alias_ids.is_none()) {
        if (owner_ids.is_none() || medium_ids.is_none() || alias_ids.is_none()) {
            throw py::value_error("Turbid field lookup selector requires owner, medium, and resolved alias arrays");
        }
        owners = selector_array(owner_ids, n);
        media = selector_array(medium_ids, n);
        aliases = selector_array(alias_ids, n);
    }
    std::vector<float> values(static_cast<std::size_t>(n));
    std::vector<std::uint32_t> matched(values.size());
    std::vector<std::uint32_t> fallback(values.size());
    const auto domains = backend.domains();
    // Each query picks its owner and is answered independently; any failing query throws and no
    // partial result is returned.
    for (py::ssize_t i = 0; i < n; ++i) {
        std::optional<OwnerSelector> selector;
        if (owners) {
            selector = OwnerSelector{owners->data()[i], media->data()[i], aliases->data()[i]};
        }
        // The token is resolved again against the current stores for each query rather than once
        // before the loop.
        const backend::OwnedTurbidField& field = backend.fields().resolve(token, domains, backend.states());
        const std::uint64_t owner = choose_field_owner(field, domains, p + 3 * i, selector);
        const backend::TurbidFieldLookupResult r = backend.answer(token, field, owner, p + 3 * i, d + 3 * i, kind);
        values[static_cast<std::size_t>(i)] = r.value;
        matched[static_cast<std::size_t>(i)] = r.matched_depth;
        fallback[static_cast<std::size_t>(i)] = r.fallback_depth;
    }
    py::dict result;
    // The caller's token dict is echoed unchanged next to the per-query values and the matched and
    // fallback depths.
    result["field_token"] = token_dict;
    result["values"] = float_vector_to_array(values);
    result["matched_depth"] = uint32_vector_to_array(matched);
    result["fallback_depth"] = uint32_vector_to_array(fallback);
    result["backend"] = std::string(Backend::backend_name);
    result["workflow"] = "turbid_field_lookup";
    result["executor"] = std::string(Backend::lookup_executor);
    result["native"] = true;
    return result;
}

// Identifiers are collected and sorted first, then each field is resolved through its stored token
// to fill domain and revision.
FieldResidency field_residency_embree(const EmbreeSceneManager& scene) {
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    const TurbidFieldStorage& fields = scene.turbid_fields();
    // The counters come from the manager's residency record, not from the field storage.
    FieldResidency report{{}, scene.turbid_residency().fields};
    for (const auto& [id, field] : fields.fields) {
        report.rows.push_back({id, 0, 0, 0});
    }
    std::sort(report.rows.begin(), report.rows.end(), [](auto& a, auto& b) { return a.field_id < b.field_id; });
    for (FieldResidency::Row& row : report.rows) {
        const backend::OwnedTurbidField& field =
            fields.resolve(fields.fields.at(row.field_id).token, domains, scene.turbid_states());
        // No device buffers on the CPU: the revision stands for the generation.
        row = {row.field_id, field.token.domain_id, field.token.field_revision, field.token.field_revision};
    }
    return report;
}

// Rows of the Vulkan field table, each field resolved again from its own identifier.
// Rows of a GPU manager's field table, each field resolved again from its own identifier.
template <typename Scene>
FieldResidency device_field_residency(const Scene& scene) {
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    const TurbidFieldStorage& fields = scene.turbid_fields();
    // Rows follow the device's buffer table; a buffer whose identifier is missing from the
    // committed field storage raises the stale-token error.
    FieldResidency report{{}, scene.turbid_tables().field_counters};
    for (const auto& [id, entry] : scene.turbid_tables().turbid_field_buffers) {
        const auto stored = fields.fields.find(id);
        if (stored == fields.fields.end()) {
            backend::throw_stale_turbid_field_token();
        }
        const backend::OwnedTurbidField& field = fields.resolve(stored->second.token, domains, scene.turbid_states());
        report.rows.push_back({id, field.token.domain_id, field.token.field_revision, entry.buffer_generation_id});
    }
    std::sort(report.rows.begin(), report.rows.end(), [](auto& a, auto& b) { return a.field_id < b.field_id; });
    return report;
}

// Writes the seven field counters as flat keys; used by both the residency report and the field
// debug view.
void add_field_counters(py::dict& d, const TurbidFieldCounters& c) {
    d["allocation_count"] = c.allocation_count;
    d["upload_count"] = c.upload_count;
    d["free_count"] = c.free_count;
    d["generation_count"] = c.generation_count;
    d["commit_count"] = c.commit_count;
    d["device_assembly_count"] = c.device_assembly_count;
    d["device_lookup_count"] = c.device_lookup_count;
}

py::dict field_residency_dict(const FieldResidency& report) {
    py::list rows;
    for (const FieldResidency::Row& r : report.rows) {
        py::dict row;
        row["field_id"] = r.field_id;
        row["domain_id"] = r.domain_id;
        row["field_revision"] = r.field_revision;
        row["buffer_generation_id"] = r.buffer_generation_id;
        rows.append(row);
    }
    py::dict d;
    d["fields"] = rows;
    add_field_counters(d, report.counters);
    return d;
}

// Returns a flat debug view of one field: per-cell arrays, owner cell offsets, build and device
// counters, spectra and the field's buffer generation.
template <typename Backend>
py::dict debug_turbid_field(Backend backend, const py::dict& token_dict) {
    const backend::TurbidFieldToken token = turbid_field_token_from_dict(token_dict);
    const backend::OwnedTurbidField& f = backend.fields().resolve(token, backend.domains(), backend.states());
    const FieldResidency report = backend.residency();
    std::vector<std::uint64_t> morton;
    std::vector<std::uint32_t> parent, depth, count;
    // The four cell arrays are parallel, one element per cell in the field's cell order.
    for (const backend::TurbidFieldCell& c : f.cells) {
        morton.push_back(c.morton_code);
        parent.push_back(c.parent_index);
        depth.push_back(c.depth);
        count.push_back(c.sample_count);
    }
    // A field with no observation source has no spectra to read, so the spectral arrays stay empty
    // below.
    const bool source = f.observation_source_kind != backend::TurbidObservationSourceKind::none;
    py::dict d;
    d["cell_count"] = f.cells.size();
    d["morton_code"] = uint64_vector_to_array(morton);
    d["parent_index"] = uint32_vector_to_array(parent);
    d["depth"] = uint32_vector_to_array(depth);
    d["sample_count"] = uint32_vector_to_array(count);
    d["owner_cell_offsets"] = uint64_vector_to_array(f.owner_cell_offsets);
    d["max_leaf_samples"] = f.max_leaf_samples;
    d["ancestor_fallback_count"] = f.ancestor_fallback_count;
    d["integrated_source"] = backend.integrated_source(token);
    d["resident_bytes"] = f.resident_bytes;
    d["minimum_resident_bytes"] = f.minimum_resident_bytes;
    d["fallback_probe_position"] = py::make_tuple(f.fallback_probe_position[0], f.fallback_probe_position[1],
                                                  f.fallback_probe_position[2]);
    d["fallback_probe_normal"] =
        py::make_tuple(f.fallback_probe_normal[0], f.fallback_probe_normal[1], f.fallback_probe_normal[2]);
    add_field_counters(d, report.counters);
    d["topology_source"] = f.topology_source;
    d["host_plan_cell_count"] = f.host_plan_cell_count;
    d["device_key_generation_count"] = f.device_key_generation_count;
    d["device_sort_count"] = f.device_sort_count;
    d["device_split_count"] = f.device_split_count;
    d["device_classify_invocation_count"] = f.device_classify_invocation_count;
    d["device_scan_invocation_count"] = f.device_scan_invocation_count;
    d["device_fill_invocation_count"] = f.device_fill_invocation_count;
    d["spectral_band_count"] = f.source_wavelengths.size();
    // Spectra come from the backend, on the GPU paths from the device, and only when the field has
    // a source.
    const auto spectra = source ? backend.spectra(token) : std::pair<std::vector<float>, std::vector<float>>{};
    d["spectral_source_front"] = float_vector_to_array(spectra.first);
    d["spectral_source_back"] = float_vector_to_array(spectra.second);
    d["spectral_source_resident"] = source;
    d["device_spectral_source_required"] = f.device_spectral_source_required != 0;
    // The generation is 0 when the residency report has no row for this field.
    std::uint64_t generation = 0;
    for (const FieldResidency::Row& row : report.rows) {
        if (row.field_id == token.field_id) {
            generation = row.buffer_generation_id;
        }
    }
    d["buffer_generation_id"] = generation;
    return d;
}

// Thermal sources accept states at static physiology or energy balance; SIF sources accept only
// static physiology.
void check_source_stage(const turbid::TurbidStateToken& token, bool thermal) {
    const auto stage = static_cast<turbid::TurbidWorkflowStage>(token.stage);
    if (thermal && stage != turbid::TurbidWorkflowStage::static_physiology &&
        stage != turbid::TurbidWorkflowStage::energy_balance) {
        throw py::value_error(
            "Turbid thermal source requires a temperature-bearing static physiology or energy_balance state token");
    }
    if (!thermal && stage != turbid::TurbidWorkflowStage::static_physiology) {
        throw py::value_error("Turbid SIF source requires a static physiology state token");
    }
}

// Copies the array's contents so they can be returned to Python as a new array.
std::vector<float> values_of(const Floats& array) {
    return std::vector<float>(array.data(), array.data() + array.size());
}

// Non-owning view; it is valid only while the array is alive, which holds for the build call it is
// passed to.
std::span<const float> view_of(const Floats& array) {
    return {array.data(), static_cast<std::size_t>(array.size())};
}

// The field token dict with the source's workflow in its place.
py::dict source_result(const backend::TurbidFieldToken& token, std::string_view backend_name,
                       std::string_view executor, const char* workflow, const py::dict& state_token) {
    py::dict result = turbid_field_token_to_dict(token, backend_name, executor);
    result["workflow"] = workflow;
    result["state_token"] = state_token;
    return result;
}

// Checks the stage and both spectral axes before building; packaging and the fault point come
// before commit, as in the field build.
template <typename Backend>
py::dict build_thermal_source(Backend backend, const py::dict& token_dict, const Floats& wavelengths,
                              const Floats& emissivity, std::uint64_t budget) {
    const turbid::TurbidStateToken token = turbid_state_token_from_dict(token_dict);
    check_source_stage(token, true);
    check_turbid_spectral_axis(wavelengths, "thermal wavelengths");
    check_turbid_spectral_axis(emissivity, "thermal emissivity", true);
    // Emissivity is a scalar or one value per wavelength: with 5 wavelengths, lengths 1 and 5 pass
    // and 3 is rejected.
    if (emissivity.shape(0) > 1 && emissivity.shape(0) != wavelengths.shape(0)) {
        throw py::value_error("thermal emissivity must be scalar or match wavelength count");
    }
    TurbidFieldStorage storage = backend.fields();
    const backend::TurbidFieldToken field = backend::build_turbid_thermal_source(
        storage, backend.domains(), backend.states(), token, {view_of(wavelengths), view_of(emissivity)}, budget,
        Backend::device_pending);
    py::dict result =
        source_result(field, Backend::backend_name, Backend::thermal_executor, "turbid_thermal_source", token_dict);
    result["wavelengths"] = float_vector_to_array(values_of(wavelengths));
    result["emissivity"] = float_vector_to_array(values_of(emissivity));
    backend.fail_commit_if("thermal_source_packaging");
    backend.commit(std::move(storage));
    return result;
}

template <typename Backend>
py::dict build_sif_source(Backend backend, const py::dict& token_dict, const Floats& emission,
                          const Floats& excitation, const Floats& first, const Floats& second, std::uint64_t budget) {
    const turbid::TurbidStateToken token = turbid_state_token_from_dict(token_dict);
    check_source_stage(token, false);
    check_turbid_spectral_axis(emission, "SIF emission wavelengths");
    check_turbid_spectral_axis(excitation, "SIF excitation wavelengths");
    // Both matrices take one row per emission wavelength and one column per excitation wavelength;
    // 4 emission and 6 excitation wavelengths require two [4,6] arrays.
    const py::ssize_t rows = emission.shape(0);
    const py::ssize_t columns = excitation.shape(0);
    if (first.ndim() != 2 || second.ndim() != 2 || first.shape(0) != rows || second.shape(0) != rows ||
        first.shape(1) != columns || second.shape(1) != columns) {
        throw py::value_error("SIF matrices must have shape [emission, excitation]");
    }
    // Every element of both matrices is checked; NaN, infinities and negative values are rejected,
    // while -0.0 passes because it does not compare less than zero.
    for (const Floats* matrix : {&first, &second}) {
        for (py::ssize_t i = 0; i < matrix->size(); ++i) {
            const float v = matrix->data()[i];
            if (!std::isfinite(v) || v < 0.0f) {
                throw py::value_error("SIF matrices must be finite and non-negative");
            }
        }
    }
    TurbidFieldStorage storage = backend.fields();
    const backend::TurbidFieldToken field = backend::build_turbid_sif_source(
        storage, backend.domains(), backend.states(), token,
        {view_of(emission), view_of(excitation), view_of(first), view_of(second)}, budget,
        Backend::device_pending);
    // The matrices are passed to the build but, unlike the two wavelength axes, are not echoed in
    // the result.
    py::dict result = source_result(field, Backend::backend_name, Backend::sif_executor, "turbid_sif_source", token_dict);
    result["emission_wavelengths"] = float_vector_to_array(values_of(emission));
    result["excitation_wavelengths"] = float_vector_to_array(values_of(excitation));
    backend.fail_commit_if("sif_source_packaging");
    backend.commit(std::move(storage));
    return result;
}

// The field functions of one backend, named with its suffix.
template <typename Backend, typename Manager>
void register_field_functions(py::module_& m, const std::string& suffix) {
    m.def(("_build_turbid_field_" + suffix).c_str(),
          [](Manager& scene, const py::dict& token, const py::dict& channels, std::uint64_t budget) {
              return build_turbid_field(Backend{scene}, token, channels, budget);
          });
    // The three selector arrays default to None, so lookups without them choose owners by
    // containment.
    m.def(
        ("_lookup_turbid_field_" + suffix).c_str(),
        [](Manager& manager, const py::dict& token, const Floats& positions, const Floats& normals,
           const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
           const py::object& resolved_alias_medium_ids) {
            return lookup_turbid_field(Backend{manager}, token, positions, normals, kind, owner_ids, medium_ids,
                                       resolved_alias_medium_ids);
        },
        py::arg("manager"), py::arg("token"), py::arg("positions"), py::arg("normals"), py::arg("kind"),
        py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
        py::arg("resolved_alias_medium_ids") = py::none());
    m.def(("_debug_turbid_field_" + suffix).c_str(),
          [](Manager& scene, const py::dict& token) { return debug_turbid_field(Backend{scene}, token); });
    m.def(("_debug_turbid_field_residency_" + suffix).c_str(),
          [](Manager& scene) { return field_residency_dict(Backend{scene}.residency()); });
    m.def(("_build_turbid_thermal_source_" + suffix).c_str(),
          [](Manager& scene, const py::dict& token, const Floats& wavelengths, const Floats& emissivity,
             std::uint64_t budget) {
              return build_thermal_source(Backend{scene}, token, wavelengths, emissivity, budget);
          });
    m.def(("_build_turbid_sif_source_" + suffix).c_str(),
          [](Manager& scene, const py::dict& token, const Floats& emission, const Floats& excitation,
             const Floats& first, const Floats& second, std::uint64_t budget) {
              return build_sif_source(Backend{scene}, token, emission, excitation, first, second, budget);
          });
}

}  // namespace

// Registers the same function set three times, once each for the CPU, OptiX and Vulkan managers.
void register_turbid_field_bindings(py::module_& m) {
    register_field_functions<EmbreeTurbidFields, EmbreeSceneManager>(m, "embree");
    register_field_functions<OptixTurbidFields, SceneManager>(m, "optix");
    register_field_functions<VulkanTurbidFields, vulkan::VulkanSceneManager>(m, "vulkan");
}

}  // namespace vora

// Test hooks for the turbid state and field storages over caller-described
// resident domains and scene relations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "cpu/turbid_embree_commits.h"
#include "python/module/numpy_helpers.h"
#include "python/turbid/turbid_field_parsing.h"
#include "python/turbid/turbid_field_token_dict.h"
#include "python/turbid/turbid_state_parsing.h"
#include "python/turbid/turbid_state_token_dict.h"
#include "turbid/process/turbid_radiation_owners.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_observation_fields.h"
#include "turbid/state/turbid_source_fields.h"

namespace py = pybind11;
using namespace vora;
using namespace vora::backend;

namespace {

// Builds turbid state and field storages over caller-described domains and exposes them to Python
// tests through pybind11. Storages owns an in-memory domain source (Domains), a state storage and
// a field storage. States are built against the domains, and fields against both domains and
// states. retain prunes states first and fields second. values_of flattens any array-like into a
// contiguous vector, and domain_of unpacks one dict into a Domain. Free functions commit a state
// into an Embree scene manager, prepare radiation owners from a dict request, and round-trip a
// field token through its dict form; all of it is registered with the hook registry during static
// initialization.
template <typename T>
std::vector<T> values_of(const py::handle& object) {
    // forcecast converts any numeric dtype to T and c_style lays the data out row-major, so an (n,
    // 3) array arrives as x0, y0, z0, x1, and so on. ensure returns an empty handle instead of
    // throwing when conversion fails, which is why the next line checks it.
    const auto array = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(object);
    if (!array) {
        throw std::invalid_argument("expected an array");
    }
    // size() counts every element across all dimensions, so the result is the flattened array
    // copied into storage owned by the vector.
    return std::vector<T>(array.data(), array.data() + array.size());
}

// One caller-described resident domain held as plain data; the bins default to 4 theta by 8 phi,
// but domain_of always overwrites them.
struct Domain {
    std::uint64_t domain_id = 0;
    std::uint64_t domain_key = 0;
    TurbidDomainRevisions revisions;
    std::uint64_t sampling[3] = {0, 0, 0};
    std::uint32_t bins[2] = {4, 8};
    std::uint64_t cap = 0;
    std::vector<turbid::TurbidLeafAreaSample> samples;
    std::vector<turbid::TurbidSampleOwner> owners;
    std::vector<std::uint64_t> offsets;
    std::vector<TurbidComponent> components;
};

// Reads each key by name, so a dict missing any key raises a Python KeyError out of cast.
Domain domain_of(const py::dict& d) {
    Domain domain;
    domain.domain_id = d["domain_id"].cast<std::uint64_t>();
    domain.domain_key = d["domain_key"].cast<std::uint64_t>();
    const auto r = d["revisions"].cast<std::vector<std::uint64_t>>();
    // Needs at least six revision entries; at() throws std::out_of_range for a shorter list, and
    // entries past the sixth are ignored.
    domain.revisions = {r.at(0), r.at(1), r.at(2), r.at(3), r.at(4), r.at(5)};
    const auto s = d["sampling"].cast<std::vector<std::uint64_t>>();
    // The three sampling entries become, in order, the domain, geometry and sampling revisions
    // reported by Domains::resident.
    std::copy(s.begin(), s.begin() + 3, domain.sampling);
    const auto bins = d["bins"].cast<std::vector<std::uint32_t>>();
    domain.bins[0] = bins.at(0);
    domain.bins[1] = bins.at(1);
    domain.cap = d["cap"].cast<std::uint64_t>();
    const auto positions = values_of<float>(d["positions"]);
    const auto normals = values_of<float>(d["normals"]);
    const auto weights = values_of<float>(d["weights"]);
    const auto ids = values_of<std::uint64_t>(d["sample_ids"]);
    const auto properties = values_of<std::uint64_t>(d["property_ids"]);
    // The weight count sets the sample count; each sample reads one id, three position floats,
    // three normal floats and four property ids. For example, two samples read 6 positions, 6
    // normals and 8 property ids.
    domain.samples.resize(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        turbid::TurbidLeafAreaSample& sample = domain.samples[i];
        sample.sample_id = ids[i];
        sample.weight = weights[i];
        for (int a = 0; a < 3; ++a) {
            sample.position[a] = positions[3 * i + a];
            sample.normal[a] = normals[3 * i + a];
        }
        for (int p = 0; p < 4; ++p) {
            sample.property_ids[p] = properties[4 * i + p];
        }
    }
    // Each component row is instance, component, medium, then four property ids. The first three
    // also form the owner triple, so owners and components stay index-aligned.
    for (const auto& row : d["components"].cast<std::vector<std::vector<std::uint64_t>>>()) {
        domain.owners.push_back({row.at(0), row.at(1), row.at(2)});
        TurbidComponent component;
        component.instance_id = row.at(0);
        component.component_id = row.at(1);
        component.medium_id = row.at(2);
        component.property_ids = {row.at(3), row.at(4), row.at(5), row.at(6)};
        domain.components.push_back(component);
    }
    // Passed through unchanged and reported as owner_offsets.
    domain.offsets = d["offsets"].cast<std::vector<std::uint64_t>>();
    return domain;
}

// An in-memory TurbidDomainSource that the storages query by domain id, together with the scene
// relations set by set_relations.
class Domains final : public TurbidDomainSource {
public:
    std::map<std::uint64_t, Domain> domains;
    std::vector<TurbidSceneOwner> owners;
    std::vector<TurbidScenePart> parts;
    std::vector<float> vertices;
    std::vector<std::uint32_t> triangles;

    // Assembles a view from the stored Domain on each call. An unknown id throws invalid_argument
    // with the stale-handle message, so a removed domain looks stale to the storages.
    TurbidResidentDomainView resident(std::uint64_t id) const override {
        const auto found = domains.find(id);
        if (found == domains.end()) {
            throw std::invalid_argument(
                "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
        }
        const Domain& d = found->second;
        TurbidResidentDomainView view;
        view.domain_id = d.domain_id;
        view.domain_key = d.domain_key;
        view.revisions = d.revisions;
        view.components = d.components;
        view.sampling_domain_revision = d.sampling[0];
        view.sampling_geometry_revision = d.sampling[1];
        view.sampling_revision = d.sampling[2];
        view.orientation_theta_bins = d.bins[0];
        view.orientation_phi_bins = d.bins[1];
        view.max_samples_per_leaf_cell = d.cap;
        view.samples = d.samples;
        view.owners = d.owners;
        view.owner_offsets = d.offsets;
        return view;
    }
    bool is_resident(std::uint64_t id) const override { return domains.contains(id); }
    // std::map iterates in key order, so the ids come back ascending.
    std::vector<std::uint64_t> domain_ids() const override {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, d] : domains) {
            ids.push_back(id);
        }
        return ids;
    }
    // Aggregate order is owners, parts, vertices, triangles; nothing in this file fills vertices
    // or triangles, so they stay empty.
    TurbidRelationsView relations() const override { return {owners, parts, vertices, triangles}; }
    // Calls resident first so an unknown id throws before any simulated failure. After that, each
    // call consumes one pending failure and throws bad_alloc; exhaust_memory(2) makes the next two
    // validations fail and the third pass.
    void validate_domain(std::uint64_t id) const override {
        resident(id);
        if (failing_validations > 0) {
            --failing_validations;
            throw std::bad_alloc();
        }
    }

    // mutable so the const validate_domain can count it down.
    mutable int failing_validations = 0;  // the next ones run out of memory
};

// Passes the integer through unchecked as the enum value.
TurbidObservationSourceKind kind_of(int kind) {
    return static_cast<TurbidObservationSourceKind>(kind);
}

// Field order matters: domains_ is constructed before, and destroyed after, the storages declared
// below it.
class Storages {
public:
    void set_domain(const py::dict& d) {
        Domain domain = domain_of(d);
        // The id is read before the move, since domain is moved from on the next line.
        const std::uint64_t id = domain.domain_id;
        // insert_or_assign replaces an existing domain with the same id rather than keeping the
        // old one.
        domains_.domains.insert_or_assign(id, std::move(domain));
    }
    // Erasing an absent id does nothing, and states and fields built on the domain are not touched
    // here.
    void remove_domain(std::uint64_t id) { domains_.domains.erase(id); }
    void exhaust_memory(int validations) { domains_.failing_validations = validations; }
    // Replaces all owners and parts. Each owner is a list of at least five integers, and each part
    // is a dict.
    void set_relations(const py::list& owners, const py::list& parts) {
        domains_.owners.clear();
        domains_.parts.clear();
        for (const auto& o : owners) {
            const auto v = o.cast<std::vector<std::uint64_t>>();
            domains_.owners.push_back({v.at(0), v.at(1), v.at(2), v.at(3), v.at(4)});
        }
        for (const auto& p : parts) {
            const py::dict part = p.cast<py::dict>();
            TurbidScenePart view;
            view.owner_id = part["owner_id"].cast<std::uint64_t>();
            // Every part gets the maximum uint64 value as its alias medium id; callers cannot set
            // it.
            view.alias_medium_id = ~std::uint64_t{0};
            view.domain_key = part["domain_key"].cast<std::uint64_t>();
            view.backend_instance_id = part["backend_instance_id"].cast<std::int32_t>();
            const auto lo = part["bounds_min"].cast<std::vector<float>>();
            const auto hi = part["bounds_max"].cast<std::vector<float>>();
            std::copy(lo.begin(), lo.end(), view.bounds_min);
            std::copy(hi.begin(), hi.end(), view.bounds_max);
            domains_.parts.push_back(view);
        }
    }

    // The sample count comes from the resident domain, so an unknown id throws before parsing.
    // parse_turbid_state_soa receives that count.
    py::dict build_state(std::uint64_t domain_id, const py::dict& state, int stage, std::uint64_t workflow,
                         std::optional<py::tuple> spectrum) {
        const std::uint64_t n = domains_.resident(domain_id).samples.size();
        TurbidStateSoA soa = parse_turbid_state_soa(state, n);
        // Narrowed to 8 bits, so for example 256 becomes 0.
        soa.stage = static_cast<std::uint8_t>(stage);
        soa.workflow_revision = workflow;
        // The optional tuple supplies four arrays, taken positionally in the order of
        // soa.spectrum's members.
        if (spectrum) {
            soa.spectrum = {values_of<float>((*spectrum)[0]), values_of<float>((*spectrum)[1]),
                            values_of<float>((*spectrum)[2]), values_of<float>((*spectrum)[3])};
        }
        // The stored state is reported through its token, labelled as an Embree state.
        return state_dict(states_.build(domain_id, domains_, std::move(soa)));
    }
    py::dict build_device_radiation(std::uint64_t domain_id, std::uint64_t workflow, const py::object& wavelengths,
                                    const py::object& widths) {
        // Wavelengths and widths are flattened to float vectors before the storage builds the
        // device-resident radiation state.
        return state_dict(states_.build_device_radiation(domain_id, domains_, workflow, values_of<float>(wavelengths),
                                                         values_of<float>(widths)));
    }
    py::dict build_device_energy_balance(std::uint64_t domain_id, std::uint64_t workflow, const py::dict& token) {
        // The source token is parsed from its dict form first, so a malformed token raises before
        // anything is built.
        turbid::TurbidStateToken source = turbid_state_token_from_dict(token);
        return state_dict(states_.build_device_energy_balance(domain_id, domains_, workflow, source));
    }
    // Resolves through the current domains and returns only ids, weights, wavelengths and the
    // device-resident flag.
    py::dict resolve_state(const py::dict& token) const {
        const OwnedTurbidState& state = states_.resolve(turbid_state_token_from_dict(token), domains_);
        py::dict out;
        out["sample_ids"] = state.sample_ids;
        out["sample_weights"] = state.sample_weights;
        out["wavelengths"] = state.spectrum.wavelengths;
        out["device_resident"] = state.device_resident;
        return out;
    }
    std::vector<std::uint64_t> state_ids() const { return sorted_turbid_ids(states_); }
    // States are pruned against the domains first, and fields are then checked against the already
    // pruned states.
    void retain() {
        states_.retain_compatible(domains_);
        fields_.retain_compatible(domains_, states_);
    }

    // budget and pending go straight to the field storage; the channel dict is parsed before the
    // call.
    py::dict build_field(const py::dict& token, const py::dict& channels, std::uint64_t budget, bool pending) {
        return field_dict(fields_.build(domains_, states_, turbid_state_token_from_dict(token),
                                        parse_turbid_field_channels(channels), budget, pending));
    }
    // Wavelengths and emissivity are flattened and passed as a pair to the thermal source builder.
    py::dict thermal_source(const py::dict& token, const py::object& wavelengths, const py::object& emissivity,
                            std::uint64_t budget, bool pending) {
        return field_dict(build_turbid_thermal_source(fields_, domains_, states_, turbid_state_token_from_dict(token),
                                                      {values_of<float>(wavelengths), values_of<float>(emissivity)},
                                                      budget, pending));
    }
    py::dict sif_source(const py::dict& token, const py::object& emission, const py::object& excitation,
                        const py::object& first, const py::object& second, std::uint64_t budget, bool pending) {
        // Emission, excitation, first and second are passed in that order as the four spectra of
        // the SIF source.
        return field_dict(build_turbid_sif_source(
            fields_, domains_, states_, turbid_state_token_from_dict(token),
            {values_of<float>(emission), values_of<float>(excitation), values_of<float>(first), values_of<float>(second)},
            budget, pending));
    }
    // Resolves through domains and states and reports the cell count rather than the cells
    // themselves; kind is returned as its integer value.
    py::dict field(const py::dict& token) const {
        const OwnedTurbidField& f = fields_.resolve(turbid_field_token_from_dict(token), domains_, states_);
        py::dict out;
        out["cell_count"] = f.cells.size();
        out["owner_bounds"] = f.owner_bounds;
        out["topology_source"] = f.topology_source;
        out["kind"] = static_cast<int>(f.observation_source_kind);
        out["front"] = f.spectral_source_front;
        out["back"] = f.spectral_source_back;
        out["device_spectral_source_required"] = f.device_spectral_source_required;
        out["integrated_source"] = f.integrated_source;
        out["device_topology_pending"] = f.device_topology_pending;
        return out;
    }
    std::vector<std::uint64_t> field_ids() const {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, f] : fields_.fields) {
            ids.push_back(id);
        }
        // Sorted explicitly, so the result is ascending whatever order the field container
        // iterates in.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::optional<std::uint64_t> observation_field(std::int32_t instance, int kind) const {
        const OwnedTurbidField* f =
            fields_.observation_field_for_backend_instance(domains_, states_, instance, kind_of(kind));
        // A missing observation field becomes None in Python; otherwise its field id is returned.
        return f == nullptr ? std::nullopt : std::optional<std::uint64_t>(f->token.field_id);
    }
    float lookup_spectral(std::int32_t instance, std::vector<float> position, std::vector<float> normal, int kind,
                          std::uint64_t band, bool back) const {
        // position and normal are taken by value, so their data pointers stay valid for the whole
        // lookup.
        return fields_.lookup_spectral_backend_instance(domains_, states_, instance, position.data(), normal.data(),
                                                        kind_of(kind), band, back);
    }
    // Every band of a render-wide resolution, None where the instance's own
    // settings apply.
    std::optional<std::vector<float>> render_source(std::int32_t instance, std::vector<float> position,
                                                    std::vector<float> normal, int kind, std::uint64_t bands,
                                                    bool back) const {
        // A fresh observation view is built over the current storages on each call, so it reflects
        // the latest builds and retains.
        const TurbidObservationFields observed(fields_, domains_, states_, kind_of(kind));
        const TurbidObservationFields::Instance* entry = observed.field_for(instance);
        if (entry == nullptr) {
            return std::nullopt;
        }
        // Returns a pointer into the entry's data; the next line copies exactly bands floats from
        // it, for example three values when bands is 3.
        const float* values =
            TurbidObservationFields::spectral_source(*entry, position.data(), normal.data(), back, bands);
        return std::vector<float>(values, values + bands);
    }

private:
    // Tokens built here are labelled with the Embree backend and its state type name.
    static py::dict state_dict(const turbid::TurbidStateToken& token) {
        return turbid_state_token_to_dict(token, "embree", "embree.cpp.turbid_state");
    }
    static py::dict field_dict(const TurbidFieldToken& token) {
        return turbid_field_token_to_dict(token, "embree", "embree.cpp.turbid_field");
    }

    Domains domains_;
    TurbidStateStorage states_;
    TurbidFieldStorage fields_;
};

// Default arguments let tests omit stage (0), workflow (1), spectrum and pending.
void register_turbid_storage_hooks(py::module_& m) {
    py::class_<Storages>(m, "TurbidStorages")
        .def(py::init<>())
        .def("set_domain", &Storages::set_domain)
        .def("remove_domain", &Storages::remove_domain)
        .def("exhaust_memory", &Storages::exhaust_memory)
        .def("set_relations", &Storages::set_relations)
        .def("build_state", &Storages::build_state, py::arg("domain_id"), py::arg("state"), py::arg("stage") = 0,
             py::arg("workflow") = 1, py::arg("spectrum") = py::none())
        .def("build_device_radiation", &Storages::build_device_radiation)
        .def("build_device_energy_balance", &Storages::build_device_energy_balance)
        .def("resolve_state", &Storages::resolve_state)
        .def("state_ids", &Storages::state_ids)
        .def("retain", &Storages::retain)
        .def("build_field", &Storages::build_field, py::arg("token"), py::arg("channels"), py::arg("budget"),
             py::arg("pending") = false)
        .def("thermal_source", &Storages::thermal_source, py::arg("token"), py::arg("wavelengths"),
             py::arg("emissivity"), py::arg("budget"), py::arg("pending") = false)
        .def("sif_source", &Storages::sif_source, py::arg("token"), py::arg("emission"), py::arg("excitation"),
             py::arg("first"), py::arg("second"), py::arg("budget"), py::arg("pending") = false)
        .def("field", &Storages::field)
        .def("field_ids", &Storages::field_ids)
        .def("observation_field", &Storages::observation_field)
        .def("lookup_spectral", &Storages::lookup_spectral)
        .def("render_source", &Storages::render_source);
    // A state of any stage committed into a CPU manager, the way the process
    // executions publish theirs.
    m.def(
        "commit_turbid_state_embree",
        [](embree::EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& state, int stage,
           std::uint64_t workflow, std::optional<py::tuple> spectrum) {
        // The scene's domains are wrapped so the sample count and the build use the same resident
        // domain.
        const ResidentTurbidDomains domains(scene.turbid_domains());
        TurbidStateSoA soa = parse_turbid_state_soa(state, domains.resident(domain_id).samples.size());
        soa.stage = static_cast<std::uint8_t>(stage);
        soa.workflow_revision = workflow;
        if (spectrum) {
            soa.spectrum = {values_of<float>((*spectrum)[0]), values_of<float>((*spectrum)[1]),
                            values_of<float>((*spectrum)[2]), values_of<float>((*spectrum)[3])};
        }
        // The scene's state storage is taken into a local object, extended, and handed back whole
        // by the commit.
        TurbidStateStorage storage = scene.turbid_states();
        // The token is captured before the storage is moved into the commit.
        const turbid::TurbidStateToken token = storage.build(domain_id, domains, std::move(soa));
        commit_turbid_states_embree(scene, std::move(storage));
        return turbid_state_token_to_dict(token, "embree", "embree.cpp.turbid_state");
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("state"), py::arg("stage"), py::arg("workflow"),
        py::arg("spectrum") = py::none());
    // Translates the request dict field by field, then reports the owner transport computed from
    // the scene's resident domain.
    m.def("prepare_turbid_radiation_owners", [](const embree::EmbreeSceneManager& scene, std::uint64_t domain_id,
                                                const py::dict& r, std::uint64_t media) {
        vora::OwnedTurbidRadiationRequest request;
        request.workflow_revision = r["workflow_revision"].cast<std::uint64_t>();
        request.wavelengths = values_of<float>(r["wavelengths"]);
        // The band count is derived from the number of wavelengths, not read from the dict.
        request.bands = static_cast<std::uint32_t>(request.wavelengths.size());
        request.band_widths = values_of<float>(r["band_widths"]);
        request.direct_irradiance = values_of<float>(r["direct_irradiance"]);
        request.sky_radiance = values_of<float>(r["sky_radiance"]);
        // Owner rows are read as signed integers; the last two entries are narrowed to 32-bit
        // instance ids, so negative values can be passed.
        for (const auto& o : r["owners"].cast<std::vector<std::vector<std::int64_t>>>()) {
            request.owners.push_back({static_cast<std::uint64_t>(o.at(0)), static_cast<std::uint64_t>(o.at(1)),
                                      static_cast<std::uint64_t>(o.at(2)), static_cast<std::int32_t>(o.at(3)),
                                      static_cast<std::int32_t>(o.at(4))});
        }
        request.reflectance = values_of<float>(r["reflectance"]);
        request.back_reflectance = values_of<float>(r["back_reflectance"]);
        request.transmittance = values_of<float>(r["transmittance"]);
        request.rays_per_sample = r["rays_per_sample"].cast<std::uint32_t>();
        request.max_depth = r["max_depth"].cast<std::uint32_t>();
        const auto sun = values_of<float>(r["sun_direction"]);
        std::copy(sun.begin(), sun.end(), request.sun_direction.begin());
        const TurbidRadiationOwnerTransport t =
            prepare_turbid_radiation_owners(scene.turbid_domains().resident(domain_id), request, media);
        py::dict out;
        out["owner_transport_medium_ids"] = t.owner_transport_medium_ids;
        out["owner_transport_instance_ids"] = t.owner_transport_instance_ids;
        out["active_media_offsets"] = t.active_media_offsets;
        out["active_medium_ids"] = t.active_medium_ids;
        out["active_instance_ids"] = t.active_instance_ids;
        out["expanded_active_media"] = t.expanded_active_media;
        out["medium_reflectance"] = t.medium_reflectance;
        out["medium_back_reflectance"] = t.medium_back_reflectance;
        out["medium_transmittance"] = t.medium_transmittance;
        out["sky_radiance"] = t.sky_radiance;
        return out;
    });
    m.def("turbid_field_token_roundtrip", [](const py::dict& dict) {
        // Parses and re-serializes with OptiX labels, so a test can check that token fields
        // survive the dict form.
        return turbid_field_token_to_dict(turbid_field_token_from_dict(dict), "optix", "optix.cuda.turbid_field");
    });
}

// Runs at static initialization, adding these hooks to the registry before any module setup reads
// it.
const bool registered = vora::testing::add_hook_registration(&register_turbid_storage_hooks);

}  // namespace

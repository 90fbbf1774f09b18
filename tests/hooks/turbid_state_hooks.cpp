// Test hooks for turbid state records and orientation fields: tokens,
// branches, spectra, group reductions, field cells, lookups and source
// spectra on caller-supplied samples.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "python/turbid/turbid_aggregate_dicts.h"
#include "python/turbid/turbid_field_parsing.h"
#include "python/turbid/turbid_state_parsing.h"
#include "python/turbid/turbid_state_token_dict.h"
#include "turbid/state/turbid_field_lookup.h"
#include "turbid/state/turbid_source_spectra.h"
#include "turbid/state/turbid_state_reduction.h"

namespace py = pybind11;
using namespace vora;
using namespace vora::backend;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Uint64s = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// One sample record for field assembly: position, normal and weight.
struct Sample {
    float position[3];
    float normal[3];
    float weight;
};

// Copies every element in buffer order; forcecast and c_style give a contiguous float buffer.
std::vector<float> floats(const Floats& array) {
    return std::vector<float>(array.data(), array.data() + array.size());
}

// Parses the columns with "branch" as the name used in error messages.
TurbidStateBranch branch_of(const py::dict& columns, std::uint64_t n) {
    return parse_turbid_state_branch(columns, n, "branch");
}

// Columns given in the dict, zeros elsewhere, all flags converged.
TurbidStateBranch sparse_branch(const py::dict& columns, std::uint64_t n) {
    // Every state field gets a column of n values. A field missing from the dict gets zeros, and
    // every sample is flagged as converged.
    TurbidStateBranch branch;
    for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
        const std::string name(turbid_state_field_name(static_cast<TurbidStateField>(f)));
        branch.columns[f] = columns.contains(name) ? parse_turbid_sample_array(columns[name.c_str()], n, name)
                                                   : std::vector<float>(n, 0.0f);
    }
    branch.converged.assign(n, 1);
    return branch;
}

// A field assembled on caller samples, with the state values kept for the
// source spectra.
class FieldFixture {
public:
    FieldFixture(const Floats& positions, const Floats& normals, const Floats& weights, std::vector<std::uint64_t> offsets,
                 const Floats& bounds, std::uint64_t cap, std::uint64_t budget, std::optional<Floats> p_sun,
                 const py::dict& sunlit, const py::dict& shaded, const py::dict& channels)
        : offsets_(std::move(offsets)) {
        // The sample count comes from weights. Positions and normals are read as 3 * n floats
        // each, and their sizes are not checked here.
        const auto n = static_cast<std::size_t>(weights.size());
        samples_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (int a = 0; a < 3; ++a) {
                samples_[i].position[a] = positions.data()[3 * i + a];
                samples_[i].normal[a] = normals.data()[3 * i + a];
            }
            samples_[i].weight = weights.data()[i];
        }
        sunlit_ = sparse_branch(sunlit, n);
        shaded_ = sparse_branch(shaded, n);
        // The owner bounds are copied from the bounds array as given.
        field_.owner_bounds = floats(bounds);
        std::optional<TurbidFieldStateValues> values;
        // Without p_sun, no state values are built and assembly receives a null pointer. p_sun_
        // then stays empty.
        if (p_sun) {
            p_sun_ = floats(*p_sun);
            // The state values are built from the member copies p_sun_, sunlit_ and shaded_, which
            // thermal_spectra reads later.
            values.emplace(TurbidFieldStateValues{p_sun_, sunlit_, shaded_, parse_turbid_field_channels(channels)});
        }
        // Uses offsets_, because the offsets parameter was moved into it in the initializer list.
        assemble_turbid_field_topology<Sample>(field_, samples_, offsets_, cap, budget, values ? &*values : nullptr);
    }

    // Returns parallel per-cell lists. Each bin statistic becomes a list per cell, holding that
    // cell's bins in order, next to the field-wide totals.
    py::dict cells() const {
        py::list morton, path, parent, depth, count, leaf, weight, source, direct, diffuse, square, bin_count;
        for (const TurbidFieldCell& c : field_.cells) {
            morton.append(c.morton_code);
            path.append(c.path);
            parent.append(c.parent_index);
            depth.append(c.depth);
            count.append(c.sample_count);
            leaf.append(c.leaf);
            py::list w, s, d, f, q, k;
            for (const TurbidFieldBin& b : c.bins) {
                w.append(b.weight_sum);
                s.append(b.source_sum);
                d.append(b.direct_sum);
                f.append(b.diffuse_sum);
                q.append(b.source_square_sum);
                k.append(b.sample_count);
            }
            weight.append(w);
            source.append(s);
            direct.append(d);
            diffuse.append(f);
            square.append(q);
            bin_count.append(k);
        }
        py::dict out;
        out["morton_code"] = morton;
        out["path"] = path;
        out["parent_index"] = parent;
        out["depth"] = depth;
        out["sample_count"] = count;
        out["leaf"] = leaf;
        out["weight_sum"] = weight;
        out["source_sum"] = source;
        out["direct_sum"] = direct;
        out["diffuse_sum"] = diffuse;
        out["source_square_sum"] = square;
        out["bin_sample_count"] = bin_count;
        out["owner_cell_offsets"] = field_.owner_cell_offsets;
        out["resident_bytes"] = field_.resident_bytes;
        out["minimum_resident_bytes"] = field_.minimum_resident_bytes;
        out["max_leaf_samples"] = field_.max_leaf_samples;
        out["ancestor_fallback_count"] = field_.ancestor_fallback_count;
        out["integrated_source"] = field_.integrated_source;
        out["fallback_probe_position"] = field_.fallback_probe_position;
        out["fallback_probe_normal"] = field_.fallback_probe_normal;
        return out;
    }

    py::tuple lookup(std::uint64_t owner, std::vector<float> point, std::vector<float> normal,
                     const std::string& kind) const {
        // Descends to the matching cell for the owner and point, then answers for the normal's
        // orientation bin and the parsed source kind.
        const std::uint32_t match = descend_turbid_field(field_, owner, point.data());
        const TurbidFieldLookupResult r = answer_turbid_field(field_, match, turbid_field_orientation_bin(normal.data()),
                                                              parse_turbid_field_source_kind(kind));
        return py::make_tuple(r.value, r.matched_depth, r.fallback_depth);
    }

    py::tuple spectral_cell(std::uint64_t owner, std::vector<float> point, std::vector<float> normal) const {
        // Returns the cell and orientation bin chosen for a spectral lookup at the point and
        // normal.
        const TurbidSpectralCell c = spectral_turbid_field_cell(field_, owner, point.data(), normal.data());
        return py::make_tuple(c.cell, c.bin);
    }

    py::tuple thermal_spectra(const Floats& wavelengths, const Floats& emissivity) const {
        const std::vector<float> w = floats(wavelengths);
        const std::vector<float> e = floats(emissivity);
        // Temperatures are read from the sunlit and shaded branches for each sample s, together
        // with p_sun_[s]. That needs a fixture built with p_sun.
        const auto& ts = sunlit_.column(TurbidStateField::temperature);
        const auto& th = shaded_.column(TurbidStateField::temperature);
        const TurbidSourceSpectra spectra = turbid_source_spectra<Sample>(
            field_, samples_, offsets_, w.size(), [&](std::uint64_t s, std::span<double> front, std::span<double> back) {
                for (std::size_t k = 0; k < w.size(); ++k) {
                    // A single emissivity value is used for every wavelength; otherwise emissivity
                    // k goes with wavelength k. The front and back spectra get the same value.
                    front[k] = back[k] = turbid_thermal_sample_source(w[k], e.size() == 1 ? e[0] : e[k], p_sun_[s],
                                                                      ts[s], th[s]);
                }
            });
        return py::make_tuple(spectra.front, spectra.back);
    }

private:
    // Declared first, so it is initialized before the constructor body uses it.
    std::vector<std::uint64_t> offsets_;
    std::vector<Sample> samples_;
    std::vector<float> p_sun_;
    TurbidStateBranch sunlit_;
    TurbidStateBranch shaded_;
    TurbidFieldTopology field_;
};

void register_turbid_state_hooks(py::module_& m) {
    m.def("turbid_state_token_roundtrip", [](const py::dict& dict, const std::string& backend,
                                             const std::string& executor) {
        return turbid_state_token_to_dict(turbid_state_token_from_dict(dict), backend, executor);
    });
    m.def("turbid_state_token_with_stage", [](const py::dict& dict, int stage) {
        // Replaces only the stage. The value is truncated to 8 bits, so 257 becomes 1, and the
        // token is written back with fixed backend and executor strings.
        turbid::TurbidStateToken token = turbid_state_token_from_dict(dict);
        token.stage = static_cast<std::uint8_t>(stage);
        return turbid_state_token_to_dict(token, "embree", "x");
    });
    m.def("turbid_state_token_validate", [](std::vector<std::uint64_t> members) {
        turbid::TurbidStateToken t;
        // members needs at least twelve values: the first eleven fill these slots in the order
        // listed, and value 11 is the stage, truncated to 8 bits. at() throws when fewer are
        // given.
        std::uint64_t* slots[] = {&t.state_id,          &t.domain_id,           &t.workflow_revision,
                                  &t.domain_revision,   &t.transport_revision,  &t.state_revision,
                                  &t.geometry_revision, &t.property_revision,   &t.illumination_revision,
                                  &t.microclimate_revision, &t.sampling_revision};
        t.stage = static_cast<std::uint8_t>(members.at(11));
        for (std::size_t i = 0; i < 11; ++i) {
            *slots[i] = members.at(i);
        }
        // Validation throws on an invalid token; nothing is returned.
        t.validate();
    });
    m.def("turbid_state_field_name", [](int field) {
        return std::string(turbid_state_field_name(static_cast<TurbidStateField>(field)));
    });
    m.def("turbid_state_branch_validate", [](const py::dict& columns, const std::vector<std::uint8_t>& converged,
                                             std::uint64_t n) {
        // Only fields present in the dict get columns, and the others stay default. validate
        // therefore sees the columns as given.
        TurbidStateBranch branch;
        for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
            const std::string name(turbid_state_field_name(static_cast<TurbidStateField>(f)));
            if (columns.contains(name)) {
                branch.columns[f] = floats(py::cast<Floats>(columns[name.c_str()]));
            }
        }
        branch.converged = converged;
        branch.validate(n);
    });
    m.def("turbid_radiation_spectrum_validate",
          [](const Floats& wavelengths, const Floats& widths, const Floats& direct, const Floats& diffuse,
             std::uint64_t n, bool bands_only) {
              const TurbidRadiationSpectrum s{floats(wavelengths), floats(widths), floats(direct), floats(diffuse)};
              // bands_only checks only the band axes; otherwise the whole spectrum is checked
              // against n samples.
              bands_only ? s.validate_bands() : s.validate(n);
          });
    m.def("turbid_check_match", [](std::uint64_t a, std::uint64_t b, const std::string& name) {
        check_turbid_match(a, b, name);
    });
    m.def("turbid_stale_state_token", [] { throw_stale_turbid_state_token(); });
    m.def("parse_turbid_state_soa", [](const py::dict& state, std::uint64_t n) {
        const TurbidStateSoA soa = parse_turbid_state_soa(state, n);
        // Returns the parsed state as a tuple: p_sun, then each branch's columns and flags, then
        // stage and workflow revision.
        return py::make_tuple(soa.p_sun, soa.sunlit.columns, soa.sunlit.converged, soa.shaded.columns,
                              soa.shaded.converged, soa.stage, soa.workflow_revision);
    });
    m.def("parse_turbid_state_field_list", [](const py::object& names) {
        std::vector<int> fields;
        // Returns each parsed field as its integer enum value, in the order parsing gives them.
        for (const TurbidStateField f : parse_turbid_state_field_list(names)) {
            fields.push_back(static_cast<int>(f));
        }
        return fields;
    });
    m.def("reduce_turbid_state_group",
          [](const Floats& weights, const Floats& p_sun, const py::dict& sunlit, const py::dict& shaded,
             const std::vector<std::string>& names, std::uint64_t begin, std::uint64_t end) {
              // The sample count comes from weights, and both branches are parsed with it.
              const auto n = static_cast<std::uint64_t>(weights.size());
              const TurbidStateBranch s = branch_of(sunlit, n);
              const TurbidStateBranch h = branch_of(shaded, n);
              std::vector<TurbidStateField> fields;
              for (const std::string& name : names) {
                  // Each name is converted to its field enum in the order given.
                  fields.push_back(turbid_state_field_from_name(name));
              }
              const std::vector<float> w = floats(weights);
              const std::vector<float> p = floats(p_sun);
              // Reduces the samples from begin to end over the chosen fields and returns the
              // aggregate as a dict.
              return turbid_component_aggregate_to_dict(reduce_turbid_state_group({w, p, s, h, begin, end}, fields));
          });
    m.def("turbid_field_resident_bytes", &turbid_field_resident_bytes);
    m.def("turbid_field_orientation_bin",
          [](std::vector<float> normal) { return turbid_field_orientation_bin(normal.data()); });
    m.def("parse_turbid_field_channels", [](const py::dict& channels) {
        const TurbidFieldChannels c = parse_turbid_field_channels(channels);
        // Returns the three channel selections as their integer enum values: source, direct,
        // diffuse.
        return py::make_tuple(static_cast<int>(c.source), static_cast<int>(c.direct), static_cast<int>(c.diffuse));
    });
    m.def("parse_turbid_field_source_kind",
          [](const std::string& text) { return static_cast<int>(parse_turbid_field_source_kind(text)); });
    m.def("check_turbid_spectral_axis", [](const Floats& array, const std::string& name, bool unit) {
        check_turbid_spectral_axis(array, name, unit);
    });
    m.def("turbid_surface_contains_point", [](const Floats& lo, const Floats& hi, const Floats& vertices,
                                              const std::vector<std::uint32_t>& triangles, std::uint64_t first,
                                              std::uint64_t count, std::vector<float> point) {
        // Vertices are flattened to a vector; lo and hi are passed as raw pointers, and their
        // lengths are not checked here.
        const std::vector<float> v = floats(vertices);
        return turbid_surface_contains_point(lo.data(), hi.data(), v, triangles, first, count, point.data());
    });
    m.def("turbid_thermal_sample_source", &turbid_thermal_sample_source);
    m.def("turbid_sif_sample_source", [](const Floats& first, const Floats& second, std::uint64_t excitation,
                                         float p_sun, float phi_sunlit, float phi_shaded, const Floats& direct,
                                         const Floats& diffuse, std::uint64_t emission) {
        const std::vector<float> a = floats(first);
        const std::vector<float> b = floats(second);
        const std::vector<float> d = floats(direct);
        const std::vector<float> f = floats(diffuse);
        // Both output spectra are sized to emission, with zeros, before the call fills them.
        std::vector<double> front(emission);
        std::vector<double> back(emission);
        turbid_sif_sample_source({a, b, excitation}, p_sun, phi_sunlit, phi_shaded, d, f, front, back);
        return py::make_tuple(front, back);
    });
    // p_sun is optional, so Python may pass None to build a fixture without state values.
    py::class_<FieldFixture>(m, "TurbidFieldFixture")
        .def(py::init<const Floats&, const Floats&, const Floats&, std::vector<std::uint64_t>, const Floats&,
                      std::uint64_t, std::uint64_t, std::optional<Floats>, const py::dict&, const py::dict&,
                      const py::dict&>(),
             py::arg("positions"), py::arg("normals"), py::arg("weights"), py::arg("owner_offsets"),
             py::arg("bounds"), py::arg("leaf_cap"), py::arg("budget"), py::arg("p_sun"), py::arg("sunlit"),
             py::arg("shaded"), py::arg("channels"))
        .def("cells", &FieldFixture::cells)
        .def("lookup", &FieldFixture::lookup)
        .def("spectral_cell", &FieldFixture::spectral_cell)
        .def("thermal_spectra", &FieldFixture::thermal_spectra);
}

// Runs the registration during static initialization; the hooks are added when the module
// registers every hook.
const bool registered = vora::testing::add_hook_registration(&register_turbid_state_hooks);

}  // namespace

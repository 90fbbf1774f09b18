/*
 * Turns the Python request and configuration dicts of the turbid sampling domain into a
 * ParsedTurbidSamplingRequest. Arrays, components and overlap data are first converted into
 * members the struct owns. The embedded TurbidSamplingDebugRequest is then pointed at those
 * members through spans. parse_turbid_domain_request is the outer entry: it parses and validates
 * the configuration first and passes its quality, seed and budget to
 * parse_turbid_sampling_request. It then replaces the request config with the full parsed one and
 * derives a domain key when none was given. Because the spans point into the struct's vectors and
 * arrays, these must stay unchanged once bound.
 */
#include "python/turbid/turbid_request_dicts.h"

#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "python/module/request_values.h"
#include "python/module/sequence_items.h"

namespace py = pybind11;

namespace vora {
namespace {

// The count is the first dimension, not the element count, so a [n, 3] vertex array gives n. An
// empty array gets a null pointer, and a zero-dimensional one a count of 0.
template <typename Array>
void bind_rows(const Array& array, RequestSpan<typename Array::value_type>& span) {
    span.data = array.size() == 0 ? nullptr : array.data();
    span.count = array.ndim() == 0 ? 0 : static_cast<std::uint64_t>(array.shape(0));
}

// The code is the position in names, so spherical is 0 and uniform is 5. Matching is exact and
// case-sensitive.
std::uint8_t leaf_angle_code(const std::string& name) {
    static const char* names[] = {"spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"};
    // 6 is the length of names; adding a name means raising this bound too.
    for (std::uint8_t code = 0; code < 6; ++code) {
        if (name == names[code]) {
            return code;
        }
    }
    throw py::value_error("unknown de Wit leaf-angle distribution: " + name);
}

// The four ids, the leaf density, the leaf length and width, and leaf_angle_distribution are
// always read. object_to_world, the bounds, sidedness, closed_orientation and property_ids are
// read only when present and otherwise keep the values TurbidComponent starts with.
TurbidComponent parse_component(const py::dict& d) {
    TurbidComponent c;
    c.instance_id = request_value<std::uint64_t>(d, "instance_id");
    c.component_id = request_value<std::uint64_t>(d, "component_id");
    c.medium_id = request_value<std::uint64_t>(d, "medium_id");
    c.geometry_id = request_value<std::uint64_t>(d, "geometry_id");
    if (d.contains("object_to_world")) {
        const py::tuple values =
            sequence_items(d["object_to_world"], "object_to_world", 12, "object_to_world must contain 12 values");
        for (std::size_t i = 0; i < 12; ++i) {
            c.object_to_world[i] = request_value_as<float>(values[i], "object_to_world");
        }
    }
    dict_float3(d, "bounds_min", c.bounds_min[0], c.bounds_min[1], c.bounds_min[2]);
    dict_float3(d, "bounds_max", c.bounds_max[0], c.bounds_max[1], c.bounds_max[2]);
    c.leaf_area_density = request_value<float>(d, "leaf_area_density");
    c.leaf_length = request_value<float>(d, "leaf_length");
    c.leaf_width = request_value<float>(d, "leaf_width");
    if (d.contains("sidedness")) {
        c.sidedness = request_value<std::uint8_t>(d, "sidedness");
    }
    c.leaf_angle_distribution = leaf_angle_code(request_value<std::string>(d, "leaf_angle_distribution"));
    if (d.contains("closed_orientation")) {
        c.closed_orientation = request_value<std::int8_t>(d, "closed_orientation");
    }
    // property_ids must have exactly four entries, each converted to uint64 in the given order.
    if (d.contains("property_ids")) {
        const py::tuple ids =
            sequence_items(d["property_ids"], "property_ids", 4, "property_ids must contain four stable identifiers");
        for (std::size_t i = 0; i < 4; ++i) {
            c.property_ids[i] = request_value_as<std::uint64_t>(ids[i], "property_ids");
        }
    }
    return c;
}

}  // namespace

TurbidIndexArray convert_triangle_indices(const py::handle& value) {
    // The shape is checked before anything is copied.
    py::array source = request_array_source(value, "triangles");
    // When request_array_source yields nothing, py::array::ensure attempts a general conversion. A
    // null result falls through to the invalid array returned at the end.
    if (!source) {
        source = py::array::ensure(value);
    }
    // A wrong shape returns an invalid array instead of throwing, leaving the message to the
    // caller.
    if (source && (source.ndim() != 2 || source.shape(1) != 3)) {
        return TurbidIndexArray();
    }
    // Empty arrays skip the range check, since numpy min and max raise on a zero-size array.
    if (source && source.size() > 0) {
        const char kind = source.dtype().kind();
        // Integer arrays of any other dtype are range-checked with numpy min and max before the
        // cast, so -1 or 2**32 is refused instead of wrapping. uint32 input needs no check, and
        // float input is not range-checked here.
        if ((kind == 'i' || kind == 'u') && !source.dtype().is(py::dtype::of<std::uint32_t>())) {
            if (source.attr("min")() < py::int_(0) || source.attr("max")() > py::int_(0xFFFFFFFFull)) {
                throw py::value_error("triangle indices must lie within the uint32 range");
            }
        }
    }
    return source ? owned_array(TurbidIndexArray::ensure(source), value) : TurbidIndexArray();
}

// Only a missing key gives the fallback; a present key must convert to uint64, so an explicit 0
// stays 0.
std::uint64_t dict_u64_or(const py::dict& d, const char* key, std::uint64_t fallback) {
    return d.contains(key) ? request_value<std::uint64_t>(d, key) : fallback;
}

// Leaves x, y and z untouched when the key is absent, so callers preset their defaults. A present
// key must hold exactly three values.
void dict_float3(const py::dict& d, const char* key, float& x, float& y, float& z) {
    if (!d.contains(key)) {
        return;
    }
    // The message is kept in a named string so its c_str stays valid throughout the sequence_items
    // call.
    const std::string refusal = std::string(key) + " must contain 3 values";
    const py::tuple values = sequence_items(d[key], key, 3, refusal.c_str());
    x = request_value_as<float>(values[0], key);
    y = request_value_as<float>(values[1], key);
    z = request_value_as<float>(values[2], key);
}

// default_budget is written only on a match, and an unknown name throws before touching it.
TurbidSamplingQuality parse_turbid_quality_name(const std::string& name, std::uint32_t& default_budget) {
    if (name == "preview") {
        default_budget = 512;
        return TurbidSamplingQuality::preview;
    }
    if (name == "standard") {
        default_budget = 4096;
        return TurbidSamplingQuality::standard;
    }
    if (name == "high") {
        default_budget = 16384;
        return TurbidSamplingQuality::high;
    }
    throw py::value_error("unknown Turbid sampling quality: " + name);
}

TurbidSamplingConfig parse_turbid_sampling_config(const py::dict& d) {
    const std::string quality = request_value<std::string>(d, "quality");
    const std::uint32_t budget = request_value<std::uint32_t>(d, "sample_budget");
    const std::uint64_t seed = request_value<std::uint64_t>(d, "seed");
    std::uint32_t default_budget = 0;
    TurbidSamplingConfig config;
    config.quality = static_cast<std::uint8_t>(parse_turbid_quality_name(quality, default_budget));
    // A budget of 0 selects the quality's default: standard with sample_budget 0 gives 4096, while
    // standard with 100 keeps 100.
    config.sample_budget = budget != 0 ? budget : default_budget;
    config.seed = seed;
    config.orientation_theta_bins = request_value<std::uint32_t>(d, "orientation_theta_bins");
    config.orientation_phi_bins = request_value<std::uint32_t>(d, "orientation_phi_bins");
    config.max_samples_per_leaf_cell = request_value<std::uint32_t>(d, "max_samples_per_leaf_cell");
    // Validation runs only after every key has been read and the default budget applied.
    backend::validate_turbid_sampling_config(config);
    return config;
}

// Quality, seed, budget and candidate limit come from the arguments, not from d. The dict supplies
// only the components, geometry, offsets, overlap data and revisions.
void parse_turbid_sampling_request(ParsedTurbidSamplingRequest& p, const py::dict& d, const std::string& quality,
                                   std::uint64_t seed, std::uint32_t sample_budget, std::uint64_t candidate_limit) {
    // All three keys are checked up front, so any missing one gives the same combined message.
    if (!d.contains("components") || !d.contains("vertices") || !d.contains("triangles")) {
        throw py::value_error("Turbid sampling diagnostic requires components, vertices, and triangles");
    }
    // Shapes are checked before any value is converted; the converted arrays
    // are copies the call holds alone: a later value's conversion cannot
    // reshape or free them.
    const py::object triangles = d["triangles"];
    const auto rows_of_three = [](const auto& a) { return a.ndim() == 2 && a.shape(1) == 3; };
    // vertices must be two-dimensional with three columns, or a ValueError names the expected
    // float32 [n, 3] shape.
    auto vertices = request_array_if<float>(d["vertices"], "vertices", rows_of_three);
    if (!vertices) {
        throw py::value_error("vertices must have float32 shape [n, 3]");
    }
    p.vertices = vertices->array();
    // Goes through the uint32 range check above, and an invalid or wrongly shaped result is
    // refused on the next line.
    p.triangles = convert_triangle_indices(triangles);
    if (!p.triangles || p.triangles.ndim() != 2 || p.triangles.shape(1) != 3) {
        throw py::value_error("triangles must have uint32 shape [n, 3]");
    }
    // Pairs each optional offset key with its message and the member it fills, so the five arrays
    // share one loop.
    struct OffsetKey {
        const char* key;
        const char* message;
        TurbidOffsetArray* array;
    };
    const OffsetKey offset_keys[] = {
        {"component_vertex_offsets", "component_vertex_offsets must have uint64 shape [owners+1]",
         &p.component_vertex_offsets},
        {"component_triangle_offsets", "component_triangle_offsets must have uint64 shape [owners+1]",
         &p.component_triangle_offsets},
        {"component_part_offsets", "component_part_offsets must have uint64 shape [owners+1]",
         &p.component_part_offsets},
        {"part_vertex_offsets", "part_vertex_offsets must have uint64 shape [parts+1]", &p.part_vertex_offsets},
        {"part_triangle_offsets", "part_triangle_offsets must have uint64 shape [parts+1]", &p.part_triangle_offsets},
    };
    for (const OffsetKey& k : offset_keys) {
        if (d.contains(k.key)) {
            auto offsets = request_array_if<std::uint64_t>(d[k.key], k.key,
                                                           [](const auto& a) { return a.ndim() == 1; });
            if (!offsets) {
                throw py::value_error(k.message);
            }
            *k.array = offsets->array();
        } else {
            *k.array = TurbidOffsetArray(0);
        }
    }
    const py::tuple components = sequence_items(d["components"], "components");
    p.components.reserve(components.size());
    for (const py::handle entry : components) {
        p.components.push_back(parse_component(mapping_dict(entry, "components", "Turbid component")));
    }
    if (d.contains("overlap_offsets")) {
        p.overlap_offsets = request_value<std::vector<std::uint64_t>>(d, "overlap_offsets");
    } else {
        // With no overlap_offsets given, components.size() + 1 zeros are stored, for example four
        // zeros for three components.
        p.overlap_offsets.assign(p.components.size() + 1, 0);
    }
    if (d.contains("overlap_medium_ids")) {
        p.overlap_medium_ids = request_value<std::vector<std::uint64_t>>(d, "overlap_medium_ids");
    }

    TurbidSamplingDebugRequest& r = p.request;
    TurbidDomainDescriptor& desc = r.descriptor;
    // contract_revision and every other revision default to 1, while domain_key defaults to 0,
    // which parse_turbid_domain_request replaces with a derived key.
    desc.contract_revision = d.contains("contract_revision") ? request_value<std::uint32_t>(d, "contract_revision") : 1;
    desc.medium_mode = 0;
    r.domain_key = dict_u64_or(d, "domain_key", 0);
    desc.domain_revision = dict_u64_or(d, "domain_revision", 1);
    desc.geometry_revision = dict_u64_or(d, "geometry_revision", 1);
    desc.transport_revision = dict_u64_or(d, "transport_revision", 1);
    desc.property_revision = dict_u64_or(d, "property_revision", 1);
    desc.illumination_revision = dict_u64_or(d, "illumination_revision", 1);
    desc.microclimate_revision = dict_u64_or(d, "microclimate_revision", 1);
    // These spans point into p's vectors, so the vectors must not grow or be reassigned after this
    // point.
    desc.components = span_of_vector(p.components);
    desc.overlap_offsets = span_of_vector(p.overlap_offsets);
    desc.overlap_medium_ids = span_of_vector(p.overlap_medium_ids);
    r.sampling_revision = dict_u64_or(d, "sampling_revision", 1);

    std::uint32_t default_budget = 0;
    // The config is reset before filling, so the orientation bins and the per-cell sample limit
    // keep TurbidSamplingConfig's defaults here.
    r.config = TurbidSamplingConfig{};
    r.config.quality = static_cast<std::uint8_t>(parse_turbid_quality_name(quality, default_budget));
    r.config.sample_budget = sample_budget != 0 ? sample_budget : default_budget;
    r.config.seed = seed;

    // Bound only after every array member has its final value, since the spans take their buffers.
    bind_rows(p.vertices, r.vertices);
    bind_rows(p.triangles, r.triangles);
    bind_rows(p.component_vertex_offsets, r.component_vertex_offsets);
    bind_rows(p.component_triangle_offsets, r.component_triangle_offsets);
    bind_rows(p.component_part_offsets, r.component_part_offsets);
    bind_rows(p.part_vertex_offsets, r.part_vertex_offsets);
    bind_rows(p.part_triangle_offsets, r.part_triangle_offsets);
    // Candidate indices are uint32. A limit of 4096 × 1024 = 4,194,304 passes, while anything
    // above 4,294,967,295 throws std::overflow_error.
    if (candidate_limit > 0xFFFFFFFFull) {
        throw std::overflow_error("Turbid candidate limit exceeds uint32 candidate indexing");
    }
    r.candidate_limit = static_cast<std::uint32_t>(candidate_limit);
}

void parse_turbid_domain_request(ParsedTurbidSamplingRequest& p, const py::dict& request, const py::dict& config) {
    // The config dict is parsed and validated first, so a bad config fails before the request dict
    // is read.
    const TurbidSamplingConfig parsed_config = parse_turbid_sampling_config(config);
    const std::string quality = request_value<std::string>(config, "quality");
    parse_turbid_sampling_request(p, request, quality, parsed_config.seed, parsed_config.sample_budget,
                                  std::uint64_t(parsed_config.sample_budget) * 1024);
    // Replaces the partial config set by parse_turbid_sampling_request with the one that also
    // holds the orientation bins and the per-cell limit.
    p.request.config = parsed_config;
    // A key of 0 means none was given. The derived key hashes each component's component_id then
    // geometry_id in list order, so reordering the components changes it.
    if (p.request.domain_key == 0) {
        backend::Fnv1a64 h(backend::turbid_domain_key_start);
        for (const TurbidComponent& c : p.components) {
            h.add(c.component_id);
            h.add(c.geometry_id);
        }
        // A hash equal to 0 or to the reserved identifier is refused rather than used as a key.
        if (h.value() == 0 || h.value() == turbid_reserved_identifier) {
            throw py::value_error("Private Turbid descriptor domain key is reserved");
        }
        p.request.domain_key = h.value();
    }
}

}  // namespace vora

/*
 * Converts turbid domain data between native structs and Python dicts. A domain summary becomes a
 * flat dict of its counters and revisions plus backend, executor and residency labels. Scene
 * relations are parsed from a caller's dict: owners and parts as lists of mappings, overlaps,
 * vertices and triangles as arrays whose shapes are checked before any copy, and the assembled
 * result is passed to the backend validator before it is returned. The reverse conversion writes
 * owners, parts, overlap pairs and the two geometry arrays, leaves out the vertex and triangle
 * offsets of each part, and turns a reserved alias into None.
 */
#include "python/turbid/turbid_domain_dicts.h"

#include <algorithm>

#include <pybind11/numpy.h>

#include "python/module/request_values.h"
#include "python/module/sequence_items.h"
#include "python/turbid/turbid_request_dicts.h"

namespace py = pybind11;

namespace vora {
namespace {

// Reads a required key as an unsigned 64-bit value through request_value, so conversion errors
// come from that helper.
std::uint64_t u64(const py::dict& d, const char* key) { return request_value<std::uint64_t>(d, key); }

// Packs a three-float vector into a Python tuple of three floats.
py::tuple float3_tuple(const float v[3]) { return py::make_tuple(v[0], v[1], v[2]); }

// Builds a two-dimensional array of `values.size() / width` rows of `width` columns and copies the
// flat vector into it in order; 12 floats with width 3 give a [4,3] array.
template <typename T>
py::array rows_array(const std::vector<T>& values, py::ssize_t width) {
    py::array_t<T> array({static_cast<py::ssize_t>(values.size()) / width, width});
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace

// The `workflow` key is always the fixed lifecycle name; `backend`, `executor` and `residency`
// come from the caller's strings, so one summary can be labelled for any backend.
py::dict turbid_domain_summary_to_dict(const TurbidDomainSummary& s, const char* backend_name, const char* executor,
                                       const char* residency) {
    py::dict d;
    d["domain_key"] = s.domain_key;
    d["domain_id"] = s.domain_id;
    d["domain_revision"] = s.domain_revision;
    d["geometry_revision"] = s.geometry_revision;
    d["transport_revision"] = s.transport_revision;
    d["property_revision"] = s.property_revision;
    d["illumination_revision"] = s.illumination_revision;
    d["microclimate_revision"] = s.microclimate_revision;
    d["sampling_revision"] = s.sampling_revision;
    d["requested_sample_budget"] = s.requested_sample_budget;
    d["resident_sample_budget"] = s.resident_sample_budget;
    d["owner_count"] = s.owner_count;
    d["sample_count"] = s.sample_count;
    d["build_count"] = s.build_count;
    d["extension_count"] = s.extension_count;
    d["resident_revision"] = s.resident_revision;
    d["backend"] = backend_name;
    d["workflow"] = "_turbid_domain_lifecycle";
    d["executor"] = executor;
    d["native"] = s.native;
    d["residency"] = residency;
    return d;
}

TurbidSceneRelations parse_turbid_scene_relations(const py::dict& d) {
    TurbidSceneRelations r;
    // Only the contract revision is read as 32-bit; the relation revision and every identifier
    // below are 64-bit.
    r.contract_revision = request_value<std::uint32_t>(d, "contract_revision");
    r.relation_revision = u64(d, "relation_revision");
    // Each owner entry must be a mapping; it is converted with mapping_dict, whose error names the
    // list and the entry kind.
    for (const py::handle entry : sequence_items(d["owners"], "owners")) {
        const py::dict o = mapping_dict(entry, "owners", "Turbid scene relation owner");
        r.owners.push_back(TurbidSceneOwner{u64(o, "owner_id"), u64(o, "instance_id"), u64(o, "component_id"),
                                            u64(o, "medium_id"), u64(o, "domain_key")});
    }
    for (const py::handle entry : sequence_items(d["parts"], "parts")) {
        const py::dict p = mapping_dict(entry, "parts", "Turbid scene relation part");
        TurbidScenePart part;
        part.part_id = u64(p, "part_id");
        part.owner_id = u64(p, "owner_id");
        part.medium_id = u64(p, "medium_id");
        part.alias_medium_id = u64(p, "alias_medium_id");
        part.domain_key = u64(p, "domain_key");
        // The backend instance id is the one signed field of a part.
        part.backend_instance_id = request_value<std::int32_t>(p, "backend_instance_id");
        dict_float3(p, "shift", part.shift[0], part.shift[1], part.shift[2]);
        dict_float3(p, "bounds_min", part.bounds_min[0], part.bounds_min[1], part.bounds_min[2]);
        dict_float3(p, "bounds_max", part.bounds_max[0], part.bounds_max[1], part.bounds_max[2]);
        part.volume = request_value<double>(p, "volume");
        part.vertex_offset = u64(p, "vertex_offset");
        part.vertex_count = u64(p, "vertex_count");
        part.triangle_offset = u64(p, "triangle_offset");
        part.triangle_count = u64(p, "triangle_count");
        r.parts.push_back(part);
    }
    // Shapes are checked before anything is copied.
    auto overlaps = request_array_if<std::uint64_t>(d["overlaps"], "overlaps", [](const auto& a) {
        return a.ndim() == 2 && a.shape(1) == 2;
    });
    if (!overlaps) {
        throw py::value_error("Turbid global overlaps must have [n,2] shape");
    }
    const std::uint64_t* pairs = overlaps->data();
    // Each row of the [n,2] array becomes one pair, read as elements 2i and 2i+1 of the data; rows
    // [[1,4],[2,7]] give (1,4) and (2,7).
    for (py::ssize_t i = 0; i < overlaps->shape(0); ++i) {
        r.overlaps.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    }
    auto vertices = request_array_if<float>(d["vertices"], "vertices", [](const auto& a) {
        return a.ndim() == 2 && a.shape(1) == 3;
    });
    if (!vertices) {
        throw py::value_error("Turbid scene relation geometry must have [n,3] shapes: vertices must have shape [n, 3]");
    }
    // Triangles go through their own index conversion, and their [n,3] shape is checked
    // afterwards, still before either geometry array is copied.
    const TurbidIndexArray triangles = convert_triangle_indices(d["triangles"]);
    if (!triangles || triangles.ndim() != 2 || triangles.shape(1) != 3) {
        throw py::value_error("Turbid scene relation geometry must have [n,3] shapes: triangles must have shape [n, 3]");
    }
    // Vertices and triangles are copied only once both shapes have passed, so a bad triangles
    // array never leaves a half-filled result.
    r.vertices = vertices->vector();
    r.triangles.assign(triangles.data(), triangles.data() + triangles.size());
    // Validation runs on the complete struct, so checks that relate owners, parts and geometry see
    // everything parsed above.
    backend::validate_turbid_scene_relations(r);
    return r;
}

py::dict turbid_scene_relations_to_dict(const TurbidSceneRelations& r) {
    py::dict d;
    d["contract_revision"] = r.contract_revision;
    d["relation_revision"] = r.relation_revision;
    py::list owners;
    for (const TurbidSceneOwner& o : r.owners) {
        py::dict e;
        e["owner_id"] = o.owner_id;
        e["instance_id"] = o.instance_id;
        e["component_id"] = o.component_id;
        e["medium_id"] = o.medium_id;
        e["domain_key"] = o.domain_key;
        owners.append(e);
    }
    d["owners"] = owners;
    py::list parts;
    for (const TurbidScenePart& p : r.parts) {
        py::dict e;
        e["part_id"] = p.part_id;
        e["owner_id"] = p.owner_id;
        e["medium_id"] = p.medium_id;
        // The reserved identifier marks a part without an alias and is written as None; any other
        // value is written as a Python int.
        e["alias_medium_id"] =
            p.alias_medium_id == turbid_reserved_identifier ? py::object(py::none()) : py::int_(p.alias_medium_id);
        e["domain_key"] = p.domain_key;
        e["backend_instance_id"] = p.backend_instance_id;
        e["shift"] = float3_tuple(p.shift);
        e["bounds_min"] = float3_tuple(p.bounds_min);
        e["bounds_max"] = float3_tuple(p.bounds_max);
        e["volume"] = p.volume;
        e["vertex_count"] = p.vertex_count;
        e["triangle_count"] = p.triangle_count;
        parts.append(e);
    }
    d["parts"] = parts;
    py::list overlaps;
    // Overlaps are written back as a list of 2-tuples, not as the [n,2] array the parser accepts.
    for (const auto& [first, second] : r.overlaps) {
        overlaps.append(py::make_tuple(first, second));
    }
    d["overlaps"] = overlaps;
    // Both geometry vectors are reshaped to three columns, so a vertex vector of 3n floats becomes
    // an [n,3] array.
    d["vertices"] = rows_array(r.vertices, 3);
    d["triangles"] = rows_array(r.triangles, 3);
    return d;
}

}  // namespace vora

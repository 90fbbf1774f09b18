/*
 * Builds the Python dicts and lists returned by the turbid processes. State tokens become dicts
 * from turbid_state_token_to_dict, with the workflow key set to the process name. The radiation
 * result nests one such token dict next to the wavelength array and one dict per radiation group.
 * Component aggregates are flattened so that each field's moments sit under that field's name.
 */
#include "python/turbid/turbid_process_dicts.h"

#include <string>

#include "python/module/numpy_helpers.h"
#include "python/turbid/turbid_state_token_dict.h"

namespace py = pybind11;

namespace vora {
namespace {

// Shared by the three token converters, which differ only in the workflow string stamped on the
// dict.
py::dict token_dict(const turbid::TurbidStateToken& token, std::string_view backend, std::string_view executor,
                    const char* workflow) {
    py::dict d = turbid_state_token_to_dict(token, backend, executor);
    d["workflow"] = workflow;  // an existing key keeps its place
    return d;
}

// Copies each double into a new Python list in order; an empty vector gives an empty list.
py::list doubles(const std::vector<double>& values) {
    py::list out;
    for (const double v : values) {
        out.append(v);
    }
    return out;
}

}  // namespace

py::dict turbid_radiation_token_to_dict(const turbid::TurbidStateToken& token, std::string_view backend,
                                        std::string_view executor) {
    return token_dict(token, backend, executor, "turbid_radiation_field");
}

py::dict turbid_static_physiology_token_to_dict(const turbid::TurbidStateToken& token, std::string_view backend,
                                                std::string_view executor) {
    return token_dict(token, backend, executor, "turbid_static_physiology");
}

py::dict turbid_energy_balance_token_to_dict(const turbid::TurbidStateToken& token, std::string_view backend,
                                             std::string_view executor) {
    return token_dict(token, backend, executor, "turbid_energy_balance");
}

// backend, executor and workflow are written both here and inside state_token, so both levels
// carry the same values. units and diagnostics are fixed strings.
py::dict turbid_radiation_result_dict(const turbid::TurbidStateToken& token, const std::vector<float>& wavelengths,
                                      const std::vector<TurbidRadiationGroupResult>& groups, std::string_view backend,
                                      std::string_view executor) {
    py::dict result;
    result["state_token"] = turbid_radiation_token_to_dict(token, backend, executor);
    result["wavelengths"] = float_vector_to_array(wavelengths);
    result["units"] = "W m-2 leaf area";
    result["diagnostics"] = "components";
    result["groups"] = turbid_radiation_groups_to_list(groups);
    result["backend"] = backend;
    result["workflow"] = "turbid_radiation_field";
    result["executor"] = executor;
    result["native"] = true;
    return result;
}

// One dict per group, in input order. The two absorbed shortwave vectors become plain Python lists
// rather than numpy arrays.
py::list turbid_radiation_groups_to_list(const std::vector<TurbidRadiationGroupResult>& groups) {
    py::list out;
    for (const TurbidRadiationGroupResult& g : groups) {
        py::dict d;
        d["instance_id"] = g.instance_id;
        d["component_id"] = g.component_id;
        d["leaf_area"] = g.leaf_area;
        d["support"] = g.support;
        d["p_sun"] = g.p_sun;
        d["absorbed_sw_direct"] = doubles(g.absorbed_sw_direct);
        d["absorbed_sw_diffuse"] = doubles(g.absorbed_sw_diffuse);
        out.append(std::move(d));
    }
    return out;
}

// Each aggregate's fields become a nested dict keyed by field name, so a field listed twice in
// g.fields keeps only its last moments.
py::list turbid_component_groups_to_list(const std::vector<backend::TurbidComponentAggregate>& groups) {
    py::list out;
    for (const backend::TurbidComponentAggregate& g : groups) {
        py::dict d;
        d["instance_id"] = g.instance_id;
        d["component_id"] = g.component_id;
        d["leaf_area"] = g.leaf_area;
        d["support"] = g.support;
        d["converged"] = g.converged;
        py::dict fields;
        for (const backend::TurbidFieldMoments& f : g.fields) {
            // Codes at or past turbid_state_field_count are refused with std::invalid_argument
            // before the name lookup. The first bad code abandons the whole list, so
            // turbid_state_field_name only ever sees known codes.
            if (static_cast<std::size_t>(f.field) >= backend::turbid_state_field_count) {
                throw std::invalid_argument("unknown Turbid state field");
            }
            py::dict m;
            m["mean"] = f.moments.mean;
            m["sunlit_mean"] = f.moments.sunlit_mean;
            m["shaded_mean"] = f.moments.shaded_mean;
            m["second_moment"] = f.moments.second_moment;
            m["variance"] = f.moments.variance;
            fields[py::str(std::string(backend::turbid_state_field_name(f.field)))] = m;
        }
        d["fields"] = fields;
        out.append(std::move(d));
    }
    return out;
}

}  // namespace vora

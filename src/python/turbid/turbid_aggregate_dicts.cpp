/*
 * Converts turbid reduction results into plain Python dicts; a component aggregate dict holds one
 * nested moments dict per field, built through turbid_moments_to_dict.
 */
#include "python/turbid/turbid_aggregate_dicts.h"

#include <string>

namespace py = pybind11;

namespace vora {

py::dict turbid_moments_to_dict(const backend::TurbidMoments& m) {
    py::dict d;
    d["mean"] = m.mean;
    d["sunlit_mean"] = m.sunlit_mean;
    d["shaded_mean"] = m.shaded_mean;
    d["second_moment"] = m.second_moment;
    d["variance"] = m.variance;
    return d;
}

py::dict turbid_component_aggregate_to_dict(const backend::TurbidComponentAggregate& group) {
    py::dict d;
    d["instance_id"] = group.instance_id;
    d["component_id"] = group.component_id;
    d["leaf_area"] = group.leaf_area;
    d["support"] = group.support;
    d["converged"] = group.converged;
    d["p_sun"] = group.p_sun;
    py::dict fields;
    for (const backend::TurbidFieldMoments& f : group.fields) {
        // Keys come from turbid_state_field_name; if two entries share a name, the later entry's
        // moments replace the earlier ones.
        fields[py::str(std::string(backend::turbid_state_field_name(f.field)))] = turbid_moments_to_dict(f.moments);
    }
    d["fields"] = fields;
    return d;
}

}  // namespace vora

/*
 * Converts turbid field tokens to and from Python dicts. The writer flattens the field's ids and
 * revision, together with every revision of its embedded state token, into one flat dict. It adds
 * the orientation bin counts and labels for the backend and executor. The reader takes the three
 * field keys, then copies the state keys into a separate dict and hands that dict to the
 * state-token parser.
 */
#include "python/turbid/turbid_field_token_dict.h"

#include <string>

#include "python/module/request_values.h"
#include "python/turbid/turbid_state_token_dict.h"

namespace py = pybind11;

namespace vora {

py::dict turbid_field_token_to_dict(const backend::TurbidFieldToken& token, std::string_view backend,
                                    std::string_view executor) {
    const turbid::TurbidStateToken& s = token.state_token;
    py::dict dict;
    dict["field_id"] = token.field_id;
    dict["domain_id"] = token.domain_id;
    dict["field_revision"] = token.field_revision;
    dict["state_id"] = s.state_id;
    // The stage is written as its workflow-stage name, not as its numeric value.
    dict["stage"] = std::string(turbid::turbid_workflow_stage_name(s.stage));
    dict["workflow_revision"] = s.workflow_revision;
    dict["domain_revision"] = s.domain_revision;
    dict["geometry_revision"] = s.geometry_revision;
    dict["transport_revision"] = s.transport_revision;
    dict["property_revision"] = s.property_revision;
    dict["illumination_revision"] = s.illumination_revision;
    dict["microclimate_revision"] = s.microclimate_revision;
    dict["sampling_revision"] = s.sampling_revision;
    dict["state_revision"] = s.state_revision;
    // The bin counts are backend constants, not token data, and the reader ignores them, as it
    // also ignores backend, workflow, executor and native.
    dict["orientation_theta_bins"] = backend::turbid_field_theta_bins;
    dict["orientation_phi_bins"] = backend::turbid_field_phi_bins;
    dict["backend"] = std::string(backend);
    dict["workflow"] = "turbid_field_assembly";
    dict["executor"] = std::string(executor);
    dict["native"] = true;
    return dict;
}

backend::TurbidFieldToken turbid_field_token_from_dict(const py::dict& dict) {
    backend::TurbidFieldToken token;
    token.field_id = request_value<std::uint64_t>(dict, "field_id");
    token.domain_id = request_value<std::uint64_t>(dict, "domain_id");
    token.field_revision = request_value<std::uint64_t>(dict, "field_revision");
    py::dict state;
    // "domain_id" is in this list as well as being read above, so the state token gets the field's
    // domain. Each key must be present in the input dict.
    for (const char* key : {"state_id", "domain_id", "stage", "workflow_revision", "domain_revision",
                            "geometry_revision", "transport_revision", "property_revision", "illumination_revision",
                            "microclimate_revision", "sampling_revision", "state_revision"}) {
        state[key] = dict[key];
    }
    token.state_token = turbid_state_token_from_dict(state);
    return token;
}

}  // namespace vora

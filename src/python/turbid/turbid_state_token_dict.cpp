/*
 * Converts Turbid state tokens to and from Python dicts. Going out, each token field is written
 * with the stage as its name, plus backend, workflow, executor and native tags. Coming in, each ID
 * and revision is read as an unsigned 64-bit value and the stage name is mapped back to its code.
 * The token is then validated before it is returned. The added tags are not read back, so a dict
 * produced here round-trips to the same token.
 */
#include "python/turbid/turbid_state_token_dict.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "python/module/request_values.h"

namespace py = pybind11;

namespace vora {
namespace {

// Scans the stage codes from 0 up to turbid_last_workflow_stage inclusive and returns the first
// whose name matches. A non-string value or an unknown name raises std::invalid_argument, which
// pybind11 reports to Python as ValueError.
std::uint8_t stage_from_object(const py::handle& value) {
    if (py::isinstance<py::str>(value)) {
        const std::string name = value.cast<std::string>();
        for (std::uint8_t stage = 0; stage <= turbid::turbid_last_workflow_stage; ++stage) {
            if (turbid::turbid_workflow_stage_name(stage) == name) {
                return stage;
            }
        }
    }
    throw std::invalid_argument("reserved Turbid workflow stage");
}

}  // namespace

py::dict turbid_state_token_to_dict(const turbid::TurbidStateToken& token, std::string_view backend,
                                    std::string_view executor) {
    py::dict dict;
    dict["state_id"] = token.state_id;
    dict["domain_id"] = token.domain_id;
    dict["stage"] = std::string(turbid::turbid_workflow_stage_name(token.stage));
    dict["workflow_revision"] = token.workflow_revision;
    dict["domain_revision"] = token.domain_revision;
    dict["geometry_revision"] = token.geometry_revision;
    dict["transport_revision"] = token.transport_revision;
    dict["property_revision"] = token.property_revision;
    dict["illumination_revision"] = token.illumination_revision;
    dict["microclimate_revision"] = token.microclimate_revision;
    dict["sampling_revision"] = token.sampling_revision;
    dict["state_revision"] = token.state_revision;
    dict["backend"] = std::string(backend);
    dict["workflow"] = "turbid_state_residency";
    dict["executor"] = std::string(executor);
    dict["native"] = true;
    return dict;
}

turbid::TurbidStateToken turbid_state_token_from_dict(const py::dict& dict) {
    const auto read = [&](const char* key) { return request_value<std::uint64_t>(dict, key); };
    turbid::TurbidStateToken token;
    token.state_id = read("state_id");
    token.domain_id = read("domain_id");
    // The stage is read as its name, matching what turbid_state_token_to_dict writes.
    token.stage = stage_from_object(dict["stage"]);
    token.workflow_revision = read("workflow_revision");
    token.domain_revision = read("domain_revision");
    token.geometry_revision = read("geometry_revision");
    token.transport_revision = read("transport_revision");
    token.property_revision = read("property_revision");
    token.illumination_revision = read("illumination_revision");
    token.microclimate_revision = read("microclimate_revision");
    token.sampling_revision = read("sampling_revision");
    token.state_revision = read("state_revision");
    // Validation runs only after every field is read, so it checks the token as a whole.
    token.validate();
    return token;
}

}  // namespace vora

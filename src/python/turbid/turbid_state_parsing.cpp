/*
 * Turns Python objects into Turbid state columns and field lists, raising ValueError that names
 * the offending entry on any mismatch. A state dict needs p_sun plus sunlit and shaded branch
 * dicts. Each branch must carry every state field and a converged array. Every array must be
 * one-dimensional with exactly the domain's sample count. A field list maps names to field codes
 * and refuses repeats.
 */
#include "python/turbid/turbid_state_parsing.h"

#include <algorithm>
#include <string>

#include <pybind11/numpy.h>

#include "python/module/request_values.h"
#include "python/module/sequence_items.h"

namespace py = pybind11;

namespace vora {
namespace {

// A one-dimensional array of n values, or nothing when the object is not one.
template <typename T>
bool sample_array(const py::handle& object, std::uint64_t samples, std::vector<T>& values, std::string_view name) {
    // The predicate accepts only a 1-D array whose count equals samples. For samples = 4, shape
    // (4,) passes, while (5,) or (2, 2) return false so the caller chooses the error.
    auto array = request_array_if<T>(object, name, [samples](const RequestArray<T>& a) {
        return a.ndim() == 1 && a.count() == samples;
    });
    if (!array) {
        return false;
    }
    values = array->vector();
    return true;
}

}  // namespace

std::vector<float> parse_turbid_sample_array(const py::handle& object, std::uint64_t samples, std::string_view name) {
    std::vector<float> values;
    if (!sample_array(object, samples, values, name)) {
        throw py::value_error(std::string(name) + " must be a one-dimensional sample array");
    }
    return values;
}

backend::TurbidStateBranch parse_turbid_state_branch(const py::dict& branch, std::uint64_t samples,
                                                     std::string_view name) {
    backend::TurbidStateBranch parsed;
    const std::string prefix(name);
    // Every field code from 0 to turbid_state_field_count - 1 is required. Keys beyond these and
    // converged are not checked.
    for (std::size_t f = 0; f < backend::turbid_state_field_count; ++f) {
        const std::string field(backend::turbid_state_field_name(static_cast<backend::TurbidStateField>(f)));
        if (!branch.contains(field)) {
            throw py::value_error(prefix + " Turbid state is missing " + field);
        }
        parsed.columns[f] = parse_turbid_sample_array(branch[field.c_str()], samples, prefix + "." + field);
    }
    if (!branch.contains("converged")) {
        throw py::value_error(prefix + " Turbid state is missing converged");
    }
    // converged is parsed with the element type of the branch's converged column, through the same
    // shape check.
    if (!sample_array(branch["converged"], samples, parsed.converged, prefix + ".converged")) {
        throw py::value_error(prefix + ".converged must be a sample array");
    }
    return parsed;
}

TurbidStateSoA parse_turbid_state_soa(const py::dict& state, std::uint64_t samples) {
    // All three keys are checked before any array is parsed, so a missing key is reported before
    // any conversion runs.
    if (!state.contains("p_sun") || !state.contains("sunlit") || !state.contains("shaded")) {
        throw py::value_error("Turbid state requires p_sun, sunlit, and shaded SoA values");
    }
    TurbidStateSoA soa;
    soa.p_sun = parse_turbid_sample_array(state["p_sun"], samples, "p_sun");
    soa.sunlit = parse_turbid_state_branch(request_dict(state["sunlit"], "sunlit"), samples, "sunlit");
    soa.shaded = parse_turbid_state_branch(request_dict(state["shaded"], "shaded"), samples, "shaded");
    return soa;
}

std::vector<backend::TurbidStateField> parse_turbid_state_field_list(const py::handle& names) {
    // The length is read once and items are read by index. An empty list yields no fields. In
    // ["x", "x"], the second "x" raises ValueError after a linear search of the codes already
    // taken.
    const std::size_t count = py::len(names);
    std::vector<backend::TurbidStateField> fields;
    const py::sequence items = py::reinterpret_borrow<py::sequence>(names);
    for (std::size_t i = 0; i < count; ++i) {
        const backend::TurbidStateField field =
            backend::turbid_state_field_from_name(request_value_as<std::string>(py::object(items[i]), "fields"));
        if (std::find(fields.begin(), fields.end(), field) != fields.end()) {
            throw py::value_error("duplicate Turbid aggregation field");
        }
        fields.push_back(field);
    }
    return fields;
}

}  // namespace vora

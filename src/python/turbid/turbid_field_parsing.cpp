/*
 * Validates turbid field inputs that arrive from Python. The channel parser turns a dict with
 * three channel names into state-field selections. The axis check accepts a float array either as
 * a positive, strictly increasing axis or as a unit spectrum. Both raise Python ValueError on bad
 * input.
 */
#include "python/turbid/turbid_field_parsing.h"

#include <cmath>
#include <string>

#include "python/module/request_values.h"

namespace py = pybind11;

namespace vora {

backend::TurbidFieldChannels parse_turbid_field_channels(const py::dict& channels) {
    // All three keys are checked before any is converted, so a missing channel is reported by its
    // name instead of failing inside request_value.
    for (const char* key : {"source", "direct", "diffuse"}) {
        if (!channels.contains(key)) {
            throw py::value_error(std::string("Turbid field channels are missing ") + key);
        }
    }
    // Each channel name is mapped through turbid_state_field_from_name, so an unknown name fails
    // there.
    const auto field = [&](const char* key) {
        return backend::turbid_state_field_from_name(request_value<std::string>(channels, key));
    };
    backend::TurbidFieldChannels parsed;
    parsed.source = field("source");
    parsed.direct = field("direct");
    parsed.diffuse = field("diffuse");
    return parsed;
}

void check_turbid_spectral_axis(const py::array_t<float, py::array::c_style | py::array::forcecast>& array,
                                std::string_view name, bool unit) {
    const std::string prefix(name);
    // The shape is checked before data() is read, so the loop below never runs on an empty or
    // multi-dimensional array.
    if (array.ndim() != 1 || array.shape(0) < 1) {
        throw py::value_error(prefix + " must be a non-empty one-dimensional array");
    }
    const float* values = array.data();
    for (py::ssize_t i = 0; i < array.shape(0); ++i) {
        const float x = values[i];
        // With unit set, the range is (0, 1]: 0.0 and 1.0001 are rejected, and 1.0 passes.
        if (!std::isfinite(x) || !(x > 0.0f) || (unit && x > 1.0f)) {
            throw py::value_error(prefix + " contains a value outside its domain");
        }
        // Only axes must be ordered, not unit spectra; [400, 500, 500] fails at i = 2 because 500
        // > 500 is false.
        if (!unit && i > 0 && !(x > values[i - 1])) {
            throw py::value_error(prefix + " must be strictly increasing");
        }
    }
}

}  // namespace vora

/*
 * Converts between Python and a backend's backward render. parse_optical_product_request turns a
 * list of output names into request flags and checks max_output_order. optical_product_to_dict
 * packs the render's vectors into NumPy arrays under the same names. The header's
 * render_optical_products calls the parser before any render work and the packer on what the
 * render returns.
 */
#include "python/simulation/optical_product_conversion.h"

#include <limits>
#include <string>

#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"
#include "python/module/request_values.h"

namespace py = pybind11;

namespace vora {

OpticalProductRequest parse_optical_product_request(const py::iterable& outputs, std::int32_t max_output_order) {
    OpticalProductRequest request;
    // Each item must convert to a string, or request_value_as rejects it under the label
    // "outputs". A repeated name just sets the same flag again.
    for (py::handle item : outputs) {
        const auto name = request_value_as<std::string>(item, "outputs");
        // "radiance" sets no flag, because the payload is always returned.
        if (name == "radiance") {
            continue;
        }
        if (name == "standard_error") {
            request.standard_error = true;
        } else if (name == "event_aov") {
            request.event_aov = true;
        } else if (name == "scattering_order") {
            request.scattering_order = true;
        } else {
            throw py::value_error("unknown optical output name: " + name +
                                  " (known names: radiance, standard_error, event_aov, scattering_order)");
        }
    }
    // A negative max_output_order is refused only when scattering_order is requested; otherwise it
    // is stored as given.
    if (max_output_order < 0 && request.scattering_order) {
        throw py::value_error("max_output_order must be non-negative");
    }
    // The renderers count max_output_order + 2 order planes in 32 bits.
    if (max_output_order > std::numeric_limits<std::int32_t>::max() - 2) {
        throw py::value_error("max_output_order must be at most " +
                              std::to_string(std::numeric_limits<std::int32_t>::max() - 2));
    }
    request.max_output_order = max_output_order;
    return request;
}

py::dict optical_product_to_dict(const OpticalProductResult& result) {
    const ArrayShape image{static_cast<py::ssize_t>(result.height), static_cast<py::ssize_t>(result.width),
                           static_cast<py::ssize_t>(result.bands)};
    // event_aov holds four images back to back, one block each. For example, a 2 x 3 image with 4
    // bands gives a block of 24, so the medium image starts at offset 24 and emission at 72.
    const py::ssize_t block = image[0] * image[1] * image[2];
    py::dict out;
    out["payload"] = make_float_array(image, result.radiance);
    if (!result.standard_error.empty()) {
        out["standard_error"] = make_float_array(image, result.standard_error);
    }
    if (!result.event_aov.empty()) {
        py::dict events;
        const char* names[] = {"surface", "medium", "environment", "emission"};
        for (py::ssize_t i = 0; i < 4; ++i) {
            // Each event image is read from a pointer into event_aov at offset i * block, in the
            // order of names.
            events[names[i]] = float_array_from_data(image, result.event_aov.data() + i * block);
        }
        out["event_aov"] = events;
    }
    if (!result.scattering_order.empty()) {
        // The order planes are shaped [num_orders, height, width, bands], with num_orders taken
        // from the result.
        const ArrayShape orders{static_cast<py::ssize_t>(result.num_orders), image[0], image[1], image[2]};
        out["scattering_order"] = make_float_array(orders, result.scattering_order);
    }
    out["_execution"] = execution_identity_to_dict(result.identity);
    return out;
}

}  // namespace vora

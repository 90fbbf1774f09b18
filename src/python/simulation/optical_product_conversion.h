#pragma once

// The Python side of a backward render: the list of requested output names
// in, the result dict out. Shared by the backward renders of every backend.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "core/optical_product_request.h"
#include "core/optical_product_result.h"

namespace vora {

// Names: "radiance", "standard_error", "event_aov", "scattering_order".
OpticalProductRequest parse_optical_product_request(const pybind11::iterable& outputs,
                                                    std::int32_t max_output_order);

// "payload", then "standard_error", "event_aov", "scattering_order" for each
// non-empty vector, then "_execution".
pybind11::dict optical_product_to_dict(const OpticalProductResult& result);

// The backward-render binding body of every backend: parses the request
// before any work, then packages what render(request) returns.
template <typename Render>
pybind11::dict render_optical_products(const pybind11::iterable& outputs, std::int32_t max_output_order,
                                       Render&& render) {
    const OpticalProductRequest request = parse_optical_product_request(outputs, max_output_order);
    return optical_product_to_dict(render(request));
}

}  // namespace vora

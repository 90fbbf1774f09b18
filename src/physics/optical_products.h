#pragma once

// Per-path tallies of a backward render: radiance per band, and on request
// the same light split by event component and by scattering order.

#include <stdint.h>

#include "core/optical_product_request.h"
#include "platform/portability.h"

namespace vora {

// Index of an event component; the order of the "event_aov" entries.
enum class OpticalEventComponent : int32_t {
    Surface = 0,
    Medium = 1,
    Environment = 2,
    Emission = 3,
};

namespace embree {

// components is component-major [4][bands]; orders is [max_output_order + 2][bands],
// its last bin gathering every higher order.
VORA_HD inline void accumulate_optical_product(double* radiance, const OpticalProductRequest& request,
                                               double* components, int32_t bands, int32_t order, double* orders,
                                               double value, int32_t band,
                                               OpticalEventComponent component) {
    radiance[band] += value;
    if (request.event_aov) {
        components[bands * static_cast<int32_t>(component) + band] += value;
    }
    if (request.scattering_order) {
        const int32_t last = request.max_output_order + 1;
        const int32_t bin = order < last ? order : last;
        orders[bands * bin + band] += value;
    }
}

}  // namespace embree
}  // namespace vora

#pragma once

// Which optional products a backward render produces; radiance always is.
// A plain record, read by the renderers of every backend.

#include <stdint.h>

namespace vora {

struct OpticalProductRequest {
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    int32_t max_output_order = 0;  // highest order with a plane of its own
};

}  // namespace vora

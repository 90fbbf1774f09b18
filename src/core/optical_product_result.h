#pragma once

// The record every backend's backward render returns: radiance and, on
// request, the standard error, the four event images and the radiance split by
// scattering order. Each image is [height][width][bands], row-major.

#include <cstdint>
#include <vector>

#include "core/native_execution_identity.h"

namespace vora {

struct OpticalProductResult {
    std::vector<float> radiance;
    std::vector<float> standard_error;  // empty when not requested
    std::vector<float> event_aov;       // four images: surface, medium, environment, emission
    std::vector<float> scattering_order;  // num_orders images
    std::int32_t num_orders = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bands = 0;
    NativeExecutionIdentity identity;
};

}  // namespace vora

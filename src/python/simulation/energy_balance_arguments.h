#pragma once

// Argument checks of the multiband energy-balance bindings that the OptiX and
// Vulkan entry points share.

#include <cstdint>
#include <stdexcept>

#include "python/module/numpy_helpers.h"

namespace vora {

// A given directional sky table must be [n_bands, 16, 32] (16 zenith rows of
// 32 azimuth values per band); RuntimeError otherwise.
inline void check_sky_directional_table(const FloatArray& table, std::int32_t n_bands) {
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32) {
        throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
    }
}

}  // namespace vora

#pragma once

// Argument checks of the energy-balance bindings that the backends share.

#include <cstdint>
#include <stdexcept>

#include "python/module/numpy_helpers.h"

namespace vora {

// A scene changed since its build is refused with the call that brings it up to
// date, before arrays are checked against its primitive count.
template <typename Scene>
void check_built_geometry(const Scene& scene) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
    }
}

// A given directional sky table must be [n_bands, 16, 32] (16 zenith rows of
// 32 azimuth values per band); RuntimeError otherwise.
inline void check_sky_directional_table(const FloatArray& table, std::int32_t n_bands) {
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32) {
        throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
    }
}

}  // namespace vora

#pragma once

// Checks of a forward or flux photon request that every backend makes before
// its render: the band count and the layer boundaries of the grid.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/number_text.h"

namespace vora {

// The materials hold scene_bands values per band-dependent parameter, so a
// render of another band count would read them shifted; a render has at least
// one band.
inline void check_photon_band_count(std::int32_t num_bands, std::int32_t scene_bands) {
    if (num_bands < 1 || num_bands != scene_bands) {
        throw std::invalid_argument("num_bands (" + std::to_string(num_bands) +
                                    ") must equal the scene's band count (" + std::to_string(scene_bands) + ")");
    }
}

// Index of the first layer height that is not finite or not above the one
// before it; size() when every one holds.
inline std::size_t first_disordered_layer_height(const std::vector<float>& heights) {
    for (std::size_t k = 0; k < heights.size(); ++k) {
        if (!std::isfinite(heights[k]) || (k > 0 && !(heights[k] > heights[k - 1]))) {
            return k;
        }
    }
    return heights.size();
}

// A grid of at least one layer: its bottom and top boundaries.
inline void check_layer_height_count(const std::vector<float>& heights) {
    if (heights.size() < 2) {
        throw std::runtime_error("layer_heights must have at least 2 entries");
    }
}

// Layer boundaries in z, finite and strictly increasing from the bottom one.
inline void check_layer_heights(const std::vector<float>& heights) {
    const std::size_t k = first_disordered_layer_height(heights);
    if (k == heights.size()) {
        return;
    }
    std::string message = "forward request: layer_heights must be finite and strictly increasing (m, the bottom "
                          "boundary first), not " + number_text(heights[k]);
    if (k > 0 && std::isfinite(heights[k])) {
        message += " after " + number_text(heights[k - 1]);
    }
    throw std::invalid_argument(message + " (value " + std::to_string(k) + ")");
}

}  // namespace vora

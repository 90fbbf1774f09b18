#pragma once

#include <cstdint>

#include "core/default_init_vector.h"

namespace vora {

// Sized without a zero-fill: the lidar workers write every value themselves.
using LidarValues = DefaultInitVector<float>;

// One lidar run. `waveform` is pulse-major, then bin, then wavelength; each
// row of `points` holds x, y, z, intensity, return number, returns of the
// pulse, range and pulse index.
struct LidarResult {
    LidarValues waveform;
    LidarValues points;
    std::int32_t num_bins = 0;
    std::int32_t num_returns = 0;
};

inline constexpr int lidar_point_columns = 8;

}  // namespace vora

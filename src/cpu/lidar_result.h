#pragma once

#include <cstdint>
#include <vector>

namespace vora {

// One lidar run. `waveform` is pulse-major, then bin, then wavelength; each
// row of `points` holds x, y, z, intensity, return number, returns of the
// pulse, range and pulse index.
struct LidarResult {
    std::vector<float> waveform;
    std::vector<float> points;
    std::int32_t num_bins = 0;
    std::int32_t num_returns = 0;
};

inline constexpr int lidar_point_columns = 8;

}  // namespace vora

#include "bindings/lidar_result_arrays.h"

#include <utility>

#include "module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {

LidarArrays lidar_result_arrays(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths) {
    // Direct mode records no waveform: its array keeps the documented shape, all zeros.
    return LidarArrays{
        adopt_vector_as_array(std::move(result.waveform), {num_pulses, result.num_bins, num_wavelengths}),
        adopt_vector_as_array(std::move(result.points), {result.num_returns, lidar_point_columns})};
}

}  // namespace vora

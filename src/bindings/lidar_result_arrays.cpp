#include "bindings/lidar_result_arrays.h"

#include <memory>
#include <utility>

#include "module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

// An array over the values' own storage, which a capsule base keeps alive.
py::array adopt_values(const ArrayShape& shape, LidarValues&& values) {
    if (values.empty()) {
        return make_float_array(shape, {});
    }
    auto owned = std::make_unique<LidarValues>(std::move(values));
    const float* data = owned->data();
    py::capsule base(owned.get(), [](void* pointer) { delete static_cast<LidarValues*>(pointer); });
    owned.release();
    return float_array_from_data(shape, data, base);
}

}  // namespace

LidarArrays lidar_result_arrays(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths) {
    const py::ssize_t waveform_pulses = result.waveform.empty() ? 0 : num_pulses;
    return LidarArrays{
        adopt_values({waveform_pulses, result.num_bins, num_wavelengths}, std::move(result.waveform)),
        adopt_values({result.num_returns, lidar_point_columns}, std::move(result.points))};
}

}  // namespace vora

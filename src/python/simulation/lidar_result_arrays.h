#pragma once

// The buffers of a lidar result handed to NumPy without a copy.

#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>

#include "python/module/execution_identity.h"

#include "cpu/lidar_result.h"
#include "python/module/numpy_helpers.h"

namespace vora {

struct LidarArrays {
    pybind11::array waveform;  // [num_pulses, num_bins, num_wavelengths]; no pulses when there is no waveform
    pybind11::array points;    // [num_returns, 8]
};

// Each non-empty array takes over its buffer of result and frees it when the
// array goes; empty arrays are new.
LidarArrays lidar_result_arrays(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths);

// Refuses pulse arrays that are not flat with num_pulses * 3 values each: the
// binding library's dimension error (ValueError) for another rank, then
// ValueError "pulse_origins and pulse_directions must be flat arrays with
// num_pulses * 3 values" for another length (CPU and OptiX).
void check_pulse_arrays(const ArrayArgument<float>& pulse_origins, const ArrayArgument<float>& pulse_directions,
                        std::int32_t num_pulses);

// The Vulkan form: another rank gets the length message too.
void check_flat_pulse_arrays(const ArrayArgument<float>& pulse_origins, const ArrayArgument<float>& pulse_directions,
                             std::int32_t num_pulses);

// The pulses' values, copied once checked, so that caller code that runs
// during the render (a signal handler) cannot change or free what it reads.
struct PulseValues {
    std::vector<float> origins;
    std::vector<float> directions;
};
PulseValues pulse_values(const ArrayArgument<float>& pulse_origins, const ArrayArgument<float>& pulse_directions);

// The peak_threshold a lidar request runs with: the one given, else 1e-8 of
// pulse_energy, so that the returns do not depend on the unit of energy.
float lidar_peak_threshold(const std::optional<float>& peak_threshold, float pulse_energy);

// The result dict of every lidar binding: waveform, points, num_bins,
// num_returns and "_execution".
pybind11::dict lidar_result_dict(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths,
                                 const NativeExecutionIdentity& identity);

}  // namespace vora

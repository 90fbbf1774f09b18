/*
 * Turns a lidar result into the Python dict that every lidar binding returns, and holds the
 * request helpers those bindings call first. A binding checks the pulse arrays, copies them with
 * pulse_values, picks the peak threshold, renders, and then hands the result to lidar_result_dict.
 * That function reads the result's bin and return counts before moving its buffers into NumPy
 * arrays and adding the execution identity.
 */
#include "python/simulation/lidar_result_arrays.h"

#include <stdexcept>
#include <utility>

#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {

// Both vectors are moved out of result. The waveform is shaped [num_pulses, num_bins,
// num_wavelengths] and the points [num_returns, lidar_point_columns].
LidarArrays lidar_result_arrays(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths) {
    // Direct mode records no waveform: its array keeps the documented shape, all zeros.
    return LidarArrays{
        adopt_vector_as_array(std::move(result.waveform), {num_pulses, result.num_bins, num_wavelengths}),
        adopt_vector_as_array(std::move(result.points), {result.num_returns, lidar_point_columns})};
}

namespace {

constexpr const char* pulse_length_message =
    "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values";

}  // namespace

void check_pulse_arrays(const ArrayArgument<float>& pulse_origins, const ArrayArgument<float>& pulse_directions,
                        std::int32_t num_pulses) {
    pulse_origins.check_rank(1);
    pulse_directions.check_rank(1);
    // The product is taken in 64 bits, so 3 * num_pulses cannot overflow. For example, 1000 pulses
    // expect 3000 values in each array, and a negative num_pulses gives an expectation that no
    // shape can match.
    const std::int64_t expected = 3 * static_cast<std::int64_t>(num_pulses);
    if (pulse_origins.shape(0) != expected || pulse_directions.shape(0) != expected) {
        throw std::invalid_argument(pulse_length_message);
    }
}

void check_flat_pulse_arrays(const ArrayArgument<float>& pulse_origins, const ArrayArgument<float>& pulse_directions,
                             std::int32_t num_pulses) {
    // The rank is tested before check_rank can run, so a 2D array gets the same length message as
    // a wrong length instead of the dimension error.
    if (pulse_origins.ndim() != 1 || pulse_directions.ndim() != 1) {
        throw std::invalid_argument(pulse_length_message);
    }
    check_pulse_arrays(pulse_origins, pulse_directions, num_pulses);
}

PulseValues pulse_values(const ArrayArgument<float>& pulse_origins, const ArrayArgument<float>& pulse_directions) {
    const float* origins = pulse_origins.data();
    const float* directions = pulse_directions.data();
    // size() values are copied from each array; after the checks this is num_pulses * 3.
    return PulseValues{std::vector<float>(origins, origins + pulse_origins.size()),
                       std::vector<float>(directions, directions + pulse_directions.size())};
}

float lidar_peak_threshold(const std::optional<float>& peak_threshold, float pulse_energy) {
    // An explicit 0 or a negative threshold is used as given; only an absent value takes the
    // default.
    return peak_threshold.has_value() ? *peak_threshold : 1e-8f * pulse_energy;
}

py::dict lidar_result_dict(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths,
                           const NativeExecutionIdentity& identity) {
    // The counts are read before the move below, because lidar_result_arrays takes result by
    // rvalue and empties its buffers.
    const std::int32_t num_bins = result.num_bins;
    const std::int32_t num_returns = result.num_returns;
    LidarArrays arrays = lidar_result_arrays(std::move(result), num_pulses, num_wavelengths);
    py::dict out;
    out["waveform"] = std::move(arrays.waveform);
    out["points"] = std::move(arrays.points);
    out["num_bins"] = num_bins;
    out["num_returns"] = num_returns;
    // "_execution" is added last, after the four result entries.
    out["_execution"] = execution_identity_to_dict(identity);
    return out;
}

}  // namespace vora

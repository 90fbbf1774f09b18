// Test hook of the lidar waveform kernels: runs them on a caller's raw
// waveform and returns every output they write.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cuda/device_array.h"
#include "cuda/lidar_postprocess.h"
#include "hook_registry.h"

namespace py = pybind11;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// An array of count values (at least one), zeroed, then filled from values.
template <typename T>
void fill(vora::cuda::DeviceArray<T>& array, const T* values, std::size_t count) {
    // Zeroing first means a zero-length input still leaves its one placeholder element at zero
    // rather than uninitialized.
    array.zero();
    // With count 0 nothing is uploaded, and values may then be a pointer to no data.
    if (count > 0) {
        array.upload(values);
    }
}

// Maps an empty size to one, so every device array gets a real allocation even for an empty input.
std::size_t at_least_one(std::size_t count) { return count == 0 ? 1 : count; }

template <typename T>
py::array_t<T> host_copy(const vora::cuda::DeviceArray<T>& array, std::vector<py::ssize_t> shape, std::size_t count) {
    // The whole device array is downloaded, including the placeholder element of an empty input.
    // Only the first count values reach the result, so an empty input gives an empty array of the
    // requested shape.
    std::vector<T> values(array.count);
    array.download(values);
    py::array_t<T> out(shape);
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count), out.mutable_data());
    return out;
}

void register_lidar_postprocess_hooks(py::module_& m) {
    // raw: [pulses, bins, wavelengths]; origins and directions [pulses, 3].
    // Returns ranges [pulses, 2], convolved (cleared to -1 before the run),
    // slots [pulses, max_returns, 8] (cleared to -1), counts and the error code.
    m.def("lidar_postprocess", [](const Floats& raw, const Floats& kernel, const Floats& origins,
                                  const Floats& directions, std::int32_t half_width, float min_range, float dr,
                                  float threshold, std::int32_t max_returns) {
        const auto pulses = static_cast<std::int32_t>(raw.shape(0));
        const auto bins = static_cast<std::int32_t>(raw.shape(1));
        const auto wavelengths = static_cast<std::int32_t>(raw.shape(2));
        const auto values = static_cast<std::size_t>(raw.size());
        // A negative max_returns counts as zero returns, so no slots. Example: 4 pulses with 3
        // returns give 4 * 3 * 8 = 96 slot values.
        const std::size_t slot_values = static_cast<std::size_t>(pulses) * std::max(max_returns, 0) * 8;
        // A single host buffer of -1 values, sized for the larger of the two outputs, fills both
        // the convolved waveform and the slots.
        const std::vector<float> cleared(std::max(values, slot_values), -1.0f);
        // -7 marks entries the kernels never wrote. The ranges use all 2 * pulses entries, and the
        // counts reuse the first pulses entries.
        std::vector<std::int32_t> unset(2 * static_cast<std::size_t>(pulses), -7);
        vora::cuda::DeviceArray<float> d_raw(at_least_one(values)), d_kernel(at_least_one(kernel.size())),
            d_origins(at_least_one(origins.size())), d_directions(at_least_one(directions.size())),
            d_convolved(at_least_one(values)), d_slots(at_least_one(slot_values));
        vora::cuda::DeviceArray<std::int32_t> d_ranges(at_least_one(unset.size())),
            d_counts(at_least_one(static_cast<std::size_t>(pulses)));
        fill(d_raw, raw.data(), values);
        fill(d_kernel, kernel.data(), static_cast<std::size_t>(kernel.size()));
        fill(d_origins, origins.data(), static_cast<std::size_t>(origins.size()));
        fill(d_directions, directions.data(), static_cast<std::size_t>(directions.size()));
        fill(d_convolved, cleared.data(), values);
        fill(d_slots, cleared.data(), slot_values);
        fill(d_ranges, unset.data(), unset.size());
        fill(d_counts, unset.data(), static_cast<std::size_t>(pulses));
        // Reads and discards any earlier CUDA error, so it is not left pending when the kernels
        // are launched.
        static_cast<void>(cudaGetLastError());
        const int error = vora::cuda::launch_lidar_postprocess(
            d_raw.data, d_convolved.data, d_kernel.data, d_ranges.data, d_origins.data, d_directions.data,
            d_slots.data, d_counts.data, pulses, bins, wavelengths, half_width, min_range, dr, threshold,
            max_returns);
        // Waits for the kernels before any download. Its own result is ignored; the error code
        // comes from the launch call.
        static_cast<void>(cudaDeviceSynchronize());
        py::dict out;
        out["error"] = error;
        out["ranges"] = host_copy(d_ranges, {pulses, 2}, unset.size());
        out["counts"] = host_copy(d_counts, {pulses}, static_cast<std::size_t>(pulses));
        out["convolved"] = host_copy(d_convolved, {pulses, bins, wavelengths}, values);
        out["slots"] = host_copy(d_slots, {pulses, std::max(max_returns, 0), 8}, slot_values);
        return out;
    });
}

// Registration happens during static initialization; the flag exists only to force that call.
const bool registered = vora::testing::add_hook_registration(&register_lidar_postprocess_hooks);

}  // namespace

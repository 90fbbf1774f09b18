// Binding body of VulkanSceneManager.simulate_lidar; the result dict is that
// of the CPU lidar.

#include "python/simulation/lidar_vulkan_bindings.h"

#include <optional>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "python/module/numpy_helpers.h"
#include "python/simulation/lidar_result_arrays.h"

namespace py = pybind11;

namespace vora {
namespace {

// Uses check_flat_pulse_arrays, so any rank other than 1 raises the length ValueError rather than
// the dimension error. The scene receives the copied vectors, not the caller's buffers.
py::dict bind_vulkan_simulate_lidar(vulkan::VulkanSceneManager& scene, const ArrayArgument<float>& pulse_origins,
                                    const ArrayArgument<float>& pulse_directions, std::int32_t num_pulses,
                                    float beam_half_angle_rad, std::int32_t beam_samples_per_dim, float pulse_energy,
                                    float sensor_area, float range_resolution, float min_range, float max_range,
                                    std::int32_t num_wavelengths, float pulse_fwhm_ns,
                                    std::optional<float> peak_threshold, std::int32_t max_returns_per_pulse,
                                    bool direct_mode) {
    check_flat_pulse_arrays(pulse_origins, pulse_directions, num_pulses);
    const PulseValues pulses = pulse_values(pulse_origins, pulse_directions);
    // max_returns_per_pulse reaches the scene unchanged here, while the OptiX binding clamps it at
    // zero first. The threshold comes from the same default rule as the other backends.
    LidarResult result = scene.simulate_lidar(pulses.origins, pulses.directions, num_pulses, beam_half_angle_rad,
                                              beam_samples_per_dim, pulse_energy, sensor_area, range_resolution,
                                              min_range, max_range, num_wavelengths, pulse_fwhm_ns,
                                              lidar_peak_threshold(peak_threshold, pulse_energy),
                                              max_returns_per_pulse, direct_mode);
    // direct_mode picks the Vulkan point-cloud executor; otherwise the waveform executor,
    // mirroring the OptiX choice.
    const NativeExecutionIdentity identity =
        direct_mode ? make_identity(NativeBackend::vulkan, NativeWorkflow::lidar_point_cloud,
                                    executors::vulkan_lidar_point_cloud)
                    : make_identity(NativeBackend::vulkan, NativeWorkflow::lidar_waveform,
                                    executors::vulkan_lidar_waveform);
    // The dict is built by the same builder as the CPU and OptiX lidars, so keys and shapes agree
    // across backends.
    return lidar_result_dict(std::move(result), num_pulses, num_wavelengths, identity);
}

}  // namespace

// The defaults match the OptiX method. There is no scene argument because self is the scene.
void register_vulkan_lidar_method(py::class_<vulkan::VulkanSceneManager>& cls) {
    cls.def("simulate_lidar", &bind_vulkan_simulate_lidar, py::arg("pulse_origins"), py::arg("pulse_directions"),
            py::arg("num_pulses"), py::arg("beam_half_angle_rad") = 5e-4f, py::arg("beam_samples_per_dim") = 10,
            py::arg("pulse_energy") = 1.0f, py::arg("sensor_area") = 0.1f, py::arg("range_resolution") = 0.15f,
            py::arg("min_range") = 0.0f, py::arg("max_range") = 100.0f, py::arg("num_wavelengths") = 1,
            py::arg("pulse_fwhm_ns") = 4.0f, py::arg("peak_threshold") = py::none(),
            py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace vora

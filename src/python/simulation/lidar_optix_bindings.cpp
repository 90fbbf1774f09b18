// Binding body of Simulator.simulate_lidar; the result dict is that of the
// CPU lidar.

#include "python/simulation/lidar_optix_bindings.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <pybind11/stl.h>

#include "python/module/numpy_helpers.h"
#include "python/simulation/lidar_result_arrays.h"

namespace py = pybind11;

namespace vora {
namespace {

// Checks the pulse arrays, copies them, fills the simulator's launch parameters field by field,
// runs one launch on the given scene, and packages the result with an execution identity chosen by
// direct_mode.
py::dict bind_optix_simulate_lidar(Simulator& simulator, SceneManager& scene, const ArrayArgument<float>& pulse_origins,
                                   const ArrayArgument<float>& pulse_directions, std::int32_t num_pulses,
                                   float beam_half_angle_rad, std::int32_t beam_samples_per_dim, float pulse_energy,
                                   float sensor_area, float range_resolution, float min_range, float max_range,
                                   std::int32_t num_wavelengths, float pulse_fwhm_ns,
                                   std::optional<float> peak_threshold, std::int32_t max_returns_per_pulse,
                                   bool direct_mode) {
    // Uses check_pulse_arrays rather than the flat form, so another rank raises the binding
    // library's dimension error, as the CPU binding does, and another length raises the length
    // message.
    check_pulse_arrays(pulse_origins, pulse_directions, num_pulses);
    // The copies are taken only after the check and are then moved into params, so the launch
    // never reads the caller's NumPy buffers.
    PulseValues pulses = pulse_values(pulse_origins, pulse_directions);
    Simulator::LiDARLaunchParams params;
    params.pulse_origins = std::move(pulses.origins);
    params.pulse_directions = std::move(pulses.directions);
    params.num_pulses = num_pulses;
    params.beam_half_angle_rad = beam_half_angle_rad;
    params.beam_samples_per_dim = beam_samples_per_dim;
    params.pulse_energy = pulse_energy;
    params.sensor_area = sensor_area;
    params.range_resolution = range_resolution;
    params.min_range = min_range;
    params.max_range = max_range;
    params.num_wavelengths = num_wavelengths;
    params.pulse_fwhm_ns = pulse_fwhm_ns;
    // With no peak_threshold given, 1e-8 of pulse_energy is used; for example, pulse_energy 2
    // gives 2e-8.
    params.peak_threshold = lidar_peak_threshold(peak_threshold, pulse_energy);
    // A negative limit keeps no discrete returns, as on the CPU; the waveform is intact.
    params.max_returns_per_pulse = std::max(max_returns_per_pulse, 0);
    params.direct_mode = direct_mode;
    // The result carries its own num_bins and num_returns. These shape the arrays together with
    // the requested num_pulses and num_wavelengths.
    LidarResult result = simulator.simulate_lidar(scene, params);
    // direct_mode selects the point-cloud workflow and executor; otherwise the waveform ones. This
    // identity becomes the dict's "_execution" entry.
    const NativeExecutionIdentity identity =
        direct_mode ? make_identity(NativeBackend::optix, NativeWorkflow::lidar_point_cloud,
                                    executors::optix_lidar_point_cloud)
                    : make_identity(NativeBackend::optix, NativeWorkflow::lidar_waveform,
                                    executors::optix_lidar_waveform);
    // The result is moved, so its waveform and points buffers pass to NumPy without a copy.
    return lidar_result_dict(std::move(result), num_pulses, num_wavelengths, identity);
}

}  // namespace

// Defaults include beam_half_angle_rad 5e-4, ten beam samples per dimension, max_range 100 and
// five returns per pulse. A None peak_threshold falls back to lidar_peak_threshold's
// energy-relative value.
void register_optix_lidar_method(py::class_<Simulator>& cls) {
    cls.def("simulate_lidar", &bind_optix_simulate_lidar, py::arg("scene"), py::arg("pulse_origins"),
            py::arg("pulse_directions"), py::arg("num_pulses"), py::arg("beam_half_angle_rad") = 5e-4f,
            py::arg("beam_samples_per_dim") = 10, py::arg("pulse_energy") = 1.0f, py::arg("sensor_area") = 0.1f,
            py::arg("range_resolution") = 0.15f, py::arg("min_range") = 0.0f, py::arg("max_range") = 100.0f,
            py::arg("num_wavelengths") = 1, py::arg("pulse_fwhm_ns") = 4.0f, py::arg("peak_threshold") = py::none(),
            py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace vora

// Test hooks of the CPU lidar and energy-balance renderers: the native entry
// points with an explicit worker count, which the module functions fix at one
// worker per hardware thread.

#include <cstdint>
#include <optional>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/energy_balance_renderer.h"
#include "cpu/lidar_renderer.h"
#include "cpu/multiband_energy_balance_renderer.h"
#include "python/simulation/lidar_result_arrays.h"
#include "hook_registry.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;
using vora::FloatArray;
using vora::embree::EmbreeSceneManager;

namespace {

const float* data_of(const std::optional<FloatArray>& array) { return array ? array->data() : nullptr; }

py::tuple result_tuple(const vora::EnergyBalanceResult& result) {
    return py::make_tuple(vora::float_vector_to_array(result.top), vora::float_vector_to_array(result.bot),
                          vora::float_vector_to_array(result.sunlit_fraction));
}

}  // namespace

void register_cpu_renderer_hooks(py::module_& m) {
    m.def(
        "render_energy_balance",
        [](const EmbreeSceneManager& scene, int n_samples, int band_type, std::optional<float> sun_irradiance,
           std::optional<float> sky_diffuse_radiance, float sky_lw_radiance, py::tuple sun, bool two_sided,
           std::optional<FloatArray> sw_albedos, int num_threads, int max_depth) {
            const float* sun_value = sun_irradiance ? &*sun_irradiance : nullptr;
            const float* sky_value = sky_diffuse_radiance ? &*sky_diffuse_radiance : nullptr;
            return result_tuple(vora::embree::render_energy_balance(
                scene, n_samples, max_depth, band_type, sun_value, sky_value, sky_lw_radiance, sun[0].cast<float>(),
                sun[1].cast<float>(), sun[2].cast<float>(), two_sided, data_of(sw_albedos), nullptr, nullptr,
                nullptr, num_threads));
        },
        py::arg("scene"), py::arg("n_samples"), py::arg("band_type") = 0, py::arg("sun_irradiance") = py::none(),
        py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_lw_radiance") = 0.0f,
        py::arg("sun") = py::make_tuple(0.0f, 0.0f, 1.0f), py::arg("two_sided") = true,
        py::arg("sw_albedos") = py::none(), py::arg("num_threads") = 1, py::arg("max_depth") = 8);
    m.def(
        "render_energy_balance_multiband",
        [](const EmbreeSceneManager& scene, int n_bands, int n_samples, int max_depth,
           std::optional<FloatArray> sun_irradiance, std::optional<FloatArray> sky_diffuse_radiance,
           std::optional<FloatArray> sky_directional_table, py::tuple sun, bool two_sided,
           std::optional<FloatArray> sw_albedos, std::optional<FloatArray> sw_reflectance,
           std::optional<FloatArray> sw_back_reflectance, std::optional<FloatArray> sw_transmittance,
           int num_threads) {
            return result_tuple(vora::embree::render_energy_balance_multiband(
                scene, n_bands, n_samples, max_depth, data_of(sun_irradiance), data_of(sky_diffuse_radiance),
                data_of(sky_directional_table), sun[0].cast<float>(), sun[1].cast<float>(), sun[2].cast<float>(),
                two_sided, data_of(sw_albedos), data_of(sw_reflectance), data_of(sw_back_reflectance),
                data_of(sw_transmittance), num_threads));
        },
        py::arg("scene"), py::arg("n_bands"), py::arg("n_samples"), py::arg("max_depth") = 8,
        py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
        py::arg("sky_directional_table") = py::none(), py::arg("sun") = py::make_tuple(0.0f, 0.0f, 1.0f),
        py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
        py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none(),
        py::arg("num_threads") = 1);
    m.def(
        "simulate_lidar",
        [](const EmbreeSceneManager& scene, const FloatArray& origins, const FloatArray& directions, int num_pulses,
           int beam_samples_per_dim, float range_resolution, float min_range, float max_range, int num_wavelengths,
           bool direct_mode, int num_threads, py::object progress) {
            vora::ProgressCallback callback;
            if (!progress.is_none()) {
                callback = [progress](std::int64_t done, std::int64_t total, float elapsed) {
                    progress(done, total, elapsed);
                };
            }
            vora::LidarResult result = vora::embree::simulate_lidar(
                scene, origins.data(), directions.data(), num_pulses, 5e-4f, beam_samples_per_dim, 1.0f, 0.1f,
                range_resolution, min_range, max_range, num_wavelengths, 4.0f, 1e-8f, 5, direct_mode, num_threads,
                callback);
            const std::int32_t num_bins = result.num_bins;
            const std::int32_t num_returns = result.num_returns;
            vora::LidarArrays arrays = vora::lidar_result_arrays(std::move(result), num_pulses, num_wavelengths);
            return py::make_tuple(std::move(arrays.waveform), std::move(arrays.points), num_bins, num_returns);
        },
        py::arg("scene"), py::arg("origins"), py::arg("directions"), py::arg("num_pulses"),
        py::arg("beam_samples_per_dim") = 10, py::arg("range_resolution") = 0.15f, py::arg("min_range") = 0.0f,
        py::arg("max_range") = 100.0f, py::arg("num_wavelengths") = 1, py::arg("direct_mode") = false,
        py::arg("num_threads") = 1, py::arg("progress") = py::none());
}

namespace {
const bool registered = vora::testing::add_hook_registration(&register_cpu_renderer_hooks);
}  // namespace

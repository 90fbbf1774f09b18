// Binding bodies of VulkanSceneManager.run_energy_balance_gpu and
// run_energy_balance_multiband_gpu; results packaged as on the CPU.

#include "python/simulation/energy_balance_vulkan_bindings.h"

#include <vector>

#include "python/module/numpy_helpers.h"
#include "python/module/optional_float_array.h"
#include "python/simulation/energy_balance_arguments.h"
#include "python/simulation/energy_balance_packaging.h"

namespace py = pybind11;

namespace vora {
namespace {

using Scene = vulkan::VulkanSceneManager;

// Copies size() floats from the array's data in memory order, flattening any shape. An empty array
// gives an empty vector.
std::vector<float> values_of(const FloatArray& array) {
    return std::vector<float>(array.data(), array.data() + array.size());
}

// This is the single-band GPU path with scalar sun, sky and longwave inputs; only albedos are
// taken as optics.
py::tuple bind_vulkan_run_energy_balance_gpu(Scene& scene, std::int32_t band_type, std::int32_t n_samples,
                                             float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
                                             float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                             const FloatArray& sw_albedos) {
    check_built_geometry(scene);
    // With one band, albedos are checked as one value per primitive.
    check_surface_optics({.albedos = &sw_albedos}, 1, scene.n_primitives());
    // Each scalar is passed by address with count 1, the same form the CPU path uses for
    // sky_lw_radiance.
    check_energy_balance_inputs(n_samples, {{"sun_irradiance", "W m-2", &sun_irradiance, 1},
                                            {"sky_diffuse_radiance", "W m-2 sr-1", &sky_diffuse_radiance, 1},
                                            {"sky_lw_radiance", "W m-2 sr-1", &sky_lw_radiance, 1}});
    const auto [top, bottom] =
        scene.run_energy_balance_gpu(band_type, n_samples, sun_irradiance, sky_diffuse_radiance, sky_lw_radiance,
                                     sun_dir_x, sun_dir_y, sun_dir_z, two_sided, values_of(sw_albedos));
    // The primitive count is taken from the returned top vector rather than the scene, so the
    // packaged shape follows what the GPU call returned.
    return single_band_energy_balance_tuple(top, bottom, static_cast<std::int64_t>(top.size()));
}

// Sun and sky are required arrays here, so both are flagged as given. The table and the split
// optics stay optional py::objects, and the argument order differs from the CPU and OptiX
// bindings.
py::dict bind_vulkan_run_energy_balance_multiband_gpu(Scene& scene, std::int32_t n_bands, std::int32_t n_samples,
                                                      const FloatArray& sun_irradiance,
                                                      const FloatArray& sky_diffuse_radiance, float sun_dir_x,
                                                      float sun_dir_y, float sun_dir_z, bool two_sided,
                                                      const FloatArray& sw_albedos, py::object sky_directional_table,
                                                      std::int32_t max_depth, py::object sw_reflectance,
                                                      py::object sw_back_reflectance, py::object sw_transmittance) {
    check_built_geometry(scene);
    check_band_spectra(n_bands, {{"sun_irradiance", &sun_irradiance, true},
                                 {"sky_diffuse_radiance", &sky_diffuse_radiance, true}});
    // The table is converted even when None, so values_of below always has an array to copy; only
    // a given table is shape-checked.
    const FloatArray table = optional_float_array(sky_directional_table);
    if (!sky_directional_table.is_none()) {
        check_sky_directional_table(table, n_bands);
    }
    const FloatArray reflectance = optional_float_array(sw_reflectance);
    const FloatArray back_reflectance = optional_float_array(sw_back_reflectance);
    const FloatArray transmittance = optional_float_array(sw_transmittance);
    // Unlike the CPU path, the band-and-primitive layout check runs on all four optics arrays,
    // with no separate check_given_length calls.
    check_surface_optics({&sw_albedos, &reflectance, &back_reflectance, &transmittance}, n_bands,
                         scene.n_primitives());
    check_energy_balance_inputs(n_samples, {radiation_input("sun_irradiance", "W m-2", sun_irradiance),
                                            radiation_input("sky_diffuse_radiance", "W m-2 sr-1", sky_diffuse_radiance),
                                            radiation_input("sky_directional_table", "W m-2 sr-1", table, "value")});
    // Every input is copied into a std::vector before the call.
    const EnergyBalanceResult result = scene.run_energy_balance_multiband_gpu(
        n_bands, n_samples, max_depth, values_of(sun_irradiance), values_of(sky_diffuse_radiance),
        values_of(table), sun_dir_x, sun_dir_y, sun_dir_z, two_sided, values_of(sw_albedos),
        values_of(reflectance), values_of(back_reflectance), values_of(transmittance));
    // The primitive count comes from the sunlit fraction length, while the bottom follows the
    // requested two_sided flag.
    return multiband_energy_balance_envelope(
        result, n_bands, static_cast<std::int64_t>(result.sunlit_fraction.size()), two_sided,
        make_identity(NativeBackend::vulkan, NativeWorkflow::radiation_field_process,
                      executors::vulkan_radiation_field_process));
}

}  // namespace

// run_energy_balance_gpu has no defaults except an empty sw_albedos array. The multiband method
// requires both spectra as arrays and defaults max_depth to 8.
void register_vulkan_energy_balance_methods(py::class_<vulkan::VulkanSceneManager>& cls) {
    cls.def("run_energy_balance_gpu", &bind_vulkan_run_energy_balance_gpu, py::arg("band_type"),
            py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"),
            py::arg("sky_lw_radiance"), py::arg("sun_dir_x"), py::arg("sun_dir_y"), py::arg("sun_dir_z"),
            py::arg("two_sided"), py::arg("sw_albedos") = py::array_t<float>(0));
    cls.def("run_energy_balance_multiband_gpu", &bind_vulkan_run_energy_balance_multiband_gpu, py::arg("n_bands"),
            py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"), py::arg("sun_dir_x"),
            py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
            py::arg("sw_albedos") = py::array_t<float>(0), py::arg("sky_directional_table") = py::none(),
            py::arg("max_depth") = 8, py::arg("sw_reflectance") = py::none(),
            py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
}

}  // namespace vora

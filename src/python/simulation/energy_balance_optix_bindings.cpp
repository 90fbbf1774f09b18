// Binding body of Simulator.run_energy_balance_multiband; results packaged as
// on the other backends.

#include "python/simulation/energy_balance_optix_bindings.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <pybind11/stl.h>

#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"
#include "python/module/optional_float_array.h"
#include "python/simulation/energy_balance_arguments.h"
#include "python/simulation/energy_balance_packaging.h"

namespace py = pybind11;

namespace vora {
namespace {

// A per-band spectrum: empty, or one-dimensional with n_bands values.
void check_spectrum(const FloatArray& values, std::int32_t n_bands, const char* message) {
    // An empty array passes as absent light. Otherwise both rank and length count, so with n_bands
    // 4 a 2x2 array fails on ndim despite holding four values.
    if (values.size() > 0 && (values.ndim() != 1 || values.size() != n_bands)) {
        throw std::runtime_error(message);
    }
}

// Narrows the element count to the int32 counts that the params struct stores.
std::int32_t value_count(const FloatArray& values) { return static_cast<std::int32_t>(values.size()); }

// The sun and sky spectra arrive as std::optional through pybind11's stl caster, so None becomes
// an empty optional. The table and the optics stay py::object and are tested with is_none.
py::dict bind_optix_run_energy_balance_multiband(Simulator& simulator, SceneManager& scene, std::int32_t n_bands,
                                                 std::int32_t n_samples, std::int32_t max_depth,
                                                 const std::optional<FloatArray>& given_sun,
                                                 const std::optional<FloatArray>& given_sky,
                                                 const py::object& sky_directional_table, float sun_dir_x,
                                                 float sun_dir_y, float sun_dir_z, bool two_sided,
                                                 const py::object& sw_albedos, const py::object& sw_reflectance,
                                                 const py::object& sw_back_reflectance,
                                                 const py::object& sw_transmittance) {
    check_built_geometry(scene);
    // Left out, a spectrum is no light.
    const FloatArray sun_irradiance = given_sun.value_or(FloatArray(py::ssize_t{0}));
    const FloatArray sky_diffuse_radiance = given_sky.value_or(FloatArray(py::ssize_t{0}));
    check_spectrum(sun_irradiance, n_bands, "sun_irradiance must be 1D with length n_bands");
    check_spectrum(sky_diffuse_radiance, n_bands, "sky_diffuse_radiance must be 1D with length n_bands");
    // has_value passes on whether each spectrum was supplied, since after value_or an omitted
    // spectrum and an explicitly empty one look alike.
    check_band_spectra(n_bands, {{"sun_irradiance", &sun_irradiance, given_sun.has_value()},
                                 {"sky_diffuse_radiance", &sky_diffuse_radiance, given_sky.has_value()}});
    // The table and optics fields are set only when their inputs are given; otherwise they keep
    // the struct's defaults.
    Simulator::EnergyBalanceMultibandParams params;
    params.n_bands = n_bands;
    params.n_samples = n_samples;
    params.max_depth = max_depth;
    params.sun_dir_x = sun_dir_x;
    params.sun_dir_y = sun_dir_y;
    params.sun_dir_z = sun_dir_z;
    params.two_sided = two_sided;
    params.sun_irradiance = data_or_null(sun_irradiance);
    params.sky_diffuse_radiance = data_or_null(sky_diffuse_radiance);
    // The table is converted unconditionally so the input check further down sees a table either
    // way. Only a given table is shape-checked and handed to the kernel with its value count.
    const FloatArray table = optional_float_array(sky_directional_table);
    if (!sky_directional_table.is_none()) {
        check_sky_directional_table(table, n_bands);
        params.sky_directional_table = data_or_null(table);
        params.sky_directional_count = value_count(table);
    }
    // Optics are read in C order, [n_bands, n_primitives] or flattened, as on
    // the other backends.
    const FloatArray albedos = optional_float_array(sw_albedos);
    const FloatArray reflectance = optional_float_array(sw_reflectance);
    const FloatArray back_reflectance = optional_float_array(sw_back_reflectance);
    const FloatArray transmittance = optional_float_array(sw_transmittance);
    // std::max clamps negative counts to zero before the unsigned cast, so n_bands -1 gives 0
    // instead of a wrapped huge length. For example, 3 bands over 200 primitives give 600.
    const auto per_primitive = static_cast<std::uint64_t>(std::max(n_bands, 0)) *
                               static_cast<std::uint64_t>(std::max(scene.n_primitives(), 0));
    check_given_length(albedos, per_primitive, "sw_albedos", "n_bands * n_primitives");
    check_given_length(reflectance, per_primitive, "sw_reflectance", "n_bands * n_primitives");
    check_given_length(back_reflectance, per_primitive, "sw_back_reflectance", "n_bands * n_primitives");
    check_given_length(transmittance, per_primitive, "sw_transmittance", "n_bands * n_primitives");
    // Albedos reach the kernel only when passed. The count is the flat value count, for example
    // 600 for a [3, 200] array.
    if (!sw_albedos.is_none()) {
        params.sw_albedos = data_or_null(albedos);
        params.sw_albedo_count = value_count(albedos);
    }
    const SurfaceOptics optics{&albedos, &reflectance, &back_reflectance, &transmittance};
    check_split_optics_complete(optics);
    // A non-empty transmittance switches on the split path, and the single count comes from
    // transmittance. This relies on the length checks above for the matching reflectance arrays.
    if (value_count(transmittance) > 0) {
        params.sw_reflectance = data_or_null(reflectance);
        params.sw_back_reflectance = data_or_null(back_reflectance);
        params.sw_transmittance = data_or_null(transmittance);
        params.split_optics_count = value_count(transmittance);
    }
    check_surface_optics(optics, n_bands, scene.n_primitives());
    check_energy_balance_inputs(n_samples, {radiation_input("sun_irradiance", "W m-2", sun_irradiance),
                                            radiation_input("sky_diffuse_radiance", "W m-2 sr-1", sky_diffuse_radiance),
                                            radiation_input("sky_directional_table", "W m-2 sr-1", table, "value")});
    EnergyBalanceResult result;
    // The simulator fills the three result vectors in place.
    simulator.run_energy_balance_multiband(scene, params, result.top, result.bot, result.sunlit_fraction);
    // two_sided for packaging comes from whether the kernel returned a bottom, not from the
    // requested flag. A requested two-sided run with an empty bot is therefore packaged as a 0x0
    // array.
    return multiband_energy_balance_envelope(
        result, n_bands, scene.n_primitives(), !result.bot.empty(),
        make_identity(NativeBackend::optix, NativeWorkflow::radiation_field_process,
                      executors::optix_radiation_field_process));
}

}  // namespace

// This binds as a Simulator method, so Python passes the scene explicitly after self. The argument
// defaults match the CPU multiband function.
void register_optix_energy_balance_multiband_method(py::class_<Simulator>& cls) {
    cls.def("run_energy_balance_multiband", &bind_optix_run_energy_balance_multiband,
            "Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, sunlit_fraction). "
            "Spectral arrays have shape [n_bands, n_primitives] and sunlit_fraction is per primitive. bot is empty "
            "when two_sided=False. Split reflectance/transmittance arrays enable true Mesh multi-scattering; "
            "sw_albedos is retained for legacy callers.",
            py::arg("scene"), py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("max_depth") = 8,
            py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
            py::arg("sky_directional_table") = py::none(), py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
            py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
            py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
            py::arg("sw_transmittance") = py::none());
}

}  // namespace vora

/*
 * Exposes the Embree CPU energy-balance renders to Python and holds the result packaging that the
 * other backends share. Each binding first requires built geometry. It then holds the spectra and
 * the four shortwave optics arrays through owned_float_array and checks their lengths against band
 * and primitive counts. Only after that does it pass data_or_null pointers to the renderer. The
 * single-band path returns a bare (top, bottom) tuple. The multiband path wraps (top, bottom,
 * sunlit fraction) in an envelope stamped with the Embree backend identity.
 * register_energy_balance_cpu_functions adds both functions, plus the turbid leaf function, to a
 * module.
 */
#include <cstdint>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "cpu/energy_balance_renderer.h"
#include "cpu/multiband_energy_balance_renderer.h"
#include "python/module/cpu_module_functions.h"
#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"
#include "python/module/optional_float_array.h"
#include "python/simulation/energy_balance_arguments.h"
#include "python/simulation/energy_balance_packaging.h"
#include "python/simulation/turbid_leaf_transport_bindings.h"

namespace py = pybind11;

namespace vora {

// Top is shaped explicitly as n_primitives values, while bottom takes whatever length its vector
// has. A one-sided render with an empty bottom therefore yields a zero-length array.
py::tuple single_band_energy_balance_tuple(const std::vector<float>& top, const std::vector<float>& bottom,
                                          std::int64_t n_primitives) {
    py::array top_array = make_float_array({static_cast<py::ssize_t>(n_primitives)}, top);
    py::array bottom_array = float_vector_to_array(bottom);
    return py::make_tuple(top_array, bottom_array);
}

py::dict multiband_energy_balance_envelope(const EnergyBalanceResult& result, std::int32_t n_bands,
                                           std::int64_t n_primitives, bool two_sided,
                                           const NativeExecutionIdentity& identity) {
    const auto n_prim = static_cast<py::ssize_t>(n_primitives);
    const ArrayShape face_shape{n_bands, n_prim};
    py::array top = make_float_array(face_shape, result.top);
    py::array bot = two_sided ? make_float_array(face_shape, result.bot) : make_float_array({0, 0}, {});
    py::array sunlit = make_float_array({n_prim}, result.sunlit_fraction);
    return wrap_execution_envelope(py::make_tuple(top, bot, sunlit), identity);
}

namespace {

using embree::EmbreeSceneManager;

// The shortwave surface optics as the renders read them: copies the caller cannot free mid-render.
struct OwnedSurfaceOptics {
    // There is one held array per optics input. The struct must outlive the render call, because
    // the renders receive only raw data pointers into these members.
    FloatArray albedos;
    FloatArray reflectance;
    FloatArray back_reflectance;
    FloatArray transmittance;

    // Each Python argument may be None, which the registration defaults use, and each goes through
    // owned_float_array in member order.
    OwnedSurfaceOptics(const py::object& sw_albedos, const py::object& sw_reflectance,
                       const py::object& sw_back_reflectance, const py::object& sw_transmittance)
        : albedos(owned_float_array(sw_albedos)),
          reflectance(owned_float_array(sw_reflectance)),
          back_reflectance(owned_float_array(sw_back_reflectance)),
          transmittance(owned_float_array(sw_transmittance)) {}

    // Each given array holds `length` values (`what` names that count in the message).
    void check_lengths(std::uint64_t length, const char* what) const {
        // Messages name the Python argument, so a mismatch reports, for example, sw_reflectance
        // against the count named by what.
        check_given_length(albedos, length, "sw_albedos", what);
        check_given_length(reflectance, length, "sw_reflectance", what);
        check_given_length(back_reflectance, length, "sw_back_reflectance", what);
        check_given_length(transmittance, length, "sw_transmittance", what);
    }
};

// This is the single-band render. band_type and the scalar sky_lw_radiance go straight through,
// and each optics array is sized by primitive count alone rather than by bands times primitives.
py::tuple bind_run_energy_balance_cpu(EmbreeSceneManager& scene, std::int32_t n_samples, std::int32_t max_depth,
                                      std::int32_t band_type, py::object sun_irradiance,
                                      py::object sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x,
                                      float sun_dir_y, float sun_dir_z, bool two_sided, py::object sw_albedos,
                                      py::object sw_reflectance, py::object sw_back_reflectance,
                                      py::object sw_transmittance) {
    // This runs before any check below that reads scene.n_primitives().
    check_built_geometry(scene);
    const FloatArray sun = owned_float_array(sun_irradiance);
    const FloatArray sky = owned_float_array(sky_diffuse_radiance);
    const OwnedSurfaceOptics optics(sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance);
    // A given optics array must hold one value per primitive; for example, 500 primitives need 500
    // albedos.
    optics.check_lengths(static_cast<std::uint64_t>(scene.n_primitives()), "n_primitives");
    // Only albedos go to the one-band surface check; the split arrays are checked just for length
    // here.
    check_surface_optics({.albedos = &optics.albedos}, 1, scene.n_primitives());
    // sky_lw_radiance is a lone scalar, so it is checked by address as a one-value input.
    check_energy_balance_inputs(n_samples, {radiation_input("sun_irradiance", "W m-2", sun),
                                            radiation_input("sky_diffuse_radiance", "W m-2 sr-1", sky),
                                            {"sky_lw_radiance", "W m-2 sr-1", &sky_lw_radiance, 1}});
    // All validation precedes the render, so bad input raises before any tracing starts.
    EnergyBalanceResult result = embree::render_energy_balance(
        scene, n_samples, max_depth, band_type, data_or_null(sun), data_or_null(sky), sky_lw_radiance, sun_dir_x,
        sun_dir_y, sun_dir_z, two_sided, data_or_null(optics.albedos), data_or_null(optics.reflectance),
        data_or_null(optics.back_reflectance), data_or_null(optics.transmittance), 0);
    // This returns a plain tuple with no execution envelope, unlike the multiband path.
    return single_band_energy_balance_tuple(result.top, result.bot, scene.n_primitives());
}

// This is the multiband render. Every spectrum holds one value per band, and every optics array
// holds one value per band per primitive, read in C order.
py::dict bind_run_energy_balance_multiband_cpu(EmbreeSceneManager& scene, std::int32_t n_bands,
                                               std::int32_t n_samples, std::int32_t max_depth,
                                               py::object sun_irradiance, py::object sky_diffuse_radiance,
                                               py::object sky_directional_table, float sun_dir_x, float sun_dir_y,
                                               float sun_dir_z, bool two_sided, py::object sw_albedos,
                                               py::object sw_reflectance, py::object sw_back_reflectance,
                                               py::object sw_transmittance) {
    check_built_geometry(scene);
    // This is rejected before the unsigned casts below, where -1 would wrap to 2^64 - 1 and
    // corrupt every length requirement.
    if (n_bands < 0) {
        throw std::invalid_argument("n_bands must be non-negative");
    }
    embree::check_energy_balance_band_count(n_bands);
    const FloatArray sun = owned_float_array(sun_irradiance);
    const FloatArray sky = owned_float_array(sky_diffuse_radiance);
    const FloatArray table = owned_float_array(sky_directional_table);
    const OwnedSurfaceOptics owned(sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance);
    const auto bands = static_cast<std::uint64_t>(n_bands);
    // For 4 bands and 1000 primitives this is 4000, the length required of each given optics
    // array.
    const auto per_primitive = bands * static_cast<std::uint64_t>(scene.n_primitives());
    check_given_length(sun, bands, "sun_irradiance", "n_bands");
    check_given_length(sky, bands, "sky_diffuse_radiance", "n_bands");
    // The directional table carries 16 * 32 = 512 values per band, so 3 bands need 1536.
    check_given_length(table, bands * 512, "sky_directional_table", "n_bands * 16 * 32");
    // The third field records whether the Python argument was anything other than None.
    check_band_spectra(n_bands, {{"sun_irradiance", &sun, !sun_irradiance.is_none()},
                                 {"sky_diffuse_radiance", &sky, !sky_diffuse_radiance.is_none()}});
    owned.check_lengths(per_primitive, "n_bands * n_primitives");
    // This borrows pointers into owned, so it must not outlive that struct.
    const SurfaceOptics optics{&owned.albedos, &owned.reflectance, &owned.back_reflectance, &owned.transmittance};
    check_split_optics_complete(optics);
    check_surface_optics(optics, n_bands, scene.n_primitives());
    check_energy_balance_inputs(n_samples, {radiation_input("sun_irradiance", "W m-2", sun),
                                            radiation_input("sky_diffuse_radiance", "W m-2 sr-1", sky),
                                            radiation_input("sky_directional_table", "W m-2 sr-1", table, "value")});
    // All four optics pointers go to the renderer, whether or not each array was given.
    EnergyBalanceResult result = embree::render_energy_balance_multiband(
        scene, n_bands, n_samples, max_depth, data_or_null(sun), data_or_null(sky), data_or_null(table), sun_dir_x,
        sun_dir_y, sun_dir_z, two_sided, data_or_null(owned.albedos), data_or_null(owned.reflectance),
        data_or_null(owned.back_reflectance), data_or_null(owned.transmittance), 0);
    // The envelope is stamped with the Embree backend and the radiation_field_process workflow.
    return multiband_energy_balance_envelope(
        result, n_bands, scene.n_primitives(), two_sided,
        make_identity(NativeBackend::embree, NativeWorkflow::radiation_field_process,
                      executors::embree_radiation_field_process));
}

}  // namespace

// Both functions default to 64 samples, depth 8, sun direction (0, 0, 1), two-sided output, and no
// spectra or optics. The multiband one requires n_bands, while the single-band one takes band_type
// and sky_lw_radiance instead. The turbid leaf function is registered into the same module.
void register_energy_balance_cpu_functions(py::module_& m) {
    using embree::EmbreeSceneManager;
    m.def("run_energy_balance_multiband_cpu", &bind_run_energy_balance_multiband_cpu, py::arg("scene"),
          py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("max_depth") = 8,
          py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
          py::arg("sky_directional_table") = py::none(), py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
          py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
          py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
          py::arg("sw_transmittance") = py::none());
    m.def("run_energy_balance_cpu", &bind_run_energy_balance_cpu, py::arg("scene"), py::arg("n_samples") = 64,
          py::arg("max_depth") = 8, py::arg("band_type") = 0, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_lw_radiance") = 0.0f,
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    register_turbid_leaf_rrt_cpu_function(m);
}

}  // namespace vora

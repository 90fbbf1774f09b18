// The microwave evaluation functions: bare soil, smooth soil reflectivity,
// trunk bark and trunk-ground double bounce, evaluated row by row on the host.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "microwave/fresnel_reflectivity.h"
#include "microwave/microwave_params.h"
#include "microwave/parameter_domain.h"
#include "microwave/rough_soil.h"
#include "microwave/soil_medium.h"
#include "microwave/soil_parameters.h"
#include "microwave/soil_permittivity.h"
#include "microwave/trunk_ground_bounce.h"
#include "microwave/wood_permittivity.h"
#include "python/module/define_module.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {

namespace {

using namespace microwave;

// The last three arguments say which soil temperatures the call reads, as
// soil_temperatures_read takes them.
void check_soil_parameters(const FloatArray& parameters, bool hallikainen_admitted, bool emits,
                           SoilTemperatures semi_empirical_reads) {
    if (parameters.ndim() != 1 || parameters.shape(0) < soil_parameter_count) {
        throw std::invalid_argument("soil parameters must be a 1D array with 12 values");
    }
    const float* p = parameters.data();
    check_soil_domain("soil parameters", p,
                      soil_temperatures_read(p[9], hallikainen_admitted, emits, semi_empirical_reads));
}

void check_trunk_parameters(const FloatArray& parameters, bool reads_size) {
    if (parameters.ndim() != 1 || parameters.shape(0) < trunk_parameter_count) {
        throw std::invalid_argument("trunk parameters must be a 1D array with 7 values");
    }
    check_trunk_domain("trunk parameters", parameters.data(), reads_size);
}

void check_cosines(const FloatArray& cosines) {
    if (cosines.ndim() != 1) {
        throw std::invalid_argument("cosines must be a 1D array");
    }
    check_cosine_domain("cosines", cosines.data(), cosines.shape(0));
}

bool is_vector_rows(const FloatArray& array, py::ssize_t rows) {
    return array.ndim() == 2 && array.shape(1) == 3 && array.shape(0) == rows;
}

// Incidence cosine of a row: its magnitude, floored at 0.001; a magnitude
// rounded above 1 is 1 (a NaN cosine is refused before).
float incidence_cosine(float cosine) {
    const float magnitude = std::fabs(cosine);
    return magnitude < 0.001f ? 0.001f : (magnitude > 1.0f ? 1.0f : magnitude);
}

bool all_finite(const float* values, py::ssize_t count) {
    return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// Finite parameters and cosines give finite soil values wherever the models
// hold; where they do not (the semi-empirical water fit at low frequencies far
// below the melting point, the refractive model near the end of the float
// range), the call is refused naming the frequency and soil temperatures.
py::array_t<float> finite_where_models_hold(py::array_t<float> result, float frequency, const FloatArray& parameters,
                                            const FloatArray& cosines) {
    const float* p = parameters.data();
    if (all_finite(p, soil_parameter_count) && all_finite(cosines.data(), cosines.size()) &&
        !all_finite(result.data(), result.size())) {
        refuse_nonfinite_soil("", frequency, p);
    }
    return result;
}

// A trunk too thick for its cylinder series at the frequency (outside
// arguments k a cos(psi) up to about 1150), or too long for the float range,
// gives a non-finite power where a trunk of no radius and 1 m length gives a
// finite one (a row with no defined scattering plane gives NaN either way):
// the call is refused naming both.
void check_trunk_size_gives_finite_power(const TrunkGroundSetup& setup, const float* trunk, Vec3 to_trunk,
                                         Vec3 to_ground, Vec3 normal, TrunkGroundPower power) {
    if (std::isfinite(power.h) && std::isfinite(power.v)) {
        return;
    }
    TrunkGroundSetup sizeless = setup;
    sizeless.radius = 0.0f;
    sizeless.length = 1.0f;
    const TrunkGroundPower reference = trunk_ground_bounce(sizeless, to_trunk, to_ground, normal);
    if (std::isfinite(reference.h) && std::isfinite(reference.v)) {
        throw std::invalid_argument("trunk parameters [0] radius (" + number_text(trunk[0]) + " m) and [1] length (" +
                                    number_text(trunk[1]) + " m) make the trunk-ground power non-finite at " +
                                    "frequency " + number_text(setup.frequency) +
                                    " Hz (the cylinder series reaches a radius of about " +
                                    number_text(1150.0f / setup.wavenumber) + " m there)");
    }
}

Vec3 row_vector(const float* data, py::ssize_t row) {
    return {data[3 * row], data[3 * row + 1], data[3 * row + 2]};
}

py::array_t<float> evaluate_soil(float frequency, const FloatArray& parameters, const FloatArray& cosines,
                                 bool active) {
    check_microwave_frequency(frequency);
    check_soil_parameters(parameters, active, !active, SoilTemperatures::both);
    check_cosines(cosines);
    const SoilParameters soil = read_soil_parameters(parameters.data());
    const py::ssize_t n = cosines.shape(0);
    py::array_t<float> result({n, py::ssize_t{4}});
    float* out = result.mutable_data();
    const float* mu = cosines.data();

    const SoilMedium medium = soil_medium(soil, frequency, active);
    const float temperature = medium.temperature;
    const ComplexF eps = medium.eps;
    for (py::ssize_t i = 0; i < n; ++i) {
        const float x = incidence_cosine(mu[i]);
        float* row = out + 4 * i;
        if (active) {
            const SoilBackscatter s = soil_backscatter(x, eps, frequency, soil.rms_height);
            row[0] = s.hh;
            row[1] = s.hv;
            row[2] = s.vh;
            row[3] = s.vv;
        } else {
            const SoilEmission e = rough_soil_emission(x, eps, temperature, soil.roughness, soil.exponent_v,
                                                       soil.exponent_h, soil.mixing);
            row[0] = e.tb_h;
            row[1] = e.tb_v;
            row[2] = e.r_h;
            row[3] = e.r_v;
        }
    }
    return finite_where_models_hold(std::move(result), frequency, parameters, cosines);
}

py::array_t<float> evaluate_soil_reflectivity(float frequency, const FloatArray& parameters,
                                              const FloatArray& cosines, bool allow_hallikainen) {
    check_microwave_frequency(frequency);
    check_soil_parameters(parameters, allow_hallikainen, false, SoilTemperatures::surface);
    check_cosines(cosines);
    const SoilParameters soil = read_soil_parameters(parameters.data());
    const py::ssize_t n = cosines.shape(0);
    py::array_t<float> result({n, py::ssize_t{2}});
    float* out = result.mutable_data();
    const float* mu = cosines.data();

    const ComplexF eps = as_complex(soil_permittivity(soil_model_for(soil.model_code, allow_hallikainen), frequency,
                                                      soil.sand, soil.clay, soil.moisture,
                                                      soil.surface_temperature));
    for (py::ssize_t i = 0; i < n; ++i) {
        const Reflectivity r = fresnel_reflectivity(incidence_cosine(mu[i]), eps);
        out[2 * i] = r.h;
        out[2 * i + 1] = r.v;
    }
    return finite_where_models_hold(std::move(result), frequency, parameters, cosines);
}

py::array_t<float> evaluate_trunk_ground(float frequency, const FloatArray& soil_parameters,
                                         const FloatArray& trunk_parameters, const FloatArray& directions_to_trunk,
                                         const FloatArray& directions_to_ground, const FloatArray& ground_normals) {
    check_microwave_frequency(frequency);
    check_soil_parameters(soil_parameters, true, false, SoilTemperatures::surface);
    check_soil_permittivity_finite("", frequency, soil_parameters.data(), true, true);
    check_trunk_parameters(trunk_parameters, true);
    const py::ssize_t n = directions_to_trunk.ndim() == 2 ? directions_to_trunk.shape(0) : -1;
    if (!is_vector_rows(directions_to_trunk, n) || !is_vector_rows(directions_to_ground, n) ||
        !is_vector_rows(ground_normals, n)) {
        throw std::invalid_argument("direction and normal arrays must all have shape (N, 3)");
    }
    py::array_t<float> result({n, py::ssize_t{2}});
    float* out = result.mutable_data();

    const TrunkGroundSetup setup = trunk_ground_setup(frequency, read_soil_parameters(soil_parameters.data()),
                                                      read_trunk_parameters(trunk_parameters.data()));
    const float* to_trunk = directions_to_trunk.data();
    const float* to_ground = directions_to_ground.data();
    const float* normals = ground_normals.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const Vec3 trunk_way = row_vector(to_trunk, i);
        const Vec3 ground_way = row_vector(to_ground, i);
        const Vec3 normal = row_vector(normals, i);
        const TrunkGroundPower power = trunk_ground_bounce(setup, trunk_way, ground_way, normal);
        check_trunk_size_gives_finite_power(setup, trunk_parameters.data(), trunk_way, ground_way, normal, power);
        out[2 * i] = power.h;
        out[2 * i + 1] = power.v;
    }
    return result;
}

py::array_t<float> evaluate_trunk(float frequency, const FloatArray& parameters, const FloatArray& cosines) {
    check_microwave_frequency(frequency);
    check_trunk_parameters(parameters, false);
    check_cosines(cosines);
    const TrunkParameters trunk = read_trunk_parameters(parameters.data());
    const py::ssize_t n = cosines.shape(0);
    py::array_t<float> result({n, py::ssize_t{4}});
    float* out = result.mutable_data();
    const float* mu = cosines.data();

    const ComplexF eps = as_complex(wood_permittivity(frequency, trunk.moisture, trunk.temperature));
    for (py::ssize_t i = 0; i < n; ++i) {
        const Reflectivity r = fresnel_reflectivity(incidence_cosine(mu[i]), eps);
        float* row = out + 4 * i;
        row[0] = (1.0f - r.h) * trunk.temperature;
        row[1] = (1.0f - r.v) * trunk.temperature;
        row[2] = r.h;
        row[3] = r.v;
    }
    return result;
}

}  // namespace

void register_microwave_evaluators(py::module_& m) {
    m.def("_evaluate_microwave_soil", &evaluate_soil, py::arg("frequency"), py::arg("parameters"),
          py::arg("cosines"), py::arg("active") = false);
    m.def("_evaluate_microwave_soil_reflectivity", &evaluate_soil_reflectivity, py::arg("frequency"),
          py::arg("parameters"), py::arg("cosines"), py::arg("allow_hallikainen") = false);
    m.def("_evaluate_microwave_trunk_ground", &evaluate_trunk_ground, py::arg("frequency"),
          py::arg("soil_parameters"), py::arg("trunk_parameters"), py::arg("directions_to_trunk"),
          py::arg("directions_to_ground"), py::arg("ground_normals"));
    m.def("_evaluate_microwave_trunk", &evaluate_trunk, py::arg("frequency"), py::arg("parameters"),
          py::arg("cosines"));
}

}  // namespace vora

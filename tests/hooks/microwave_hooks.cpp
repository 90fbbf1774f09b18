// Test hooks for the microwave models: permittivities and reflectivities.

#include <complex>

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "microwave/fresnel_reflectivity.h"
#include "microwave/soil_permittivity.h"
#include "microwave/wood_permittivity.h"

namespace py = pybind11;
using namespace vora::microwave;

namespace {

ComplexF to_complex_f(std::complex<double> z) { return {float(z.real()), float(z.imag())}; }

py::tuple pair(Permittivity eps) { return py::make_tuple(eps.real, eps.loss); }

}  // namespace

void register_microwave_hooks(py::module_& m) {
    m.def("fresnel_reflectivity", [](float mu, std::complex<double> eps) {
        const Reflectivity r = fresnel_reflectivity(mu, to_complex_f(eps));
        return py::make_tuple(r.h, r.v);
    });
    m.def("soil_dielectric", [](float frequency, float sand, float clay, float moisture) {
        return pair(soil_dielectric(frequency, sand, clay, moisture));
    });
    m.def("soil_permittivity", [](int model, float frequency, float sand, float clay, float moisture,
                                  float temperature) {
        return pair(soil_permittivity(static_cast<SoilModel>(model), frequency, sand, clay, moisture, temperature));
    });
    m.def("soil_model_code", &soil_model_code);
    m.def("effective_soil_temperature", &effective_soil_temperature);
    m.def("wood_permittivity", [](float frequency, float moisture, float temperature) {
        return pair(wood_permittivity(frequency, moisture, temperature));
    });
}

// Test hooks for the microwave models: permittivities, reflectivities, Bessel
// functions and the cylinder amplitudes.

#include <cmath>
#include <complex>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "microwave/cylinder_bessel.h"
#include "microwave/fresnel_reflectivity.h"
#include "microwave/microwave_params.h"
#include "microwave/soil_permittivity.h"
#include "microwave/trunk_cylinder_scattering.h"
#include "microwave/wood_permittivity.h"

namespace py = pybind11;
using namespace vora::microwave;

namespace {

// Narrows to single precision for the model functions, so values beyond float precision are
// rounded.
ComplexF to_complex_f(std::complex<double> z) { return {float(z.real()), float(z.imag())}; }
std::complex<double> from_complex(ComplexF z) { return {z.re, z.im}; }

// Returns the permittivity as a Python pair (real, loss).
py::tuple pair(Permittivity eps) { return py::make_tuple(eps.real, eps.loss); }

}  // namespace

void register_microwave_hooks(py::module_& m) {
    // Returns the horizontal and vertical reflectivities in that order.
    m.def("fresnel_reflectivity", [](float mu, std::complex<double> eps) {
        const Reflectivity r = fresnel_reflectivity(mu, to_complex_f(eps));
        return py::make_tuple(r.h, r.v);
    });
    m.def("soil_dielectric", [](float frequency, float sand, float clay, float moisture) {
        return pair(soil_dielectric(frequency, sand, clay, moisture));
    });
    m.def("soil_permittivity", [](int model, float frequency, float sand, float clay, float moisture,
                                  float temperature) {
        // The model is given as the integer value of the SoilModel enumerator and is cast without
        // further handling.
        return pair(soil_permittivity(static_cast<SoilModel>(model), frequency, sand, clay, moisture, temperature));
    });
    m.def("soil_model_code", &soil_model_code);
    m.def("effective_soil_temperature", &effective_soil_temperature);
    m.def("wood_permittivity", [](float frequency, float moisture, float temperature) {
        return pair(wood_permittivity(frequency, moisture, temperature));
    });

    m.def("bessel_j_real", [](double x, int highest) {
        // One slot for each order 0..highest.
        std::vector<double> j(highest + 1);
        bessel_j_real(x, highest, j.data());
        return j;
    });
    m.def("bessel_y01", [](double x) {
        // Both orders come back through reference out-parameters.
        double y0 = 0.0;
        double y1 = 0.0;
        bessel_y01(x, y0, y1);
        return py::make_tuple(y0, y1);
    });
    // Unscaled J_n(z).
    m.def("bessel_j_complex", [](std::complex<double> z, int highest) {
        // The library routine returns values scaled by exp(-|Im z|).
        std::vector<ComplexD> scaled(highest + 1);
        bessel_j_complex_scaled({z.real(), z.imag()}, highest, scaled.data());
        // Undoes that scaling. Example: for z = 1 + 2i every order is multiplied by e^2, about
        // 7.389.
        const double scale = std::exp(std::fabs(z.imag()));
        std::vector<std::complex<double>> j;
        for (const ComplexD& v : scaled) {
            j.emplace_back(v.re * scale, v.im * scale);
        }
        return j;
    });
    // Orders 0..highest as the array forms and as the streams of the cylinder
    // series give them (the complex ones scaled by exp(-|Im z|)).
    m.def("bessel_j_series", [](std::complex<double> z, int highest, bool stream) {
        std::vector<std::complex<double>> j;
        // A zero imaginary part takes the real routines, and the results come back with imaginary
        // part 0.
        if (z.imag() == 0.0) {
            std::vector<double> a(highest + 1);
            bessel_j_real(z.real(), highest, a.data());
            // The stream is built even when the array form is chosen. Each next() call yields the
            // following order, starting at 0, so the calls must stay in order.
            BesselJStream<double, cylinder_max_terms, cylinder_stream_block> s(z.real(), highest);
            for (int n = 0; n <= highest; ++n) {
                j.emplace_back(stream ? s.next() : a[n], 0.0);
            }
            return j;
        }
        // Unlike bessel_j_complex, this branch keeps the exp(-|Im z|) scaling in both forms.
        std::vector<ComplexD> a(highest + 1);
        bessel_j_complex_scaled({z.real(), z.imag()}, highest, a.data());
        BesselJStream<ComplexD, cylinder_max_terms, cylinder_stream_block> s({z.real(), z.imag()}, highest);
        for (int n = 0; n <= highest; ++n) {
            const ComplexD v = stream ? s.next() : a[n];
            j.emplace_back(v.re, v.im);
        }
        return j;
    });
    m.def("cylinder_term_count", &cylinder_term_count);
    // The three complex amplitudes come back as a tuple of Python complex numbers in the order t1,
    // t2, t3.
    m.def("cylinder_scattering", [](float frequency, float radius, std::complex<double> eps, float psi, float phi) {
        ComplexF t1;
        ComplexF t2;
        ComplexF t3;
        trunk_cylinder_scattering(&t1, &t2, &t3, frequency, radius, to_complex_f(eps), psi, phi);
        return py::make_tuple(from_complex(t1), from_complex(t2), from_complex(t3));
    });
    m.def("fresh_material_record", [] {
        // A default-constructed record shows the field values a new material starts with.
        const MwMaterialRecord record;
        // The first 16 parameters are copied.
        std::vector<float> params(record.params, record.params + 16);
        // The last element is the total size of the four tables, so it is nonzero if any table
        // holds entries.
        return py::make_tuple(record.kind, params, record.n_cti, record.n_cts, record.n_dphi, record.n_cos,
                              record.mueller_lut.size() + record.cdf_cts.size() + record.cdf_dphi.size() +
                                  record.specular_mueller.size());
    });
}

namespace {
const bool registered = vora::testing::add_hook_registration(&register_microwave_hooks);
}  // namespace

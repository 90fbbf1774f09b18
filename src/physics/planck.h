#pragma once

// Black-body spectral radiance for the thermal mode.

#include <math.h>

#include "platform/portability.h"

namespace vora {

// W m^-2 K^-4.
inline constexpr float stefan_boltzmann = 5.670374419e-8f;

// W m^-2 sr^-1 nm^-1. Zero for non-positive temperatures or wavelengths and
// where the exponent is so large that the radiance underflows anyway.
VORA_HD inline double planck_radiance_per_nm(double wavelength_nm, double temperature_k) {
    if (temperature_k <= 0.0 || wavelength_nm <= 0.0) {
        return 0.0;
    }
    constexpr double c1 = 1.1910429723971884e-16;  // 2 h c^2, W m^2 sr^-1
    constexpr double hc = 1.9864458571489286e-25;  // J m
    constexpr double k_b = 1.380649e-23;           // J K^-1
    const double lambda = wavelength_nm * 1e-9;
    const double x = hc / (lambda * k_b * temperature_k);
    if (x > 700.0) {
        return 0.0;
    }
    return c1 / (pow(lambda, 5.0) * expm1(x)) * 1e-9;
}

VORA_HD inline float planck_radiance(float wavelength_nm, float temperature_k) {
    return static_cast<float>(planck_radiance_per_nm(wavelength_nm, temperature_k));
}

}  // namespace vora

#pragma once

// Black-body spectral radiance for the thermal mode.

#include <math.h>

#include "platform/portability.h"

namespace vora {

// W m^-2 K^-4.
inline constexpr float stefan_boltzmann = 5.670374419e-8f;

// W m^-2 sr^-1 nm^-1. Zero for non-positive temperatures and where the
// exponent is so large that the radiance underflows anyway.
VORA_HD inline float planck_radiance(float wavelength_nm, float temperature_k) {
    if (temperature_k <= 0.0f) {
        return 0.0f;
    }
    constexpr double c1 = 1.1910429723971884e-16;  // 2 h c^2, W m^2 sr^-1
    constexpr double c2 = 0.014387768775039337;    // h c / k, m K
    const double lambda = static_cast<double>(wavelength_nm) * 1e-9;
    const double x = c2 / (lambda * static_cast<double>(temperature_k));
    if (x > 500.0) {
        return 0.0f;
    }
    const double lambda5 = lambda * lambda * lambda * lambda * lambda;
    return static_cast<float>(c1 / (lambda5 * (exp(x) - 1.0)) * 1e-9);
}

}  // namespace vora

#pragma once

// Soil permittivity models selected by the soil model code, and the effective
// emitting temperature of a soil profile.

#include <cmath>

#include "microwave/hallikainen_permittivity.h"
#include "microwave/permittivity.h"
#include "microwave/soil_parameters.h"
#include "platform/portability.h"

namespace vora::microwave {

// Wetter soils emit from nearer the surface.
VORA_HD inline float effective_soil_temperature(float surface, float deep, float moisture) {
    const float weight = fminf(powf(fminf(moisture / 0.3f, 10.0f), 0.3f), 1.0f);
    return deep + (surface - deep) * weight;
}

namespace detail {

// Refractive index n and attenuation k of a medium of permittivity real - i*loss.
struct RefractiveIndex {
    float n;
    float k;
};

VORA_HD inline RefractiveIndex refractive_index(float real, float loss) {
    const float modulus = sqrtf(real * real + loss * loss);
    return {sqrtf((modulus + real) * 0.5f), sqrtf((modulus - real) * 0.5f)};
}

}  // namespace detail

// Refractive mixing of dry soil, bound water (up to a clay-dependent maximum)
// and free water.
VORA_HD inline Permittivity refractive_mixing_permittivity(float frequency, float clay, float moisture) {
    const float c = clay;
    const float mv = moisture;
    const float omega = 6.2831855f * frequency;
    const float eps0 = 8.854e-12f;

    const float nd = 1.634f - 0.539f * c + 0.2748f * c * c;
    const float kd = 0.03952f - 0.04038f * c;
    const float mvt = 0.02863f + 0.30673f * c;

    const float xb = (1.062e-11f + 3.45e-12f * c) * omega;
    const float delta_b = (79.8f - 85.4f * c + 32.7f * c * c) - 4.9f;
    const float bound_real = 4.9f + delta_b / (1.0f + xb * xb);
    const float bound_loss = xb * delta_b / (1.0f + xb * xb) + (0.3112f + 0.467f * c) / (eps0 * omega);

    const float xu = 8.837e-12f * omega;
    const float free_real = 4.9f + 95.1f / (1.0f + xu * xu);
    const float free_loss = 95.1f * xu / (1.0f + xu * xu);

    const detail::RefractiveIndex bound = detail::refractive_index(bound_real, bound_loss);
    const detail::RefractiveIndex free = detail::refractive_index(free_real, free_loss);

    float n;
    float k;
    if (mv <= mvt) {
        n = nd + (bound.n - 1.0f) * mv;
        k = kd + bound.k * mv;
    } else {
        n = nd + (bound.n - 1.0f) * mvt + (free.n - 1.0f) * (mv - mvt);
        k = kd + bound.k * mvt + free.k * (mv - mvt);
    }
    return {n * n - k * k, 2.0f * n * k};
}

// Semi-empirical mixing of soil solids and saline free water (salinity 0.65,
// bulk density 1.28, specific density 2.66); temperature in K.
VORA_HD inline Permittivity semi_empirical_permittivity(float frequency, float sand, float clay, float moisture,
                                                        float temperature) {
    const float s = sand;
    const float c = clay;
    // Dry soil is the limit of wet soil; a negative moisture counts as dry.
    const float mv = moisture < 0.0f ? 0.0f : moisture;
    const float t = temperature - 273.15f;

    const float xw = (1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t) *
                     (1.0f + 2.282e-5f * 0.65f * t - 4.9646996e-4f - 3.2785997e-6f + 3.034606e-9f) * frequency;
    const float eps_w0 = (87.134f - 0.1949f * t - 0.01276f * t * t + 2.491e-4f * t * t * t) *
                         (1.0f + 1.613e-5f * 0.65f * t - 0.0023764f + 1.35622495e-5f - 1.16221294e-7f);
    const float relaxation = 1.0f + xw * xw;
    const float free_real = 4.9f + (eps_w0 - 4.9f) / relaxation;
    const float dipolar_loss = xw * (eps_w0 - 4.9f) / relaxation;
    const float conduction = (0.83692f - 2.256f * s + 1.594f * c) * 1.38f /
                             (frequency * 6.2831855f * 8.854e-12f * 2.66f);

    const float beta_real = 1.275f - 0.519f * s - 0.152f * c;
    const float beta_loss = 1.338f - 0.603f * s - 0.166f * c;

    const float real = powf(powf(mv, beta_real) * (powf(free_real, 0.65f) - 1.0f) + 1.833173f - mv, 1.5384616f);
    // mv^beta * (dipolar + conduction / mv)^0.65, written so that it stays
    // finite as mv goes to 0. Sandy soils have a negative fitted conduction
    // term; where it outweighs the dipolar loss the free-water loss has no real
    // fractional power, and it is taken as 0, the limit of the loss there.
    const float water_loss_times_mv = fmaxf(dipolar_loss * mv + conduction, 0.0f);
    const float loss = powf(powf(mv, beta_loss - 0.65f) * powf(water_loss_times_mv, 0.65f), 1.5384616f);
    return {real, loss};
}

// temperature (K) is read by the semi-empirical model only.
VORA_HD inline Permittivity soil_permittivity(SoilModel model, float frequency, float sand, float clay,
                                              float moisture, float temperature) {
    switch (model) {
    case SoilModel::refractive_mixing:
        return refractive_mixing_permittivity(frequency, clay, moisture);
    case SoilModel::hallikainen:
        return soil_dielectric(frequency, sand, clay, moisture);
    case SoilModel::semi_empirical:
        break;
    }
    return semi_empirical_permittivity(frequency, sand, clay, moisture, temperature);
}

}  // namespace vora::microwave

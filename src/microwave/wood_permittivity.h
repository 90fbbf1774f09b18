#pragma once

// Permittivity of wood from its water content: dry wood (1.5) mixed with bound
// water up to 0.12 and free water beyond, both Debye relaxations.

#include "microwave/permittivity.h"
#include "platform/portability.h"

namespace vora::microwave {

// frequency in Hz; moisture: wood water content (half of it counts as
// volumetric water); temperature in K.
VORA_HD inline Permittivity wood_permittivity(float frequency, float moisture, float temperature) {
    const float omega = 6.2831855f * frequency;
    const float t = temperature - 273.15f;
    const float water = 0.5f * moisture;
    const float bound = water > 0.12f ? 0.12f : water;
    const float excess = water - 0.12f;
    const float free = excess < 0.0f ? 0.0f : excess;

    const float eps_w0 = 88.045f - 0.4147f * t + 6.295e-4f * t * t + 1.075e-5f * t * t * t;
    // The polynomial is 2 pi times the free-water relaxation time.
    const float xf = frequency * (1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t);
    const float xb = omega * 4.0e-11f;

    const float real = 1.5f + bound * (4.9f + 52.8f / (1.0f + xb * xb) - 1.5f) +
                       free * (4.9f + (eps_w0 - 4.9f) / (1.0f + xf * xf) - 1.0f);
    const float loss = bound * 52.8f * xb / (1.0f + xb * xb) + free * xf * (eps_w0 - 4.9f) / (1.0f + xf * xf);
    return {real, loss};
}

}  // namespace vora::microwave

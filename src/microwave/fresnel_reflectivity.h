#pragma once

// Power reflectivities of a smooth dielectric half-space.

#include "microwave/complex_number.h"
#include "platform/portability.h"

namespace vora::microwave {

struct Reflectivity {
    float h;
    float v;
};

// mu is the cosine of the incidence angle; eps the relative permittivity.
// The result does not depend on the sign convention of Im eps.
VORA_HD inline Reflectivity fresnel_reflectivity(float mu, ComplexF eps) {
    const ComplexF w = complex_sqrt(ComplexF{eps.re - (1.0f - mu * mu), eps.im});
    const ComplexF m{mu, 0.0f};
    const ComplexF r_h = (m - w) / (m + w);
    const ComplexF eps_mu = eps * mu;
    const ComplexF r_v = (eps_mu - w) / (eps_mu + w);
    return {norm(r_h), norm(r_v)};
}

}  // namespace vora::microwave

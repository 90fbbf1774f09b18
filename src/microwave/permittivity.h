#pragma once

#include "microwave/complex_number.h"
#include "platform/portability.h"

namespace vora::microwave {

// Relative permittivity eps = real - i * loss, with the loss non-negative.
struct Permittivity {
    float real;
    float loss;
};

// The complex value (real, -loss) taken by the reflectivity routines.
VORA_HD inline ComplexF as_complex(Permittivity eps) { return {eps.real, -eps.loss}; }

}  // namespace vora::microwave

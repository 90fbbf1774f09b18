#pragma once

// A soil's permittivity and effective temperature, as the passive and active
// soil models take them.

#include "microwave/complex_number.h"
#include "microwave/soil_parameters.h"
#include "microwave/soil_permittivity.h"
#include "platform/portability.h"

namespace vora::microwave {

struct SoilMedium {
    ComplexF eps;
    float temperature;  // K
};

// The passive model never takes the Hallikainen permittivity.
VORA_HD inline SoilMedium soil_medium(const SoilParameters& soil, float frequency, bool active) {
    const float temperature =
        effective_soil_temperature(soil.surface_temperature, soil.deep_temperature, soil.moisture);
    const SoilModel model = soil_model_for(soil.model_code, active);
    return {as_complex(soil_permittivity(model, frequency, soil.sand, soil.clay, soil.moisture, temperature)),
            temperature};
}

}  // namespace vora::microwave

#pragma once

// The soil and trunk parameter vectors shared by the microwave evaluators and
// the GPU microwave programs.

#include <cmath>

#include "platform/portability.h"

namespace vora::microwave {

inline constexpr int soil_parameter_count = 12;
inline constexpr int trunk_parameter_count = 7;

// Permittivity model selected by a soil's model code.
enum class SoilModel { refractive_mixing = 0, semi_empirical = 1, hallikainen = 2 };

struct SoilParameters {
    float sand;                 // fraction
    float clay;                 // fraction
    float moisture;             // volumetric, m3/m3
    float roughness;            // H of the emission model
    float exponent_v;           // N applied to V
    float exponent_h;           // N applied to H
    float mixing;               // polarisation mixing Q
    float surface_temperature;  // K
    float deep_temperature;     // K
    int model_code;
    float rms_height;  // m
};

struct TrunkParameters {
    float radius;       // m
    float length;       // m
    float moisture;     // wood water content
    float temperature;  // K
    float axis_x, axis_y, axis_z;
};

// The code is stored as a float and truncated toward zero; a value no int can
// hold (NaN included) is "any other code".
VORA_HD inline int soil_model_code(float stored) {
    return fabsf(stored) < 1.0e9f ? static_cast<int>(stored) : 1;
}

// Code 0 selects the refractive model everywhere, code 2 the Hallikainen model
// where the caller admits it, anything else the semi-empirical model.
VORA_HD inline SoilModel soil_model_for(int code, bool hallikainen_admitted) {
    if (code == 0) {
        return SoilModel::refractive_mixing;
    }
    if (code == 2 && hallikainen_admitted) {
        return SoilModel::hallikainen;
    }
    return SoilModel::semi_empirical;
}

// p holds at least soil_parameter_count values.
VORA_HD inline SoilParameters read_soil_parameters(const float* p) {
    return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], soil_model_code(p[9]), p[10]};
}

// p holds at least trunk_parameter_count values.
VORA_HD inline TrunkParameters read_trunk_parameters(const float* p) {
    return {p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
}

}  // namespace vora::microwave

#pragma once

// Refusal of microwave parameter values outside the models' domain, naming the
// field. A NaN passes and propagates into the result.

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vora::microwave {

// The water relaxation fits (static permittivity and relaxation time of
// liquid water, cubic in the Celsius temperature) read by the soil and wood
// models: below 250 K soil water is frozen, and above 330 K the static
// permittivity fit rises with temperature (its relaxation time reaches 0 near
// 348 K).
inline constexpr float min_model_temperature = 250.0f;  // K
inline constexpr float max_model_temperature = 330.0f;  // K

// The soil permittivity fits span 0.3 to 18 GHz (Hallikainen's table ends at
// 18 GHz; the semi-empirical and refractive models begin at 0.3 GHz).
inline constexpr float min_model_frequency = 3.0e8f;   // Hz
inline constexpr float max_model_frequency = 1.8e10f;  // Hz

namespace detail {

inline std::string shown(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

[[noreturn]] inline void refuse_field(const std::string& where, long long index, const char* field, const char* domain,
                                      float value) {
    throw std::invalid_argument(where + " [" + std::to_string(index) + "] " + field + " must be " + domain +
                                " (got " + shown(value) + ")");
}

inline void check_fraction(const std::string& where, const float* p, int index, const char* field) {
    if (p[index] < 0.0f || p[index] > 1.0f) refuse_field(where, index, field, "within [0, 1]", p[index]);
}

inline void check_temperature(const std::string& where, const float* p, int index, const char* field) {
    if (p[index] < min_model_temperature || p[index] > max_model_temperature) {
        refuse_field(where, index, field, "between 250 K and 330 K", p[index]);
    }
}

}  // namespace detail

// The soil, vegetation and trunk models divide by the frequency, and their
// permittivity fits hold in the microwave range only.
inline void check_microwave_frequency(float frequency) {
    if (!(frequency >= min_model_frequency && frequency <= max_model_frequency)) {
        throw std::invalid_argument(
            "frequency must be a positive, finite number of Hz between 3e8 Hz and 1.8e10 Hz (0.3 to 18 GHz) (got " +
            detail::shown(frequency) + ")");
    }
}

// p: a soil parameter vector. Dry soil (moisture 0) is within the models.
inline void check_soil_domain(const std::string& where, const float* p) {
    detail::check_fraction(where, p, 0, "sand fraction");
    detail::check_fraction(where, p, 1, "clay fraction");
    if (p[0] + p[1] > 1.0f) {
        throw std::invalid_argument(where + " sand + clay fractions must not exceed 1 (got " + detail::shown(p[0]) +
                                    " + " + detail::shown(p[1]) + ")");
    }
    if (p[2] < 0.0f || p[2] >= 1.0f) detail::refuse_field(where, 2, "volumetric moisture", "within [0, 1)", p[2]);
    if (p[3] < 0.0f) detail::refuse_field(where, 3, "roughness H", "at least 0", p[3]);
    detail::check_fraction(where, p, 6, "polarisation mixing Q");
    detail::check_temperature(where, p, 7, "surface temperature");
    detail::check_temperature(where, p, 8, "deep temperature");
}

// p: a trunk parameter vector; half the wood moisture counts as volumetric water.
inline void check_trunk_domain(const std::string& where, const float* p) {
    if (p[2] < 0.0f || p[2] > 2.0f) detail::refuse_field(where, 2, "wood moisture", "within [0, 2]", p[2]);
    detail::check_temperature(where, p, 3, "temperature");
}

// p: a vegetation row (nadir optical depth, single-scattering albedo, temperature, ...).
inline void check_vegetation_domain(const std::string& where, const float* p) {
    detail::check_fraction(where, p, 1, "single-scattering albedo");
    detail::check_temperature(where, p, 2, "temperature");
}

// Incidence cosines, of either sign; an angle in degrees is refused.
inline void check_cosine_domain(const std::string& where, const float* cosines, long long count) {
    for (long long i = 0; i < count; ++i) {
        if (std::fabs(cosines[i]) > 1.0f) {
            detail::refuse_field(where, i, "incidence cosine", "within [-1, 1], not an angle", cosines[i]);
        }
    }
}

inline void check_air_temperature(float temperature) {
    if (temperature <= 0.0f) {
        throw std::invalid_argument("air_temperature must be above 0 K (got " + detail::shown(temperature) + ")");
    }
}

}  // namespace vora::microwave

#pragma once

// Refusal of microwave parameter values outside the models' domain, naming the
// field. A NaN passes and propagates into the result.

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vora::microwave {

namespace detail {

inline std::string shown(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

[[noreturn]] inline void refuse_field(const std::string& where, int index, const char* field, const char* domain,
                                      float value) {
    throw std::invalid_argument(where + " [" + std::to_string(index) + "] " + field + " must be " + domain +
                                " (got " + shown(value) + ")");
}

inline void check_fraction(const std::string& where, const float* p, int index, const char* field) {
    if (p[index] < 0.0f || p[index] > 1.0f) refuse_field(where, index, field, "within [0, 1]", p[index]);
}

inline void check_temperature(const std::string& where, const float* p, int index, const char* field) {
    if (p[index] <= 0.0f) refuse_field(where, index, field, "above 0 K", p[index]);
}

}  // namespace detail

// p: a soil parameter vector. Dry soil (moisture 0) is within the models.
inline void check_soil_domain(const std::string& where, const float* p) {
    detail::check_fraction(where, p, 0, "sand fraction");
    detail::check_fraction(where, p, 1, "clay fraction");
    if (p[0] + p[1] > 1.0f) {
        throw std::invalid_argument(where + " sand + clay fractions must not exceed 1 (got " + detail::shown(p[0]) +
                                    " + " + detail::shown(p[1]) + ")");
    }
    if (p[2] < 0.0f || p[2] >= 1.0f) detail::refuse_field(where, 2, "volumetric moisture", "within [0, 1)", p[2]);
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

inline void check_air_temperature(float temperature) {
    if (temperature <= 0.0f) {
        throw std::invalid_argument("air_temperature must be above 0 K (got " + detail::shown(temperature) + ")");
    }
}

}  // namespace vora::microwave

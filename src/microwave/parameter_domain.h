#pragma once

// Refusal of microwave parameter values that can only be a wrong unit or lie
// outside what the models compute, naming the field. A bounded field refuses
// NaN too; a NaN in a field without bounds propagates into the result.

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/number_text.h"
#include "microwave/soil_parameters.h"
#include "microwave/soil_permittivity.h"

namespace vora::microwave {

// No surface on Earth is colder than about 180 K or hotter than about 360 K.
// Below 150 K lies a temperature in Celsius or Fahrenheit (or a negative one);
// above 400 K one in Rankine (1.8 times the kelvin value). The water fits of
// the soil and wood models hold for liquid water only; outside it they are
// extrapolated, not refused.
inline constexpr float min_surface_temperature = 150.0f;  // K
inline constexpr float max_surface_temperature = 400.0f;  // K

// Below 3e8 Hz lies a frequency in GHz or MHz. Above 18 GHz Hallikainen's
// table model keeps its 18 GHz coefficients; the other models have no bound.
inline constexpr float min_model_frequency = 3.0e8f;  // Hz

// A cosine computed in float from unit vectors may exceed 1 in magnitude by a
// few rounding steps.
inline constexpr float max_cosine_magnitude = 1.0f + 4.0f * FLT_EPSILON;

namespace detail {

[[noreturn]] inline void refuse_field(const std::string& where, long long index, const char* field, const char* domain,
                                      float value) {
    throw std::invalid_argument(where + " [" + std::to_string(index) + "] " + field + " must be " + domain +
                                " (got " + number_text(value) + ")");
}

inline void check_fraction(const std::string& where, const float* p, int index, const char* field) {
    if (!(p[index] >= 0.0f && p[index] <= 1.0f)) refuse_field(where, index, field, "within [0, 1]", p[index]);
}

inline void check_temperature(const std::string& where, const float* p, int index, const char* field) {
    if (!(p[index] >= min_surface_temperature && p[index] <= max_surface_temperature)) {
        refuse_field(where, index, field, "between 150 K and 400 K", p[index]);
    }
}

}  // namespace detail

// The soil, vegetation and trunk models divide by the frequency.
inline void check_microwave_frequency(float frequency) {
    if (!(frequency >= min_model_frequency) || !std::isfinite(frequency)) {
        throw std::invalid_argument(
            "frequency must be a positive, finite number of Hz, at least 3e8 Hz (0.3 GHz) (got " +
            number_text(frequency) + ")");
    }
}

enum class SoilTemperatures { none, surface, both };

// The soil temperatures a call reads: an emitting soil reads both (through its
// effective temperature); otherwise only the semi-empirical permittivity reads
// any (semi_empirical_reads), where the model code selects it.
inline SoilTemperatures soil_temperatures_read(float model_code, bool hallikainen_admitted, bool emits,
                                               SoilTemperatures semi_empirical_reads) {
    if (emits) return SoilTemperatures::both;
    return soil_model_for(soil_model_code(model_code), hallikainen_admitted) == SoilModel::semi_empirical
               ? semi_empirical_reads
               : SoilTemperatures::none;
}

// p: a soil parameter vector. Dry soil (moisture 0) is within the models.
inline void check_soil_domain(const std::string& where, const float* p, SoilTemperatures read) {
    detail::check_fraction(where, p, 0, "sand fraction");
    detail::check_fraction(where, p, 1, "clay fraction");
    if (p[0] + p[1] > 1.0f) {
        throw std::invalid_argument(where + " sand + clay fractions must not exceed 1 (got " + number_text(p[0]) +
                                    " + " + number_text(p[1]) + ")");
    }
    if (!(p[2] >= 0.0f && p[2] < 1.0f)) detail::refuse_field(where, 2, "volumetric moisture", "within [0, 1)", p[2]);
    if (!(p[3] >= 0.0f)) detail::refuse_field(where, 3, "roughness H", "at least 0", p[3]);
    detail::check_fraction(where, p, 6, "polarisation mixing Q");
    if (read != SoilTemperatures::none) detail::check_temperature(where, p, 7, "surface temperature");
    if (read == SoilTemperatures::both) detail::check_temperature(where, p, 8, "deep temperature");
}

// For finite parameters the soil models are not finite everywhere: the
// semi-empirical water fit far below the melting point at low frequencies, the
// refractive model near the end of the float range. where: the table row, or
// empty for an evaluator's parameters.
[[noreturn]] inline void refuse_nonfinite_soil(const std::string& where, float frequency, const float* p) {
    throw std::invalid_argument((where.empty() ? "" : where + ": ") + "the soil models are not finite at frequency " +
                                number_text(frequency) + " Hz with surface temperature " + number_text(p[7]) +
                                " K and deep temperature " + number_text(p[8]) +
                                " K (their water fits hold for liquid water)");
}

// The permittivity of a soil row is finite, as the model selection takes it
// at the effective temperature (emission, backscatter) or at the surface one
// (trunk-ground bounce). A NaN in a field without bounds passes and propagates.
inline void check_soil_permittivity_finite(const std::string& where, float frequency, const float* p,
                                           bool hallikainen_admitted, bool at_surface) {
    for (int i = 0; i < soil_parameter_count; ++i) {
        if (!std::isfinite(p[i])) return;
    }
    const SoilParameters soil = read_soil_parameters(p);
    const float kelvin = at_surface ? soil.surface_temperature
                                    : effective_soil_temperature(soil.surface_temperature, soil.deep_temperature,
                                                                 soil.moisture);
    const Permittivity eps = soil_permittivity(soil_model_for(soil.model_code, hallikainen_admitted), frequency,
                                               soil.sand, soil.clay, soil.moisture, kelvin);
    if (!std::isfinite(eps.real) || !std::isfinite(eps.loss)) refuse_nonfinite_soil(where, frequency, p);
}

// p: a trunk parameter vector; half the wood moisture counts as volumetric
// water. The cylinder of the trunk-ground bounce reads the radius and length.
inline void check_trunk_domain(const std::string& where, const float* p, bool reads_size) {
    if (reads_size && !(p[0] >= 0.0f)) detail::refuse_field(where, 0, "radius", "at least 0 m", p[0]);
    if (reads_size && !(p[1] >= 0.0f)) detail::refuse_field(where, 1, "length", "at least 0 m", p[1]);
    if (!(p[2] >= 0.0f && p[2] <= 2.0f)) detail::refuse_field(where, 2, "wood moisture", "within [0, 2]", p[2]);
    detail::check_temperature(where, p, 3, "temperature");
}

// p: a vegetation row (nadir optical depth, single-scattering albedo,
// temperature, ...); only an emitting (passive) layer reads its temperature.
inline void check_vegetation_domain(const std::string& where, const float* p, bool emits) {
    if (!(p[0] >= 0.0f)) detail::refuse_field(where, 0, "nadir optical depth", "at least 0", p[0]);
    detail::check_fraction(where, p, 1, "single-scattering albedo");
    if (emits) detail::check_temperature(where, p, 2, "temperature");
}

// Incidence cosines, of either sign; an angle in degrees is refused.
inline void check_cosine_domain(const std::string& where, const float* cosines, long long count) {
    for (long long i = 0; i < count; ++i) {
        if (!(std::fabs(cosines[i]) <= max_cosine_magnitude)) {
            detail::refuse_field(where, i, "incidence cosine", "within [-1, 1], not an angle", cosines[i]);
        }
    }
}

// The air emits at its temperature; non-finite values are refused too.
inline void check_air_temperature(float temperature) {
    if (!(temperature >= min_surface_temperature && temperature <= max_surface_temperature)) {
        throw std::invalid_argument("air_temperature must be between 150 K and 400 K (got " +
                                    number_text(temperature) + ")");
    }
}

// name: the argument holding the atmosphere's nadir optical depth.
inline void check_atmosphere_depth(const char* name, float tau) {
    if (!(tau >= 0.0f)) {
        throw std::invalid_argument(std::string(name) +
                                    " (nadir optical depth of the atmosphere) must be at least 0 (got " +
                                    number_text(tau) + ")");
    }
}

}  // namespace vora::microwave

#pragma once

// Argument checks shared by every request validator (leaf processes, turbid
// workflows, device workspaces). Each failure throws std::invalid_argument whose
// message is the caller's name followed directly by a fixed phrase.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/number_text.h"

namespace vora {

// Non-owning view of a request array: data is null when the input is absent.
template <typename T>
struct RequestSpan {
    const T* data = nullptr;
    std::uint64_t count = 0;
};

template <typename T>
RequestSpan<T> span_of_vector(const std::vector<T>& values) {
    return RequestSpan<T>{values.data(), static_cast<std::uint64_t>(values.size())};
}

inline constexpr std::uint64_t native_index_limit = 2147483647ull;
inline constexpr float largest_finite_float = std::numeric_limits<float>::max();

[[noreturn]] inline void throw_invalid(std::string_view name, std::string_view phrase) {
    std::string message;
    message.reserve(name.size() + phrase.size());
    message.append(name).append(phrase);
    throw std::invalid_argument(message);
}

// Product of the sizes, 1 for none; overflow is tested factor by factor.
inline std::uint64_t checked_product(std::span<const std::uint64_t> sizes, std::string_view name) {
    std::uint64_t product = 1;
    for (const std::uint64_t size : sizes) {
        if (size != 0 && product > std::numeric_limits<std::uint64_t>::max() / size) {
            throw_invalid(name, " size overflows size_t");
        }
        product *= size;
    }
    return product;
}

inline std::uint64_t checked_product(std::initializer_list<std::uint64_t> sizes, std::string_view name) {
    return checked_product(std::span<const std::uint64_t>(sizes.begin(), sizes.size()), name);
}

// Counts that reach the devices must fit a signed 32-bit index.
inline void check_native_index(std::uint64_t count, std::string_view name) {
    if (count > native_index_limit) {
        throw_invalid(name, " exceeds native device indexing");
    }
}

inline bool is_finite_float(float value) {
    // A single comparison rejects NaN as well as both infinities.
    return value >= -largest_finite_float && value <= largest_finite_float;
}

inline void check_finite_value(float value, std::string_view name) {
    if (!is_finite_float(value)) {
        throw_invalid(name, " contains a non-finite value");
    }
}

inline void check_finite(const float* values, std::uint64_t count, std::string_view name) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!is_finite_float(values[i])) {
            throw_invalid(name, " contains a non-finite value");
        }
    }
}

// Whether an empty span may come without storage. Leaf-process requests always
// carry a pointer (a converted NumPy array has one); turbid records may not.
enum class EmptySpan { requires_data, may_be_null };

inline void check_buffer_length(const void* data, std::uint64_t count, std::uint64_t expected,
                                std::string_view name, EmptySpan empty = EmptySpan::requires_data) {
    const bool missing = data == nullptr && (empty == EmptySpan::requires_data || count != 0);
    if (missing || count != expected) {
        throw_invalid(name, " buffer length mismatch");
    }
}

template <typename T>
inline void check_buffer_length(const RequestSpan<T>& span, std::uint64_t expected, std::string_view name) {
    check_buffer_length(span.data, span.count, expected, name);
}

// No leaf or air temperature on Earth lies below this: a lower one is in
// degrees Celsius or Fahrenheit, not kelvin.
inline constexpr float lowest_kelvin_temperature = 150.0f;

inline bool is_kelvin_temperature(float value) { return value >= lowest_kelvin_temperature; }

// Scene temperatures where 0 means none set (no emission); a NaN is left to
// the renderers.
inline bool is_kelvin_or_unset(float value) { return !(value < lowest_kelvin_temperature) || value == 0.0f; }
inline constexpr const char* kelvin_or_unset_range =
    "0 (no temperature) or at least 150 K (a temperature in kelvin, not degrees Celsius)";

// "<start>: <key> must be at least 150 K (a temperature in kelvin, not degrees Celsius), not <value><where>"
[[noreturn]] inline void throw_not_kelvin(std::string_view start, std::string_view key, float value,
                                          std::string_view where = {}) {
    std::string message(start);
    message.append(": ").append(key).append(" must be at least ").append(number_text(lowest_kelvin_temperature));
    message.append(" K (a temperature in kelvin, not degrees Celsius), not ").append(number_text(value)).append(where);
    throw std::invalid_argument(message);
}

// "<start>: <key> must be <range>, not <value><where>"; a value a float holds
// prints as that float (0.55, not 0.550000011920929).
[[noreturn]] inline void throw_outside_range(std::string_view start, std::string_view key, std::string_view range,
                                             double value, std::string_view where = {}) {
    const auto as_float = static_cast<float>(value);
    const bool held_by_float = static_cast<double>(as_float) == value;
    std::string message(start);
    message.append(": ").append(key).append(" must be ").append(range).append(", not ");
    message.append(held_by_float ? number_text(as_float) : number_text(value));
    message.append(where);
    throw std::invalid_argument(message);
}

// Air holds some 400 µmol mol-1 of CO2: a value below 1 is a mole fraction
// (4e-4), not µmol mol-1.
inline constexpr float lowest_co2 = 1.0f;
inline constexpr const char* co2_range = "at least 1 (µmol mol-1, not a mole fraction)";

// The shortest wavelength any model here takes: a smaller one is in µm, not nm.
inline constexpr float lowest_wavelength_nm = 100.0f;
inline constexpr const char* wavelength_range = "at least 100 (nm, not µm)";

// "<start>: wavelengths must be at least 100 (nm, not µm), not 0.55 (band 0)".
inline void check_wavelengths_nm(const float* wavelengths, std::uint64_t count, std::string_view start) {
    for (std::uint64_t b = 0; b < count; ++b) {
        if (!(wavelengths[b] >= lowest_wavelength_nm)) {
            throw_outside_range(start, "wavelengths", wavelength_range, wavelengths[b],
                                " (band " + std::to_string(b) + ")");
        }
    }
}

// Air pressure wherever plants grow or are grown, summits and pressure
// chambers included: a value outside is in Pa, hPa or MPa, not kPa.
inline constexpr float lowest_air_pressure_kpa = 10.0f;
inline constexpr float highest_air_pressure_kpa = 200.0f;
inline bool is_air_pressure_kpa(float value) {
    return value >= lowest_air_pressure_kpa && value <= highest_air_pressure_kpa;
}
inline constexpr const char* air_pressure_range = "within [10, 200] (kPa, not Pa, hPa or MPa)";

// The characteristic width of a leaf sets its boundary layer: the largest
// leaves reach 2-3 m, so one above 5 m is in cm or mm.
inline constexpr float largest_leaf_width_m = 5.0f;
inline bool is_leaf_width_m(float value) { return value > 0.0f && value <= largest_leaf_width_m; }
inline constexpr const char* leaf_width_range = "within (0, 5] (m, not cm or mm)";

// Reflectances, transmittances, albedos and emissivities are fractions.
inline bool is_fraction(float value) { return value >= 0.0f && value <= 1.0f; }
inline constexpr const char* fraction_range = "within [0, 1] (a fraction, not percent)";

// A surface reflects and transmits at most the light that reaches it; the
// slack keeps sums that are 1 but for the rounding of their terms (0.99 + 0.01).
inline bool is_scattered_fraction(float reflected, float transmitted) {
    return reflected + transmitted <= 1.0f + 1e-6f;
}
inline constexpr const char* scattered_fraction_range = "at most 1 (light reflected and transmitted)";

}  // namespace vora

#pragma once

// Argument checks of the energy-balance bindings that the backends share.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/split_optics_check.h"
#include "process/request_checks.h"
#include "python/module/numpy_helpers.h"

namespace vora {

// A scene changed since its build is refused with the call that brings it up to
// date, before arrays are checked against its primitive count.
template <typename Scene>
void check_built_geometry(const Scene& scene) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
    }
}

// A given directional sky table must be [n_bands, 16, 32] (16 zenith rows of
// 32 azimuth values per band); RuntimeError otherwise.
inline void check_sky_directional_table(const FloatArray& table, std::int32_t n_bands) {
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32) {
        throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
    }
}

// A sun or sky spectrum of a multiband energy balance: its key, its values,
// and whether the caller gave it (left out, it is no light).
struct BandSpectrum {
    const char* key;
    const FloatArray* values;
    bool given;
};

// Refuses (ValueError) a given spectrum that does not hold one value per band:
// an empty one would be read as no light. Band counts below 1 are left to the
// backends' own refusals.
inline void check_band_spectra(std::int32_t n_bands, std::initializer_list<BandSpectrum> spectra) {
    for (const BandSpectrum& spectrum : spectra) {
        const auto count = static_cast<std::int64_t>(spectrum.values->size());
        if (spectrum.given && n_bands >= 1 && count != n_bands) {
            throw std::invalid_argument("energy balance sun and sky arrays must match n_bands: " +
                                        std::string(spectrum.key) + " must hold n_bands (" +
                                        std::to_string(n_bands) + ") values, not " + std::to_string(count));
        }
    }
}

// One radiation input of a scene energy balance: its key, its unit, its
// values (none when it is not given) and what one of several values is (a
// band, or a value of a table).
struct RadiationInput {
    const char* key;
    const char* unit;
    const float* values;
    std::uint64_t count;
    const char* index = "band";
};

inline RadiationInput radiation_input(const char* key, const char* unit, const FloatArray& values,
                                      const char* index = "band") {
    return {key, unit, values.size() > 0 ? values.data() : nullptr, static_cast<std::uint64_t>(values.size()),
            index};
}

// Refuses (ValueError, naming the key) a sample count below 1 and radiation
// that is not finite or is negative: a NaN or infinite sky gives every face
// NaN or infinity, a negative one negative absorbed energy, and a NaN or
// negative sun would be read as no sun.
inline void check_energy_balance_inputs(std::int32_t n_samples, std::initializer_list<RadiationInput> radiation) {
    const char* const start = "energy balance input is outside its domain";
    if (n_samples < 1) {
        throw_outside_range(start, "n_samples", "at least 1", n_samples);
    }
    for (const RadiationInput& input : radiation) {
        for (std::uint64_t i = 0; i < input.count; ++i) {
            const float value = input.values[i];
            if (!is_finite_float(value) || value < 0.0f) {
                throw_outside_range(start, input.key, std::string("finite and at least 0 (") + input.unit + ")", value,
                                    input.count > 1 ? " (" + std::string(input.index) + " " + std::to_string(i) + ")"
                                                    : std::string());
            }
        }
    }
}

// " (band b, primitive p)" of a value's index, the band left out with one band.
inline std::string band_and_primitive(std::uint64_t index, std::uint64_t n_primitives, std::int64_t n_bands) {
    const std::string primitive = "primitive " + std::to_string(index % n_primitives);
    return " (" + (n_bands > 1 ? "band " + std::to_string(index / n_primitives) + ", " : std::string()) + primitive +
           ")";
}

// Surface optics of an energy balance, each empty when not given, else one
// value per band and primitive, [n_bands, n_primitives] in C order.
struct SurfaceOptics {
    const FloatArray* albedos = nullptr;
    const FloatArray* reflectance = nullptr;
    const FloatArray* back_reflectance = nullptr;
    const FloatArray* transmittance = nullptr;
};

inline void check_split_optics_complete(const SurfaceOptics& optics) {
    const auto given = [](const FloatArray* array) { return array != nullptr && array->size() > 0; };
    check_split_optics_given_whole(given(optics.reflectance), given(optics.back_reflectance),
                                   given(optics.transmittance));
}

// Refuses (ValueError) an albedo, reflectance or transmittance outside [0, 1],
// a reflectance plus transmittance of one primitive and band above 1, and an
// array laid out [n_primitives, n_bands] (a square one cannot be told and is
// read as given; with one band or one primitive the two hold the same order).
// Lengths are left to the length checks.
inline void check_surface_optics(const SurfaceOptics& optics, std::int64_t n_bands, std::int64_t n_primitives) {
    const char* const start = "energy balance optics are outside their domain";
    const auto primitives = static_cast<std::uint64_t>(n_primitives > 0 ? n_primitives : 1);
    const std::pair<const FloatArray*, const char*> arrays[] = {{optics.albedos, "sw_albedos"},
                                                                {optics.reflectance, "sw_reflectance"},
                                                                {optics.back_reflectance, "sw_back_reflectance"},
                                                                {optics.transmittance, "sw_transmittance"}};
    for (const auto& [array, name] : arrays) {
        if (array == nullptr) {
            continue;
        }
        if (array->ndim() == 2 && n_bands > 1 && n_primitives > 1 && n_bands != n_primitives &&
            array->shape(0) == n_primitives && array->shape(1) == n_bands) {
            throw std::invalid_argument(std::string(name) + " has the shape [n_primitives, n_bands] (" +
                                        std::to_string(n_primitives) + ", " + std::to_string(n_bands) +
                                        "); it must be [n_bands, n_primitives] (" + std::to_string(n_bands) + ", " +
                                        std::to_string(n_primitives) + ")");
        }
        const float* v = array->data();
        for (pybind11::ssize_t i = 0; i < array->size(); ++i) {
            if (!is_fraction(v[i])) {
                throw_outside_range(start, name, fraction_range, v[i],
                                    band_and_primitive(static_cast<std::uint64_t>(i), primitives, n_bands));
            }
        }
    }
    if (optics.transmittance == nullptr) {
        return;
    }
    const FloatArray& t = *optics.transmittance;
    for (const auto& [array, name] : {arrays[1], arrays[2]}) {
        if (array == nullptr || array->size() != t.size()) {
            continue;
        }
        const float* r = array->data();
        for (pybind11::ssize_t i = 0; i < t.size(); ++i) {
            if (!is_scattered_fraction(r[i], t.data()[i])) {
                throw_outside_range(start, std::string(name) + " + sw_transmittance", scattered_fraction_range,
                                    r[i] + t.data()[i],
                                    band_and_primitive(static_cast<std::uint64_t>(i), primitives, n_bands));
            }
        }
    }
}

}  // namespace vora

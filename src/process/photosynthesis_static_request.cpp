#include "process/photosynthesis_static_request.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace vora::backend {
namespace {

bool in_unit_interval(float value) { return value >= 0.0f && value <= 1.0f; }
bool is_flag(std::uint8_t value) { return value <= 1; }

bool material_domain_holds(const PhotosynthesisProcessRequestView& v, std::uint64_t k) {
    return is_flag(v.material_active.data[k]) && is_flag(v.material_fluorescent.data[k]) &&
           v.vcmax25.data[k] >= 0.0f && v.jmax25.data[k] >= 0.0f && v.rd25.data[k] >= 0.0f &&
           v.ball_berry_slope.data[k] >= 0.0f && v.ball_berry_intercept.data[k] >= 0.0f &&
           in_unit_interval(v.quantum_yield.data[k]);
}

[[noreturn]] void throw_outside_element_domain(const PhotosynthesisProcessRequestView& v, std::uint64_t i) {
    const char* const start = "photosynthesis element input is outside its domain";
    const std::string where = " (element " + std::to_string(i) + ")";
    const std::int32_t id = v.material_ids.data[i];
    if (id < -1 || id >= v.n_materials) {
        throw std::invalid_argument(std::string(start) + ": material_ids must lie within [-1, " +
                                    std::to_string(v.n_materials - 1) + "], not " + std::to_string(id) + where);
    }
    if (!in_unit_interval(v.sunlit_fraction.data[i])) {
        throw std::invalid_argument(std::string(start) + ": sunlit_fraction must be within [0, 1], not " +
                                    number_text(v.sunlit_fraction.data[i]) + where);
    }
    if (!is_kelvin_temperature(v.element_temperature.data[i])) {
        throw_not_kelvin(start, "temperature_sunlit", v.element_temperature.data[i], where);
    }
    throw_not_kelvin(start, "temperature_shaded", v.element_temperature_shaded.data[i], where);
}

}  // namespace

void validate_photosynthesis_static_request(const PhotosynthesisProcessRequestView& view) {
    if (view.n_elements < 1) {
        throw std::invalid_argument("photosynthesis n_elements must be positive");
    }
    if (view.n_bands < 1) {
        throw std::invalid_argument("photosynthesis n_bands must be positive");
    }
    if (view.n_materials < 1) {
        throw std::invalid_argument("photosynthesis n_materials must be positive");
    }
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    const std::uint64_t b = static_cast<std::uint64_t>(view.n_bands);
    const std::uint64_t m = static_cast<std::uint64_t>(view.n_materials);
    const std::uint64_t spectrum = checked_product({n, b}, "photosynthesis spectrum");
    check_native_index(spectrum, "photosynthesis spectrum");

    check_buffer_length(view.absorbed_top, spectrum, "absorbed_top");
    check_buffer_length(view.absorbed_bottom, spectrum, "absorbed_bottom");
    check_buffer_length(view.absorbed_direct, spectrum, "absorbed_direct");
    check_buffer_length(view.wavelengths, b, "wavelengths");
    check_buffer_length(view.sunlit_fraction, n, "sunlit_fraction");
    check_buffer_length(view.material_ids, n, "material_ids");
    check_buffer_length(view.material_active, m, "material_active");
    check_buffer_length(view.material_fluorescent, m, "material_fluorescent");
    check_buffer_length(view.element_temperature, n, "element_temperature");
    check_buffer_length(view.element_temperature_shaded, n, "element_temperature_shaded");

    const std::array<std::pair<const RequestSpan<float>*, const char*>, 6> tables{{
        {&view.vcmax25, "vcmax25"},
        {&view.jmax25, "jmax25"},
        {&view.rd25, "rd25"},
        {&view.ball_berry_slope, "ball_berry_slope"},
        {&view.ball_berry_intercept, "ball_berry_intercept"},
        {&view.quantum_yield, "quantum_yield"},
    }};
    for (const auto& [table, name] : tables) {
        check_buffer_length(*table, m, name);
        check_finite(table->data, m, name);
    }

    check_finite(view.absorbed_top.data, spectrum, "absorbed_top");
    check_finite(view.absorbed_bottom.data, spectrum, "absorbed_bottom");
    check_finite(view.absorbed_direct.data, spectrum, "absorbed_direct");
    check_finite(view.wavelengths.data, b, "wavelengths");
    check_finite(view.sunlit_fraction.data, n, "sunlit_fraction");
    check_finite(view.element_temperature.data, n, "temperature_sunlit");
    check_finite(view.element_temperature_shaded.data, n, "temperature_shaded");

    const std::string scalars = "photosynthesis scalar input is outside its physical domain: ";
    if (!is_finite_float(view.co2) || !(view.co2 >= lowest_co2)) {
        throw std::invalid_argument(scalars + "co2 must be " + co2_range + ", not " + number_text(view.co2));
    }
    check_wavelengths_nm(view.wavelengths.data, b, "photosynthesis band input is outside its domain");
    if (!is_finite_float(view.relative_humidity) || !in_unit_interval(view.relative_humidity)) {
        throw std::invalid_argument(scalars +
                                    "relative_humidity must be within [0, 1] (a fraction, not percent), not " +
                                    number_text(view.relative_humidity));
    }
    if (view.max_iterations < 1) {
        throw std::invalid_argument(scalars + "max_iterations must be at least 1, not " +
                                    std::to_string(view.max_iterations));
    }
    if (!is_finite_float(view.tolerance) || !(view.tolerance > 0.0f)) {
        throw std::invalid_argument(scalars + "tolerance must be above 0, not " + number_text(view.tolerance));
    }

    for (std::uint64_t k = 0; k < spectrum; ++k) {
        if (view.absorbed_top.data[k] < 0.0f || view.absorbed_bottom.data[k] < 0.0f ||
            view.absorbed_direct.data[k] < 0.0f) {
            throw std::invalid_argument("photosynthesis absorbed spectra cannot be negative");
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int32_t id = view.material_ids.data[i];
        const bool holds = id >= -1 && id < view.n_materials && in_unit_interval(view.sunlit_fraction.data[i]) &&
                           is_kelvin_temperature(view.element_temperature.data[i]) &&
                           is_kelvin_temperature(view.element_temperature_shaded.data[i]);
        if (!holds) {
            throw_outside_element_domain(view, i);
        }
    }
    for (std::uint64_t k = 0; k < m; ++k) {
        if (!material_domain_holds(view, k)) {
            throw std::invalid_argument("photosynthesis material input is outside its domain");
        }
    }
}

}  // namespace vora::backend

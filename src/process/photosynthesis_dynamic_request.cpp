#include "process/photosynthesis_dynamic_request.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace vora::backend {
namespace {

using NamedSpan = std::pair<const RequestSpan<float>*, const char*>;

bool in_unit_interval(float value) { return value >= 0.0f && value <= 1.0f; }

void check_float_spans(const NamedSpan* spans, std::size_t count, std::uint64_t n) {
    for (std::size_t k = 0; k < count; ++k) {
        check_buffer_length(*spans[k].first, n, spans[k].second);
        check_finite(spans[k].first->data, n, spans[k].second);
    }
}

bool element_domain_holds(const DynamicPhotosynthesisProcessRequestView& v, std::uint64_t i) {
    // Emissivity 0 is refused here: the physiology solve inside the coupling
    // refuses it too, and by then the scene's overrides would already be changed.
    return v.active.data[i] <= 1 && v.fluorescent.data[i] <= 1 && v.apar.data[i] >= 0.0f &&
           v.absorbed_shortwave.data[i] >= 0.0f && is_kelvin_temperature(v.initial_temperature.data[i]) &&
           v.emissivity.data[i] > 0.0f && v.emissivity.data[i] <= 1.0f && v.sidedness.data[i] >= 1.0f &&
           v.sidedness.data[i] <= 2.0f && is_leaf_width_m(v.leaf_width.data[i]) && v.stomata_sides.data[i] > 0.0f &&
           v.vcmax25.data[i] >= 0.0f && v.jmax25.data[i] >= 0.0f && v.rd25.data[i] >= 0.0f &&
           v.ball_berry_slope.data[i] >= 0.0f && v.ball_berry_intercept.data[i] >= 0.0f &&
           in_unit_interval(v.quantum_yield.data[i]);
}

bool conditional_domain_holds(const DynamicPhotosynthesisProcessRequestView& v, std::uint64_t i) {
    return in_unit_interval(v.sunlit_fraction.data[i]) && v.apar_sunlit.data[i] >= 0.0f &&
           v.apar_shaded.data[i] >= 0.0f && v.shortwave_sunlit.data[i] >= 0.0f && v.shortwave_shaded.data[i] >= 0.0f;
}

}  // namespace

void validate_photosynthesis_dynamic_request(const DynamicPhotosynthesisProcessRequestView& view) {
    if (view.n_elements < 1) {
        throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    }
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    check_native_index(n, "dynamic photosynthesis elements");
    check_buffer_length(view.active, n, "active");
    check_buffer_length(view.fluorescent, n, "fluorescent");

    const std::array<NamedSpan, 13> elements{{
        {&view.apar, "apar"},
        {&view.absorbed_shortwave, "absorbed_shortwave"},
        {&view.initial_temperature, "initial_temperature"},
        {&view.emissivity, "emissivity"},
        {&view.sidedness, "sidedness"},
        {&view.leaf_width, "leaf_width"},
        {&view.stomata_sides, "stomata_sides"},
        {&view.vcmax25, "vcmax25"},
        {&view.jmax25, "jmax25"},
        {&view.rd25, "rd25"},
        {&view.ball_berry_slope, "ball_berry_slope"},
        {&view.ball_berry_intercept, "ball_berry_intercept"},
        {&view.quantum_yield, "quantum_yield"},
    }};
    check_float_spans(elements.data(), elements.size(), n);
    if (view.conditional) {
        const std::array<NamedSpan, 5> parts{{
            {&view.sunlit_fraction, "sunlit_fraction"},
            {&view.apar_sunlit, "apar_sunlit"},
            {&view.apar_shaded, "apar_shaded"},
            {&view.shortwave_sunlit, "shortwave_sunlit"},
            {&view.shortwave_shaded, "shortwave_shaded"},
        }};
        check_float_spans(parts.data(), parts.size(), n);
    }

    const float scalars[] = {view.co2, view.relative_humidity, view.air_temperature, view.vapor_pressure,
                             view.pressure, view.wind, view.sky_lw_radiance, view.convergence_tolerance,
                             view.damping, view.physiology_tolerance};
    for (const float value : scalars) {
        if (!is_finite_float(value)) {
            throw std::invalid_argument("dynamic photosynthesis scalar must be finite");
        }
    }
    if (!is_kelvin_temperature(view.air_temperature)) {
        throw_not_kelvin("dynamic photosynthesis scalar is outside its domain", "air_temperature",
                         view.air_temperature);
    }
    if (!(view.co2 >= lowest_co2)) {
        throw_outside_range("dynamic photosynthesis scalar is outside its domain", "co2", co2_range, view.co2);
    }
    if (!is_air_pressure_kpa(view.pressure)) {
        throw_outside_range("dynamic photosynthesis scalar is outside its domain", "pressure", air_pressure_range,
                            view.pressure);
    }
    const bool scalars_hold = in_unit_interval(view.relative_humidity) &&
                              view.vapor_pressure >= 0.0f && view.wind >= 0.0f &&
                              view.sky_lw_radiance >= 0.0f && view.n_samples > 0 &&
                              view.max_iterations > 0 && view.convergence_tolerance > 0.0f && view.damping > 0.0f &&
                              view.damping <= 1.0f && view.physiology_max_iterations > 0 &&
                              view.physiology_tolerance > 0.0f;
    if (!scalars_hold) {
        throw std::invalid_argument("dynamic photosynthesis scalar is outside its domain");
    }

    for (std::uint64_t i = 0; i < n; ++i) {
        if (!element_domain_holds(view, i)) {
            if (!is_kelvin_temperature(view.initial_temperature.data[i])) {
                throw_not_kelvin("dynamic photosynthesis element is outside its domain", "initial_temperature",
                                 view.initial_temperature.data[i], " (element " + std::to_string(i) + ")");
            }
            if (!is_leaf_width_m(view.leaf_width.data[i])) {
                throw_outside_range("dynamic photosynthesis element is outside its domain", "leaf_width",
                                    leaf_width_range, view.leaf_width.data[i],
                                    " (element " + std::to_string(i) + ")");
            }
            throw std::invalid_argument("dynamic photosynthesis element is outside its domain");
        }
        if (view.conditional && !conditional_domain_holds(view, i)) {
            throw std::invalid_argument("conditional photosynthesis input is outside its domain");
        }
    }
}

}  // namespace vora::backend

#include "process/physiology_request.h"

#include "process/parallel_scan.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace vora::backend {
namespace {

using NamedSpan = std::pair<const RequestSpan<float>*, const char*>;

std::array<NamedSpan, 12> element_spans(const PhysiologyRequestView& v) {
    return {{{&v.temperature, "temperature"},
             {&v.co2, "co2"},
             {&v.relative_humidity, "relative_humidity"},
             {&v.vpd, "vpd"},
             {&v.pressure, "pressure"},
             {&v.wind, "wind"},
             {&v.vcmax25, "vcmax25"},
             {&v.jmax25, "jmax25"},
             {&v.rd25, "rd25"},
             {&v.ball_berry_slope, "ball_berry_slope"},
             {&v.ball_berry_intercept, "ball_berry_intercept"},
             {&v.quantum_yield, "quantum_yield"}}};
}

std::array<NamedSpan, 8> energy_balance_spans(const PhysiologyRequestView& v) {
    return {{{&v.absorbed_shortwave, "absorbed_shortwave"},
             {&v.absorbed_longwave, "absorbed_longwave"},
             {&v.air_temperature, "air_temperature"},
             {&v.vapor_pressure, "vapor_pressure"},
             {&v.emissivity, "emissivity"},
             {&v.sidedness, "sidedness"},
             {&v.leaf_width, "leaf_width"},
             {&v.stomata_sides, "stomata_sides"}}};
}

bool in_unit_interval(float value) { return value >= 0.0f && value <= 1.0f; }

bool general_domain_holds(const PhysiologyRequestView& v, std::uint64_t i) {
    return v.temperature.data[i] > 0.0f && v.co2.data[i] > 0.0f && v.pressure.data[i] > 0.0f &&
           v.vpd.data[i] >= 0.0f && v.wind.data[i] >= 0.0f && v.vcmax25.data[i] >= 0.0f &&
           v.jmax25.data[i] >= 0.0f && v.rd25.data[i] >= 0.0f && v.ball_berry_slope.data[i] >= 0.0f &&
           v.ball_berry_intercept.data[i] >= 0.0f && in_unit_interval(v.relative_humidity.data[i]) &&
           in_unit_interval(v.quantum_yield.data[i]);
}

bool energy_balance_domain_holds(const PhysiologyRequestView& v, std::uint64_t i) {
    return v.absorbed_shortwave.data[i] >= 0.0f && v.absorbed_longwave.data[i] >= 0.0f &&
           v.air_temperature.data[i] > 0.0f && v.vapor_pressure.data[i] >= 0.0f && v.emissivity.data[i] > 0.0f &&
           v.emissivity.data[i] <= 1.0f && v.sidedness.data[i] > 0.0f && v.leaf_width.data[i] > 0.0f &&
           v.stomata_sides.data[i] > 0.0f;
}

}  // namespace

void validate_physiology_request(const PhysiologyRequestView& view) {
    if (view.n_elements < 1) {
        throw std::invalid_argument("n_elements must be positive");
    }
    if (view.n_bands < 1) {
        throw std::invalid_argument("n_bands must be positive");
    }
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    const std::uint64_t apar_count = checked_product({n, static_cast<std::uint64_t>(view.n_bands)}, "APAR");
    if (view.max_iterations < 1) {
        throw std::invalid_argument("max_iterations must be positive");
    }
    if (!is_finite_float(view.tolerance) || view.tolerance <= 0.0f) {
        throw std::invalid_argument("tolerance must be finite and positive");
    }

    const auto elements = element_spans(view);
    check_buffer_length(view.apar, apar_count, "apar");
    for (const auto& [span, name] : elements) {
        check_buffer_length(*span, n, name);
    }
    check_finite_parallel(view.apar.data, apar_count, "apar");
    for (const auto& [span, name] : elements) {
        check_finite_parallel(span->data, n, name);
    }
    if (view.dynamic_energy_balance) {
        const auto energy = energy_balance_spans(view);
        for (const auto& [span, name] : energy) {
            check_buffer_length(*span, n, name);
        }
        for (const auto& [span, name] : energy) {
            check_finite_parallel(span->data, n, name);
        }
    }

    const float* apar = view.apar.data;
    if (first_index_where(apar_count, [apar](std::uint64_t k) { return apar[k] < 0.0f; }) < apar_count) {
        throw std::invalid_argument("apar cannot be negative");
    }
    // Element by element, the general domain before the energy-balance domain.
    const std::uint64_t general = first_index_where(n, [&view](std::uint64_t i) {
        return !general_domain_holds(view, i);
    });
    const std::uint64_t energy = view.dynamic_energy_balance ? first_index_where(n, [&view](std::uint64_t i) {
        return !energy_balance_domain_holds(view, i);
    }) : n;
    if (general < n && general <= energy) {
        throw std::invalid_argument("physiology input is outside its physical domain");
    }
    if (energy < n) {
        throw std::invalid_argument("dynamic physiology input is outside its physical domain");
    }
}

}  // namespace vora::backend

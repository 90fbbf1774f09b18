#include "process/physiology_request.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include <omp.h>

#include "process/static_work_split.h"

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

// The checks below combine their comparisons with & rather than && so that
// the scans over a block vectorise; they read no value past the element.
bool in_unit_interval(float value) { return (value >= 0.0f) & (value <= 1.0f); }

bool finite(float value) { return (value >= -largest_finite_float) & (value <= largest_finite_float); }

bool general_domain_holds(const PhysiologyRequestView& v, std::int64_t i) {
    return (v.temperature.data[i] >= lowest_kelvin_temperature) & (v.co2.data[i] >= lowest_co2) &
           (v.pressure.data[i] > 0.0f) & (v.vpd.data[i] >= 0.0f) & (v.wind.data[i] >= 0.0f) & (v.vcmax25.data[i] >= 0.0f) &
           (v.jmax25.data[i] >= 0.0f) & (v.rd25.data[i] >= 0.0f) & (v.ball_berry_slope.data[i] >= 0.0f) &
           (v.ball_berry_intercept.data[i] >= 0.0f) & in_unit_interval(v.relative_humidity.data[i]) &
           in_unit_interval(v.quantum_yield.data[i]);
}

bool energy_balance_domain_holds(const PhysiologyRequestView& v, std::int64_t i) {
    return (v.absorbed_shortwave.data[i] >= 0.0f) & (v.absorbed_longwave.data[i] >= 0.0f) &
           (v.air_temperature.data[i] >= lowest_kelvin_temperature) & (v.vapor_pressure.data[i] >= 0.0f) &
           (v.emissivity.data[i] > 0.0f) & (v.emissivity.data[i] <= 1.0f) & (v.sidedness.data[i] > 0.0f) &
           (v.leaf_width.data[i] > 0.0f) & (v.leaf_width.data[i] <= largest_leaf_width_m) &
           (v.stomata_sides.data[i] > 0.0f) & (v.pressure.data[i] >= lowest_air_pressure_kpa) &
           (v.pressure.data[i] <= highest_air_pressure_kpa);
}

// One rule of a domain: the key, its span, its bounds, and its range as the
// refusal states it (empty for a temperature, stated in kelvin).
struct DomainRule {
    const char* key;
    const RequestSpan<float>* span;
    float low;
    bool low_included;
    float high;
    const char* range;
};

// "<start>: <key> must be <range>, not <value> (element i)" of the first rule element i breaks.
[[noreturn]] void throw_outside_domain(const char* start, const DomainRule* rules, std::size_t count,
                                       std::uint64_t i) {
    const std::string where = " (element " + std::to_string(i) + ")";
    for (std::size_t k = 0; k < count; ++k) {
        const DomainRule& rule = rules[k];
        const float value = rule.span->data[i];
        const bool holds = (rule.low_included ? value >= rule.low : value > rule.low) && value <= rule.high;
        if (holds) {
            continue;
        }
        if (*rule.range == '\0') {
            throw_not_kelvin(start, rule.key, value, where);
        }
        throw std::invalid_argument(std::string(start) + ": " + rule.key + " must be " + rule.range + ", not " +
                                    number_text(value) + where);
    }
    throw std::invalid_argument(start);
}

constexpr float unbounded = largest_finite_float;

[[noreturn]] void throw_outside_general_domain(const PhysiologyRequestView& v, std::uint64_t i) {
    const DomainRule rules[] = {
        {"temperature", &v.temperature, lowest_kelvin_temperature, true, unbounded, ""},
        {"co2", &v.co2, lowest_co2, true, unbounded, co2_range},
        {"pressure", &v.pressure, 0.0f, false, unbounded, "above 0 (kPa)"},
        {"vpd", &v.vpd, 0.0f, true, unbounded, "at least 0 (kPa)"},
        {"wind", &v.wind, 0.0f, true, unbounded, "at least 0 (m s-1)"},
        {"vcmax25", &v.vcmax25, 0.0f, true, unbounded, "at least 0 (µmol m-2 s-1)"},
        {"jmax25", &v.jmax25, 0.0f, true, unbounded, "at least 0 (µmol m-2 s-1)"},
        {"rd25", &v.rd25, 0.0f, true, unbounded, "at least 0 (µmol m-2 s-1)"},
        {"ball_berry_slope", &v.ball_berry_slope, 0.0f, true, unbounded, "at least 0"},
        {"ball_berry_intercept", &v.ball_berry_intercept, 0.0f, true, unbounded, "at least 0 (mol m-2 s-1)"},
        {"relative_humidity", &v.relative_humidity, 0.0f, true, 1.0f, "within [0, 1] (a fraction, not percent)"},
        {"quantum_yield", &v.quantum_yield, 0.0f, true, 1.0f, "within [0, 1]"},
    };
    throw_outside_domain("physiology input is outside its physical domain", rules, std::size(rules), i);
}

[[noreturn]] void throw_outside_energy_balance_domain(const PhysiologyRequestView& v, std::uint64_t i) {
    const DomainRule rules[] = {
        {"absorbed_shortwave", &v.absorbed_shortwave, 0.0f, true, unbounded, "at least 0 (W m-2)"},
        {"absorbed_longwave", &v.absorbed_longwave, 0.0f, true, unbounded, "at least 0 (W m-2)"},
        {"air_temperature", &v.air_temperature, lowest_kelvin_temperature, true, unbounded, ""},
        {"vapor_pressure", &v.vapor_pressure, 0.0f, true, unbounded, "at least 0 (Pa)"},
        {"emissivity", &v.emissivity, 0.0f, false, 1.0f, "within (0, 1]"},
        {"sidedness", &v.sidedness, 0.0f, false, unbounded, "above 0"},
        {"leaf_width", &v.leaf_width, 0.0f, false, largest_leaf_width_m, leaf_width_range},
        {"stomata_sides", &v.stomata_sides, 0.0f, false, unbounded, "above 0"},
        {"pressure", &v.pressure, lowest_air_pressure_kpa, true, highest_air_pressure_kpa, air_pressure_range},
    };
    throw_outside_domain("dynamic physiology input is outside its physical domain", rules, std::size(rules), i);
}

// What one pass over every element found: bit k of non_finite is set when
// column k (apar, the twelve element spans, then the eight energy-balance
// spans) holds a non-finite value; general and energy are the first elements
// outside each domain, n when there is none.
struct ElementScan {
    std::uint32_t non_finite = 0;
    bool negative_apar = false;
    std::uint64_t general = 0;
    std::uint64_t energy = 0;
};

// Requests from this many elements on are scanned by a thread team, so that
// validating a large request does not serialise the solve behind it.
constexpr std::uint64_t parallel_scan_threshold = 1u << 16;
constexpr std::int64_t scan_block = 2048;

template <typename Fails>
bool any_fails(std::int64_t begin, std::int64_t end, const Fails& fails) {
    int any = 0;
#pragma omp simd reduction(| : any)
    for (std::int64_t k = begin; k < end; ++k) {
        any |= static_cast<int>(fails(k));
    }
    return any != 0;
}

// The first element of [begin, end) outside a domain, or none when every one holds.
template <typename Holds>
std::uint64_t first_outside(std::int64_t begin, std::int64_t end, std::uint64_t none, const Holds& holds) {
    if (!any_fails(begin, end, [&holds](std::int64_t i) { return !holds(i); })) {
        return none;
    }
    std::int64_t i = begin;
    while (holds(i)) {
        ++i;
    }
    return static_cast<std::uint64_t>(i);
}

// One parallel pass, block by block so that every column of a block is read
// while it is in cache. Energy-balance columns are read only when scan_energy.
ElementScan scan_elements(const PhysiologyRequestView& v, std::uint64_t n, bool scan_energy) {
    std::array<const float*, 20> columns{};
    std::size_t count = 0;
    for (const auto& [span, name] : element_spans(v)) {
        columns[count++] = span->data;
    }
    if (scan_energy) {
        for (const auto& [span, name] : energy_balance_spans(v)) {
            columns[count++] = span->data;
        }
    }
    const std::int64_t elements = static_cast<std::int64_t>(n);
    const std::int64_t bands = v.n_bands;
    const float* apar = v.apar.data;
    const auto general_holds = [&v](std::int64_t i) { return general_domain_holds(v, i); };
    const auto energy_holds = [&v](std::int64_t i) { return energy_balance_domain_holds(v, i); };
    std::uint32_t flags = 0;
    bool negative_apar = false;
    std::uint64_t general = n;
    std::uint64_t energy = n;
#pragma omp parallel if (n >= parallel_scan_threshold) reduction(| : flags, negative_apar) \
    reduction(min : general, energy)
    {
        const WorkRange range = static_work_range(omp_get_thread_num(), omp_get_num_threads(), elements);
        // The reduction copies start at the largest index, not at n.
        std::uint64_t first_general = n;
        std::uint64_t first_energy = n;
        for (std::int64_t begin = range.begin; begin < range.end; begin += scan_block) {
            const std::int64_t end = std::min(begin + scan_block, range.end);
            if (any_fails(begin * bands, end * bands, [apar](std::int64_t k) { return !finite(apar[k]); })) {
                flags |= 1u;
            }
            negative_apar |= any_fails(begin * bands, end * bands, [apar](std::int64_t k) { return apar[k] < 0.0f; });
            for (std::size_t c = 0; c < count; ++c) {
                const float* column = columns[c];
                if (any_fails(begin, end, [column](std::int64_t i) { return !finite(column[i]); })) {
                    flags |= 2u << c;
                }
            }
            if (first_general == n) {
                first_general = first_outside(begin, end, n, general_holds);
            }
            if (scan_energy && first_energy == n) {
                first_energy = first_outside(begin, end, n, energy_holds);
            }
        }
        general = std::min(general, first_general);
        energy = std::min(energy, first_energy);
    }
    return ElementScan{flags, negative_apar, general, energy};
}

template <std::size_t Count>
void check_finite_columns(const ElementScan& scan, const std::array<NamedSpan, Count>& spans, std::size_t first) {
    for (std::size_t k = 0; k < Count; ++k) {
        if ((scan.non_finite >> (first + k)) & 1u) {
            throw_invalid(spans[k].second, " contains a non-finite value");
        }
    }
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
    // The energy-balance lengths are reported after the finiteness of the
    // thirteen spans above, but their columns join the one scan only when
    // every length holds.
    const auto energy_spans = energy_balance_spans(view);
    const bool energy_sized =
        view.dynamic_energy_balance && std::all_of(energy_spans.begin(), energy_spans.end(), [n](const NamedSpan& s) {
            return s.first->data != nullptr && s.first->count == n;
        });
    const ElementScan scan = scan_elements(view, n, energy_sized);
    if (scan.non_finite & 1u) {
        throw_invalid("apar", " contains a non-finite value");
    }
    check_finite_columns(scan, elements, 1);
    if (view.dynamic_energy_balance) {
        for (const auto& [span, name] : energy_spans) {
            check_buffer_length(*span, n, name);
        }
        check_finite_columns(scan, energy_spans, 1 + elements.size());
    }
    if (scan.negative_apar) {
        throw std::invalid_argument("apar cannot be negative");
    }
    // Element by element, the general domain before the energy-balance domain.
    if (scan.general < n && scan.general <= scan.energy) {
        throw_outside_general_domain(view, scan.general);
    }
    if (scan.energy < n) {
        throw_outside_energy_balance_domain(view, scan.energy);
    }
}

}  // namespace vora::backend

#include "process/energy_balance_process_request.h"

#include <array>
#include <cmath>
#include <string>
#include <stdexcept>
#include <utility>

namespace vora::backend {
namespace {

bool element_domain_holds(const EnergyBalanceProcessRequestView& v, std::uint64_t i) {
    const bool holds = v.active.data[i] <= 1 && is_kelvin_temperature(v.initial_temperature.data[i]) &&
                       is_fraction(v.emissivity.data[i]) && v.sidedness.data[i] >= 1.0f &&
                       v.sidedness.data[i] <= 2.0f && v.sensible_derivative.data[i] >= 0.0f &&
                       v.latent_coefficient.data[i] >= 0.0f && is_fraction(v.sw_albedo.data[i]);
    if (!holds || !v.precomputed_shortwave) {
        return holds;
    }
    return v.absorbed_shortwave_top.data[i] >= 0.0f && v.absorbed_shortwave_bottom.data[i] >= 0.0f;
}

// A request key, its value, whether the value lies in its range, and the range.
struct DomainRule {
    const char* key;
    double value;
    bool holds;
    const char* range;
};

template <std::size_t N>
void throw_first_broken(const char* start, const DomainRule (&rules)[N], const std::string& where = {}) {
    for (const DomainRule& rule : rules) {
        if (!rule.holds) {
            throw_outside_range(start, rule.key, rule.range, rule.value, where);
        }
    }
}

// Names the request key of the first rule element i breaks.
[[noreturn]] void throw_outside_element_domain(const EnergyBalanceProcessRequestView& v, std::uint64_t i) {
    const char* const start = "energy balance element is outside its domain";
    const std::string where = " (element " + std::to_string(i) + ")";
    if (v.active.data[i] > 1) {
        throw_outside_range(start, "material_active", "0 or 1", v.active.data[i], where);
    }
    // A held material keeps this temperature; an active one starts from it.
    if (!is_kelvin_temperature(v.initial_temperature.data[i])) {
        throw_not_kelvin(start, "material_initial_temperature", v.initial_temperature.data[i], where);
    }
    const DomainRule rules[] = {
        {"material_emissivity", v.emissivity.data[i], is_fraction(v.emissivity.data[i]), fraction_range},
        {"material_sidedness", v.sidedness.data[i], v.sidedness.data[i] >= 1.0f && v.sidedness.data[i] <= 2.0f,
         "within [1, 2] (emitting faces)"},
        {"material_sensible_derivative", v.sensible_derivative.data[i], v.sensible_derivative.data[i] >= 0.0f,
         "at least 0 (W m-2 K-1)"},
        {"material_latent_coefficient", v.latent_coefficient.data[i], v.latent_coefficient.data[i] >= 0.0f,
         "at least 0 (W m-2 Pa-1)"},
        {"material_sw_albedo", v.sw_albedo.data[i], is_fraction(v.sw_albedo.data[i]), fraction_range},
    };
    throw_first_broken(start, rules, where);
    for (const auto& [key, span] : {std::pair{"absorbed_shortwave_top", &v.absorbed_shortwave_top},
                                    std::pair{"absorbed_shortwave_bottom", &v.absorbed_shortwave_bottom}}) {
        if (v.precomputed_shortwave && !(span->data[i] >= 0.0f)) {
            throw_outside_range(start, key, "at least 0 (W m-2)", span->data[i], where);
        }
    }
    throw std::invalid_argument(start);
}

void check_scalar_domain(const EnergyBalanceProcessRequestView& v) {
    const char* const start = "energy balance scalar is outside its domain";
    if (!is_kelvin_temperature(v.air_temperature)) {
        throw_not_kelvin(start, "air_temperature", v.air_temperature);
    }
    const float sun_length_squared = v.sun_dir_x * v.sun_dir_x + v.sun_dir_y * v.sun_dir_y + v.sun_dir_z * v.sun_dir_z;
    const DomainRule rules[] = {
        {"vapor_pressure", v.vapor_pressure, v.vapor_pressure >= 0.0f, "at least 0 (Pa)"},
        {"sky_lw_radiance", v.sky_lw_radiance, v.sky_lw_radiance >= 0.0f, "at least 0 (W m-2 sr-1)"},
        {"sw_direct", v.sw_direct, v.sw_direct >= 0.0f, "at least 0 (W m-2)"},
        {"sw_diffuse_radiance", v.sw_diffuse_radiance, v.sw_diffuse_radiance >= 0.0f, "at least 0 (W m-2 sr-1)"},
        {"n_samples", static_cast<double>(v.n_samples), v.n_samples > 0, "at least 1"},
        {"the length of (sun_dir_x, sun_dir_y, sun_dir_z)", std::sqrt(static_cast<double>(sun_length_squared)),
         sun_length_squared > 1e-12f, "above 1e-6"},
        {"max_iterations", static_cast<double>(v.max_iterations), v.max_iterations > 0, "at least 1"},
        {"convergence_tolerance", v.convergence_tolerance, v.convergence_tolerance > 0.0f, "above 0 (K)"},
        {"damping", v.damping, v.damping > 0.0f && v.damping <= 1.0f, "within (0, 1]"},
        {"newton_max_iterations", static_cast<double>(v.newton_max_iterations), v.newton_max_iterations > 0,
         "at least 1"},
        {"newton_tolerance", v.newton_tolerance, v.newton_tolerance > 0.0f, "above 0 (K)"},
    };
    throw_first_broken(start, rules);
}

}  // namespace

void validate_energy_balance_request(const EnergyBalanceProcessRequestView& view) {
    if (view.n_elements < 1) {
        throw std::invalid_argument("energy balance n_elements must be positive");
    }
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    check_buffer_length(view.active, n, "active");
    const std::array<std::pair<const RequestSpan<float>*, const char*>, 7> elements{{
        {&view.initial_temperature, "initial_temperature"},
        {&view.emissivity, "emissivity"},
        {&view.sidedness, "sidedness"},
        {&view.sensible_derivative, "sensible_derivative"},
        {&view.latent_coefficient, "latent_coefficient"},
        {&view.ground_heat, "ground_heat"},
        {&view.sw_albedo, "sw_albedo"},
    }};
    for (const auto& [span, name] : elements) {
        check_buffer_length(*span, n, name);
        check_finite(span->data, n, name);
    }
    if (view.precomputed_shortwave) {
        check_buffer_length(view.absorbed_shortwave_top, n, "absorbed_shortwave_top");
        check_buffer_length(view.absorbed_shortwave_bottom, n, "absorbed_shortwave_bottom");
        check_finite(view.absorbed_shortwave_top.data, n, "absorbed_shortwave_top");
        check_finite(view.absorbed_shortwave_bottom.data, n, "absorbed_shortwave_bottom");
    }

    const float scalars[] = {view.air_temperature, view.vapor_pressure, view.sky_lw_radiance, view.sw_direct,
                             view.sw_diffuse_radiance, view.sun_dir_x, view.sun_dir_y, view.sun_dir_z,
                             view.convergence_tolerance, view.damping, view.newton_tolerance};
    for (const float value : scalars) {
        if (!is_finite_float(value)) {
            throw std::invalid_argument("energy balance scalar must be finite");
        }
    }
    check_scalar_domain(view);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!element_domain_holds(view, i)) {
            throw_outside_element_domain(view, i);
        }
    }
}

}  // namespace vora::backend

#include "process/energy_balance_process_request.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace vora::backend {
namespace {

bool element_domain_holds(const EnergyBalanceProcessRequestView& v, std::uint64_t i) {
    const bool holds = v.active.data[i] <= 1 && v.initial_temperature.data[i] > 0.0f &&
                       v.emissivity.data[i] >= 0.0f && v.emissivity.data[i] <= 1.0f && v.sidedness.data[i] >= 1.0f &&
                       v.sidedness.data[i] <= 2.0f && v.sensible_derivative.data[i] >= 0.0f &&
                       v.latent_coefficient.data[i] >= 0.0f && v.sw_albedo.data[i] >= 0.0f &&
                       v.sw_albedo.data[i] <= 1.0f;
    if (!holds || !v.precomputed_shortwave) {
        return holds;
    }
    return v.absorbed_shortwave_top.data[i] >= 0.0f && v.absorbed_shortwave_bottom.data[i] >= 0.0f;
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
    const float sun_length_squared =
        view.sun_dir_x * view.sun_dir_x + view.sun_dir_y * view.sun_dir_y + view.sun_dir_z * view.sun_dir_z;
    const bool scalars_hold = view.air_temperature > 0.0f && view.vapor_pressure >= 0.0f &&
                              view.sky_lw_radiance >= 0.0f && view.sw_direct >= 0.0f &&
                              view.sw_diffuse_radiance >= 0.0f && view.n_samples > 0 && sun_length_squared > 1e-12f &&
                              view.max_iterations > 0 && view.convergence_tolerance > 0.0f && view.damping > 0.0f &&
                              view.damping <= 1.0f && view.newton_max_iterations > 0 && view.newton_tolerance > 0.0f;
    if (!scalars_hold) {
        throw std::invalid_argument("energy balance scalar is outside its domain");
    }

    for (std::uint64_t i = 0; i < n; ++i) {
        if (!element_domain_holds(view, i)) {
            throw std::invalid_argument("energy balance element is outside its domain");
        }
    }
}

}  // namespace vora::backend

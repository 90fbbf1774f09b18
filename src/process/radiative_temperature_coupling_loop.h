#pragma once

// The radiative-temperature coupling loop and the absorbed shortwave of the
// energy-balance process, shared by the backends: each hands in its scene
// operations (publish temperatures, render incident longwave and shortwave)
// and its element solver.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/energy_balance_result.h"
#include "core/native_execution_identity.h"
#include "process/coupling_history.h"
#include "process/energy_balance_elements.h"
#include "process/energy_balance_process_request.h"
#include "process/leaf_physiology_model.h"
#include "process/radiative_temperature_coupling.h"
#include "process/radiative_temperature_coupling_result.h"

namespace vora::physiology {

template <typename ElementResult>
using Coupling = RadiativeTemperatureCouplingResult<ElementResult>;

// Publishes the current temperatures and renders the longwave each element
// absorbs: the incident longwave times its emissivity, on the bottom face only
// for two-sided elements.
template <typename ElementResult, typename Scene>
void evaluate_longwave(const CouplingControls& c, Scene& scene, Coupling<ElementResult>& r) {
    scene.publish_temperatures(r.temperature);
    const EnergyBalanceResult incident = scene.incident_longwave(c);
    const std::size_t n = r.temperature.size();
    if (incident.top.size() != n || incident.bot.size() != n) {
        throw std::runtime_error("native longwave result length does not match elements");
    }
    for (std::size_t i = 0; i < n; ++i) {
        const float emissivity = c.emissivity.data[i];
        r.absorbed_longwave_top[i] = incident.top[i] * emissivity;
        r.absorbed_longwave_bottom[i] = c.sidedness.data[i] > 1.0f ? incident.bot[i] * emissivity : 0.0f;
        r.absorbed_longwave[i] = r.absorbed_longwave_top[i] + r.absorbed_longwave_bottom[i];
    }
}

template <typename ElementResult>
void check_closure_lengths(const ElementResult& solved, std::size_t n) {
    if (solved.temperature.size() != n || solved.converged.size() != n) {
        throw std::runtime_error("native closure result length does not match elements");
    }
}

// Largest damped distance of the solved temperatures from the current ones,
// and whether every active element's solve converged.
struct ClosureCheck {
    float change = 0.0f;
    bool converged = true;
};

// Float32 resolution of the largest active temperature (see step_settled).
inline float temperature_resolution(const CouplingControls& c, const std::vector<float>& temperature) {
    float largest = 0.0f;
    for (std::size_t i = 0; i < temperature.size(); ++i) {
        if (c.active.data[i] != 0) {
            largest = std::max(largest, std::fabs(temperature[i]));
        }
    }
    return largest * iterate_resolution;
}

template <typename ElementResult>
ClosureCheck closure_check(const CouplingControls& c, const std::vector<float>& temperature,
                           const ElementResult& solved) {
    ClosureCheck check;
    for (std::size_t i = 0; i < temperature.size(); ++i) {
        if (c.active.data[i] == 0) {
            continue;
        }
        check.change = std::max(check.change, std::fabs(solved.temperature[i] - temperature[i]) * c.damping);
        check.converged = check.converged && solved.converged[i] != 0;
    }
    return check;
}

// solve_elements(temperature, absorbed_longwave, solve) runs the element
// solver: solve true solves for new temperatures, false evaluates the fluxes.
// Scene: publish_temperatures(temperatures) hands them to the scene the
// renders read; incident_longwave(controls) renders the incident longwave of
// both faces at the published temperatures.
template <typename ElementResult, typename Scene, typename SolveElements>
Coupling<ElementResult> run_coupling_loop(const CouplingControls& c, Scene& scene, SolveElements&& solve_elements) {
    const std::size_t n = static_cast<std::size_t>(c.n_elements);
    Coupling<ElementResult> r;
    r.temperature.assign(c.initial_temperature.data, c.initial_temperature.data + n);
    r.absorbed_longwave_top.assign(n, 0.0f);
    r.absorbed_longwave_bottom.assign(n, 0.0f);
    r.absorbed_longwave.assign(n, 0.0f);
    scene.publish_temperatures(r.temperature);

    CouplingHistory history;
    // The solve of the latest closure check; it was made at the current
    // temperatures and longwave as long as closure_is_current holds.
    ElementResult closure;
    bool closure_is_current = false;
    for (std::int32_t k = 1; k <= c.max_iterations; ++k) {
        evaluate_longwave(c, scene, r);
        const ElementResult solved = solve_elements(r.temperature, r.absorbed_longwave, true);
        check_closure_lengths(solved, n);
        CouplingIterationRecord record;
        for (std::size_t i = 0; i < n; ++i) {
            if (c.active.data[i] == 0) {
                continue;
            }
            const float next = c.damping * solved.temperature[i] + (1.0f - c.damping) * r.temperature[i];
            record.max_temperature_change = std::max(record.max_temperature_change, std::fabs(next - r.temperature[i]));
            r.temperature[i] = next;
        }
        scene.publish_temperatures(r.temperature);
        closure_is_current = false;

        const float resolution = temperature_resolution(c, r.temperature);
        if (coupling_change_settled(record.max_temperature_change, c.tolerance, resolution)) {
            evaluate_longwave(c, scene, r);
            closure = solve_elements(r.temperature, r.absorbed_longwave, true);
            check_closure_lengths(closure, n);
            const ClosureCheck check = closure_check(c, r.temperature, closure);
            r.element_converged.assign(closure.converged.begin(), closure.converged.end());
            record.max_temperature_change = check.change;
            record.closure = check.converged;
            closure_is_current = true;
        }
        r.iterations = k;
        append_iteration(history, record, k);
        if (record.closure && coupling_change_settled(record.max_temperature_change, c.tolerance, resolution) &&
            !std::isnan(record.max_energy_residual) && !std::isnan(record.max_physiology_change)) {
            history.converged = true;
            break;
        }
    }

    // The closing solve. A closure check of the last pass was made at exactly
    // these temperatures and longwave, so it is the closing solve: a fresh
    // render would draw other samples on several workers and could undo the
    // settled change the loop stopped on.
    if (!closure_is_current) {
        evaluate_longwave(c, scene, r);
        closure = solve_elements(r.temperature, r.absorbed_longwave, true);
        check_closure_lengths(closure, n);
    }
    const ClosureCheck final_check = closure_check(c, r.temperature, closure);
    r.element_converged.assign(closure.converged.begin(), closure.converged.end());
    r.element = solve_elements(r.temperature, r.absorbed_longwave, false);
    if (r.element.temperature.size() != n) {
        throw std::runtime_error("native closure diagnostic length does not match elements");
    }
    r.history = history.max_temperature_change;
    if (!r.history.empty()) {
        r.history.back() = final_check.change;
    }
    r.final_max_temperature_change = final_check.change;
    r.converged = coupling_change_settled(final_check.change, c.tolerance, temperature_resolution(c, r.temperature)) &&
                  final_check.converged;
    return r;
}

// Absorbed shortwave of the energy-balance elements, top and bottom faces.
struct AbsorbedShortwave {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> total;
};

// Scene: incident_shortwave(view) renders the incident shortwave of both faces.
template <typename Scene>
AbsorbedShortwave absorbed_shortwave(const backend::EnergyBalanceProcessRequestView& view, Scene& scene) {
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    AbsorbedShortwave sw;
    if (view.precomputed_shortwave) {
        sw.top.assign(view.absorbed_shortwave_top.data, view.absorbed_shortwave_top.data + n);
        sw.bottom.assign(view.absorbed_shortwave_bottom.data, view.absorbed_shortwave_bottom.data + n);
    } else {
        EnergyBalanceResult incident = scene.incident_shortwave(view);
        if (incident.top.size() != n || incident.bot.size() != n) {
            throw std::runtime_error("native shortwave result length does not match elements");
        }
        sw.top = std::move(incident.top);
        sw.bottom = std::move(incident.bot);
        for (std::size_t i = 0; i < n; ++i) {
            const float absorptance = 1.0f - view.sw_albedo.data[i];
            sw.top[i] *= absorptance;
            sw.bottom[i] *= absorptance;
        }
    }
    sw.total.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (view.sidedness.data[i] <= 1.0f) {
            sw.bottom[i] = 0.0f;
        }
        sw.total[i] = sw.top[i] + sw.bottom[i];
    }
    return sw;
}

// The whole energy-balance process on a validated view: absorbed shortwave
// (given or rendered), the coupling loop and the packaging. solve_elements(
// temperatures, absorbed shortwave, absorbed longwave, solve) is the backend's
// element solver.
template <typename Scene, typename SolveElements>
backend::EnergyBalanceProcessResult run_energy_balance_coupling(const backend::EnergyBalanceProcessRequestView& view,
                                                                Scene& scene, SolveElements&& solve_elements,
                                                                NativeExecutionIdentity identity) {
    if (view.n_elements < 1) {
        throw std::invalid_argument("energy balance n_elements must be positive");
    }
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    AbsorbedShortwave sw = absorbed_shortwave(view, scene);

    const CouplingControls controls{view.initial_temperature, view.active,          view.emissivity,
                                    view.sidedness,           view.n_elements,      view.convergence_tolerance,
                                    view.damping,             view.max_iterations,  view.n_samples,
                                    view.sky_lw_radiance};
    const auto solve_with_shortwave = [&solve_elements, &sw](const std::vector<float>& temperature,
                                                             const std::vector<float>& absorbed_longwave, bool solve) {
        return solve_elements(temperature, sw.total, absorbed_longwave, solve);
    };
    Coupling<EnergyBalanceElementResult> coupled =
        run_coupling_loop<EnergyBalanceElementResult>(controls, scene, solve_with_shortwave);

    backend::EnergyBalanceProcessResult result;
    result.temperature = std::move(coupled.temperature);
    result.absorbed_shortwave_top = std::move(sw.top);
    result.absorbed_shortwave_bottom = std::move(sw.bottom);
    result.absorbed_shortwave = std::move(sw.total);
    result.absorbed_longwave_top = std::move(coupled.absorbed_longwave_top);
    result.absorbed_longwave_bottom = std::move(coupled.absorbed_longwave_bottom);
    result.absorbed_longwave = std::move(coupled.absorbed_longwave);
    result.emitted_longwave.assign(coupled.element.emitted_longwave.begin(), coupled.element.emitted_longwave.end());
    result.net_radiation.assign(coupled.element.net_radiation.begin(), coupled.element.net_radiation.end());
    result.sensible_heat.assign(coupled.element.sensible_heat.begin(), coupled.element.sensible_heat.end());
    result.latent_heat.assign(coupled.element.latent_heat.begin(), coupled.element.latent_heat.end());
    result.ground_heat.assign(view.ground_heat.data, view.ground_heat.data + n);
    result.history = std::move(coupled.history);
    result.active_mask.assign(view.active.data, view.active.data + n);
    result.element_converged = std::move(coupled.element_converged);
    result.iterations = coupled.iterations;
    result.final_max_temperature_change = coupled.final_max_temperature_change;
    result.converged = coupled.converged;
    for (std::size_t i = 0; i < n; ++i) {
        if (view.active.data[i] == 0) {
            result.ground_heat[i] = result.latent_heat[i] = result.sensible_heat[i] = result.net_radiation[i] = 0.0f;
            result.element_converged[i] = 0;
        } else if (result.element_converged[i] == 0) {
            result.converged = false;
        }
    }
    result.identity = std::move(identity);
    return result;
}

}  // namespace vora::physiology

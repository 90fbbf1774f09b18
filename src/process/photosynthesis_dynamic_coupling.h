#pragma once

// The dynamic photosynthesis process shared by the backends: leaf physiology
// and leaf temperature of every scene primitive, coupled with longwave renders
// of the scene, and optionally split into sunlit and shaded parts. Each
// backend hands in its scene operations and its physiology solve.

#include <stdexcept>
#include <utility>
#include <vector>

#include "process/leaf_physiology_model.h"
#include "process/photosynthesis_dynamic_request.h"
#include "process/physiology_request.h"
#include "process/radiative_temperature_coupling_loop.h"

namespace vora::physiology {

using backend::DynamicPhotosynthesisProcessRequestView;
using backend::PhysiologyRequestView;
using backend::PhysiologyResult;

// The physiology inputs that the dynamic request gives as scalars, one value
// per element, and the quantum yields with 0 wherever an element is inactive
// or not fluorescent.
struct LeafRequestVectors {
    std::vector<float> co2, relative_humidity, vpd, pressure, wind, air_temperature, vapor_pressure, quantum_yield;
};

inline LeafRequestVectors leaf_request_vectors(const DynamicPhotosynthesisProcessRequestView& v) {
    const std::size_t n = static_cast<std::size_t>(v.n_elements);
    LeafRequestVectors leaf;
    leaf.co2.assign(n, v.co2);
    leaf.relative_humidity.assign(n, v.relative_humidity);
    leaf.vpd.assign(n, 0.0f);
    leaf.pressure.assign(n, v.pressure);
    leaf.wind.assign(n, v.wind);
    leaf.air_temperature.assign(n, v.air_temperature);
    leaf.vapor_pressure.assign(n, v.vapor_pressure);
    leaf.quantum_yield.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool emits = v.active.data[i] != 0 && v.fluorescent.data[i] != 0;
        leaf.quantum_yield[i] = emits ? v.quantum_yield.data[i] : 0.0f;
    }
    return leaf;
}

// One-band physiology request over the dynamic request's elements; the
// coupling sets the temperatures, the absorbed longwave and the flags.
inline PhysiologyRequestView leaf_request(const DynamicPhotosynthesisProcessRequestView& v, const LeafRequestVectors& leaf) {
    PhysiologyRequestView r;
    r.n_elements = v.n_elements;
    r.n_bands = 1;
    r.apar = v.apar;
    r.co2 = span_of_vector(leaf.co2);
    r.relative_humidity = span_of_vector(leaf.relative_humidity);
    r.vpd = span_of_vector(leaf.vpd);
    r.pressure = span_of_vector(leaf.pressure);
    r.wind = span_of_vector(leaf.wind);
    r.vcmax25 = v.vcmax25;
    r.jmax25 = v.jmax25;
    r.rd25 = v.rd25;
    r.ball_berry_slope = v.ball_berry_slope;
    r.ball_berry_intercept = v.ball_berry_intercept;
    r.quantum_yield = span_of_vector(leaf.quantum_yield);
    r.absorbed_shortwave = v.absorbed_shortwave;
    r.air_temperature = span_of_vector(leaf.air_temperature);
    r.vapor_pressure = span_of_vector(leaf.vapor_pressure);
    r.emissivity = v.emissivity;
    r.sidedness = v.sidedness;
    r.leaf_width = v.leaf_width;
    r.stomata_sides = v.stomata_sides;
    r.max_iterations = v.physiology_max_iterations;
    r.tolerance = v.physiology_tolerance;
    return r;
}

// Physiology of one leaf part at the coupled temperatures and longwave.
template <typename SolvePhysiology>
PhysiologyResult evaluate_part(SolvePhysiology& solve_physiology, PhysiologyRequestView request,
                               const std::vector<float>& temperature, const std::vector<float>& absorbed_longwave,
                               RequestSpan<float> apar, RequestSpan<float> shortwave) {
    request.temperature = span_of_vector(temperature);
    request.absorbed_longwave = span_of_vector(absorbed_longwave);
    request.apar = apar;
    request.absorbed_shortwave = shortwave;
    request.dynamic_energy_balance = true;
    request.solve_leaf_temperature = false;
    request.download = true;
    return solve_physiology(request);
}

inline float part_mean(float f, float sunlit, float shaded) { return f * sunlit + (1.0f - f) * shaded; }

// Replaces the seven physiology and heat-flux outputs of every element, inactive
// ones included, by the sunlit-fraction weighted means of two part solves, and
// sets the per-part assimilation.
inline void combine_parts(const DynamicPhotosynthesisProcessRequestView& v, const PhysiologyResult& sunlit,
                   const PhysiologyResult& shaded, backend::DynamicPhotosynthesisProcessResult& r) {
    const std::size_t n = static_cast<std::size_t>(v.n_elements);
    r.sunlit_fraction.assign(v.sunlit_fraction.data, v.sunlit_fraction.data + n);
    r.apar_sunlit.assign(v.apar_sunlit.data, v.apar_sunlit.data + n);
    r.apar_shaded.assign(v.apar_shaded.data, v.apar_shaded.data + n);
    r.temperature_sunlit.assign(sunlit.temperature.begin(), sunlit.temperature.end());
    r.temperature_shaded.assign(shaded.temperature.begin(), shaded.temperature.end());
    r.an_sunlit.assign(sunlit.an.begin(), sunlit.an.end());
    r.an_shaded.assign(shaded.an.begin(), shaded.an.end());
    for (std::size_t i = 0; i < n; ++i) {
        const float f = v.sunlit_fraction.data[i];
        r.an[i] = part_mean(f, sunlit.an[i], shaded.an[i]);
        r.gs[i] = part_mean(f, sunlit.gs[i], shaded.gs[i]);
        r.ci[i] = part_mean(f, sunlit.ci[i], shaded.ci[i]);
        r.phi_f[i] = part_mean(f, sunlit.phi_f[i], shaded.phi_f[i]);
        r.net_radiation[i] = part_mean(f, sunlit.net_radiation[i], shaded.net_radiation[i]);
        r.sensible_heat[i] = part_mean(f, sunlit.sensible_heat[i], shaded.sensible_heat[i]);
        r.latent_heat[i] = part_mean(f, sunlit.latent_heat[i], shaded.latent_heat[i]);
        if (v.active.data[i] != 0 && (sunlit.converged[i] == 0 || shaded.converged[i] == 0)) {
            r.element_converged[i] = 0;
        }
    }
}

// The whole dynamic process on a validated view with at least one element.
// Scene: the coupling loop's scene operations; solve_physiology(request) is the
// backend's physiology solve.
template <typename Scene, typename SolvePhysiology>
backend::DynamicPhotosynthesisProcessResult run_photosynthesis_dynamic_coupling(
    const DynamicPhotosynthesisProcessRequestView& view, Scene& scene, SolvePhysiology&& solve_physiology,
    NativeExecutionIdentity identity) {
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    const LeafRequestVectors leaf = leaf_request_vectors(view);
    const PhysiologyRequestView leaves = leaf_request(view, leaf);
    const CouplingControls controls{view.initial_temperature, view.active,          view.emissivity,
                                    view.sidedness,           view.n_elements,      view.convergence_tolerance,
                                    view.damping,             view.max_iterations,  view.n_samples,
                                    view.sky_lw_radiance};
    const auto solve_leaves = [&solve_physiology, &leaves](const std::vector<float>& temperature,
                                                           const std::vector<float>& absorbed_longwave, bool solve) {
        PhysiologyRequestView request = leaves;
        request.temperature = span_of_vector(temperature);
        request.absorbed_longwave = span_of_vector(absorbed_longwave);
        request.dynamic_energy_balance = true;
        request.solve_leaf_temperature = solve;
        request.download = !solve;
        return solve_physiology(request);
    };
    RadiativeTemperatureCouplingResult<PhysiologyResult> coupled =
        run_coupling_loop<PhysiologyResult>(controls, scene, solve_leaves);

    backend::DynamicPhotosynthesisProcessResult r;
    r.an.assign(coupled.element.an.begin(), coupled.element.an.end());
    r.gs.assign(coupled.element.gs.begin(), coupled.element.gs.end());
    r.ci.assign(coupled.element.ci.begin(), coupled.element.ci.end());
    r.phi_f.assign(coupled.element.phi_f.begin(), coupled.element.phi_f.end());
    r.net_radiation.assign(coupled.element.net_radiation.begin(), coupled.element.net_radiation.end());
    r.sensible_heat.assign(coupled.element.sensible_heat.begin(), coupled.element.sensible_heat.end());
    r.latent_heat.assign(coupled.element.latent_heat.begin(), coupled.element.latent_heat.end());
    r.apar.assign(view.apar.data, view.apar.data + n);
    r.active_mask.assign(view.active.data, view.active.data + n);
    r.element_converged = std::move(coupled.element_converged);
    r.emitted_longwave.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = coupled.temperature[i];
        r.emitted_longwave[i] = view.sidedness.data[i] * view.emissivity.data[i] * stefan_boltzmann * t * t * t * t;
    }
    // Inactive elements are not leaves being solved: no physiology and no heat
    // fluxes from the coupling; the part means below still cover them.
    for (std::size_t i = 0; i < n; ++i) {
        if (view.active.data[i] == 0) {
            r.an[i] = r.gs[i] = r.ci[i] = r.phi_f[i] = 0.0f;
            r.net_radiation[i] = r.sensible_heat[i] = r.latent_heat[i] = 0.0f;
            r.element_converged[i] = 0;
        }
    }
    if (view.conditional) {
        const PhysiologyResult sunlit = evaluate_part(solve_physiology, leaves, coupled.temperature, coupled.absorbed_longwave,
                                                      view.apar_sunlit, view.shortwave_sunlit);
        const PhysiologyResult shaded = evaluate_part(solve_physiology, leaves, coupled.temperature, coupled.absorbed_longwave,
                                                      view.apar_shaded, view.shortwave_shaded);
        combine_parts(view, sunlit, shaded, r);
    }
    r.converged = coupled.converged;
    for (std::size_t i = 0; i < n; ++i) {
        if (view.active.data[i] != 0 && r.element_converged[i] == 0) {
            r.converged = false;
        }
    }
    r.temperature = std::move(coupled.temperature);
    r.absorbed_longwave_top = std::move(coupled.absorbed_longwave_top);
    r.absorbed_longwave_bottom = std::move(coupled.absorbed_longwave_bottom);
    r.absorbed_longwave = std::move(coupled.absorbed_longwave);
    r.iterations = coupled.iterations;
    r.final_max_temperature_change = coupled.final_max_temperature_change;
    r.identity = std::move(identity);
    return r;
}

}  // namespace vora::physiology

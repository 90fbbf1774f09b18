#include "process/physiology_elements.h"

#include <omp.h>

#include "process/leaf_physiology_model.h"
#include "process/static_work_split.h"

namespace vora::physiology {
namespace {

LeafEnvironment leaf_environment(const backend::PhysiologyRequestView& v, std::int64_t i) {
    return LeafEnvironment{v.absorbed_shortwave.data[i], v.absorbed_longwave.data[i], v.air_temperature.data[i],
                           v.vapor_pressure.data[i],     v.emissivity.data[i],        v.sidedness.data[i],
                           v.leaf_width.data[i],         v.stomata_sides.data[i],     v.pressure.data[i],
                           v.wind.data[i]};
}

void solve_element(const backend::PhysiologyRequestView& v, backend::PhysiologyResult& r, std::int64_t i) {
    const std::int64_t bands = v.n_bands;
    float apar = 0.0f;
    for (std::int64_t b = 0; b < bands; ++b) {
        apar += v.apar.data[i * bands + b];
    }
    const LeafParameters leaf{v.vcmax25.data[i], v.jmax25.data[i], v.rd25.data[i], v.ball_berry_slope.data[i],
                              v.ball_berry_intercept.data[i]};
    const float ca = v.co2.data[i];
    const float humidity = v.relative_humidity.data[i];
    float t = v.temperature.data[i];

    LeafPhotosynthesis leaf_state{};
    bool converged = false;
    if (v.dynamic_energy_balance && v.solve_leaf_temperature) {
        const LeafEnvironment env = leaf_environment(v, i);
        const LeafTemperature solved =
            solve_leaf_energy_balance(t, apar, ca, humidity, leaf, env, v.max_iterations, v.tolerance);
        t = solved.temperature;
        leaf_state = solve_leaf_photosynthesis(t, apar, ca, humidity, leaf, v.max_iterations, v.tolerance);
        converged = solved.converged && leaf_state.converged;
    } else {
        leaf_state = solve_leaf_photosynthesis(t, apar, ca, humidity, leaf, v.max_iterations, v.tolerance);
        converged = leaf_state.converged;
    }

    r.an[i] = leaf_state.an;
    r.gs[i] = leaf_state.gs;
    r.ci[i] = leaf_state.ci;
    r.phi_f[i] = fluorescence_yield(v.quantum_yield.data[i], apar, leaf_state.an, leaf.jmax25);
    r.converged[i] = converged ? 1 : 0;
    if (v.dynamic_energy_balance) {
        const LeafEnvironment env = leaf_environment(v, i);
        const LeafFluxes fluxes = leaf_energy_fluxes(t, leaf_state.gs, env);
        r.temperature[i] = t;
        r.net_radiation[i] = fluxes.net_radiation;
        r.sensible_heat[i] = fluxes.sensible_heat;
        r.latent_heat[i] = fluxes.latent_heat;
    }
}

}  // namespace

void solve_physiology_elements(const backend::PhysiologyRequestView& view, backend::PhysiologyResult& result,
                               std::int64_t n) {
#pragma omp parallel
    {
        const WorkRange range = static_work_range(omp_get_thread_num(), omp_get_num_threads(), n);
        for (std::int64_t i = range.begin; i < range.end; ++i) {
            solve_element(view, result, i);
        }
    }
}

}  // namespace vora::physiology

#include "process/physiology_elements.h"

#include <omp.h>

#include "process/physiology_element.h"
#include "process/static_work_split.h"

namespace vora::physiology {

void solve_physiology_elements(const backend::PhysiologyRequestView& v, backend::PhysiologyResult& r,
                               std::int64_t n) {
    const DevicePhysiologyRequest q{v.n_elements,
                                    v.n_bands,
                                    v.apar.data,
                                    v.temperature.data,
                                    v.co2.data,
                                    v.relative_humidity.data,
                                    v.vcmax25.data,
                                    v.jmax25.data,
                                    v.rd25.data,
                                    v.ball_berry_slope.data,
                                    v.ball_berry_intercept.data,
                                    v.quantum_yield.data,
                                    v.dynamic_energy_balance ? 1u : 0u,
                                    v.solve_leaf_temperature ? 1u : 0u,
                                    v.absorbed_shortwave.data,
                                    v.absorbed_longwave.data,
                                    v.air_temperature.data,
                                    v.vapor_pressure.data,
                                    v.pressure.data,
                                    v.wind.data,
                                    v.emissivity.data,
                                    v.sidedness.data,
                                    v.leaf_width.data,
                                    v.stomata_sides.data,
                                    v.max_iterations,
                                    v.tolerance};
#pragma omp parallel
    {
        const WorkRange range = static_work_range(omp_get_thread_num(), omp_get_num_threads(), n);
        for (std::int64_t i = range.begin; i < range.end; ++i) {
            const PhysiologyElementOutputs out = solve_physiology_element(q, i);
            r.an[i] = out.an;
            r.gs[i] = out.gs;
            r.ci[i] = out.ci;
            r.phi_f[i] = out.phi_f;
            r.converged[i] = out.converged ? 1 : 0;
            if (v.dynamic_energy_balance) {
                r.temperature[i] = out.temperature;
                r.net_radiation[i] = out.net_radiation;
                r.sensible_heat[i] = out.sensible_heat;
                r.latent_heat[i] = out.latent_heat;
            }
        }
    }
}

}  // namespace vora::physiology

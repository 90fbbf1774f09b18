#include "process/photosynthesis_static_elements.h"

#include <omp.h>

#include "process/leaf_physiology_model.h"
#include "process/static_work_split.h"

namespace vora::physiology {
namespace {

void solve_element(const backend::PhotosynthesisProcessRequestView& v, backend::PhotosynthesisProcessResult& r,
                   std::int64_t i) {
    const float f = v.sunlit_fraction.data[i];
    const float t_sunlit = v.element_temperature.data[i];
    const float t_shaded = v.element_temperature_shaded.data[i];
    r.temperature_sunlit[i] = t_sunlit;
    r.temperature_shaded[i] = t_shaded;
    r.sunlit_fraction[i] = f;

    const std::int32_t k = v.material_ids.data[i];
    if (k < 0 || v.material_active.data[k] == 0) {
        r.temperature[i] = (1.0f - f) * t_shaded + f * t_sunlit;
        r.an[i] = r.gs[i] = r.phi_f[i] = r.apar[i] = 0.0f;
        r.apar_sunlit[i] = r.apar_shaded[i] = r.an_sunlit[i] = r.an_shaded[i] = 0.0f;
        r.active_mask[i] = 0;
        r.converged[i] = 0;
        return;
    }

    const std::int64_t bands = v.n_bands;
    float apar = 0.0f;
    float apar_direct = 0.0f;
    for (std::int64_t b = 0; b < bands; ++b) {
        const float photons = par_photon_factor(v.wavelengths.data[b]);
        if (photons == 0.0f) {
            continue;
        }
        const std::int64_t at = i * bands + b;
        apar += (v.absorbed_top.data[at] + v.absorbed_bottom.data[at]) * photons;
        apar_direct += v.absorbed_direct.data[at] * photons;
    }
    const float apar_shaded = max_num(apar - f * apar_direct, 0.0f);
    const float apar_sunlit = apar_direct + apar_shaded;

    const bool fluorescent = v.material_fluorescent.data[k] != 0;
    const float quantum_yield = fluorescent ? v.quantum_yield.data[k] : 0.0f;
    const LeafParameters leaf{v.vcmax25.data[k], v.jmax25.data[k], v.rd25.data[k], v.ball_berry_slope.data[k],
                              v.ball_berry_intercept.data[k]};
    const LeafPhotosynthesis sunlit = solve_leaf_photosynthesis(t_sunlit, apar_sunlit, v.co2, v.relative_humidity,
                                                                leaf, v.max_iterations, v.tolerance);
    const LeafPhotosynthesis shaded = solve_leaf_photosynthesis(t_shaded, apar_shaded, v.co2, v.relative_humidity,
                                                                leaf, v.max_iterations, v.tolerance);
    const float phi_sunlit = fluorescence_yield(quantum_yield, apar_sunlit, sunlit.an, leaf.jmax25);
    const float phi_shaded = fluorescence_yield(quantum_yield, apar_shaded, shaded.an, leaf.jmax25);

    r.temperature[i] = f * t_sunlit + (1.0f - f) * t_shaded;
    r.an[i] = f * sunlit.an + (1.0f - f) * shaded.an;
    r.gs[i] = f * sunlit.gs + (1.0f - f) * shaded.gs;
    r.phi_f[i] = fluorescent ? f * phi_sunlit + (1.0f - f) * phi_shaded : 0.0f;
    r.apar[i] = apar;
    r.apar_sunlit[i] = apar_sunlit;
    r.apar_shaded[i] = apar_shaded;
    r.an_sunlit[i] = sunlit.an;
    r.an_shaded[i] = shaded.an;
    r.active_mask[i] = 1;
    r.converged[i] = sunlit.converged && shaded.converged ? 1 : 0;
}

}  // namespace

void solve_photosynthesis_static_elements(const backend::PhotosynthesisProcessRequestView& view,
                                          backend::PhotosynthesisProcessResult& result, std::int64_t n) {
#pragma omp parallel
    {
        const WorkRange range = static_work_range(omp_get_thread_num(), omp_get_num_threads(), n);
        for (std::int64_t i = range.begin; i < range.end; ++i) {
            solve_element(view, result, i);
        }
    }
}

}  // namespace vora::physiology

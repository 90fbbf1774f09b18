#include "process/photosynthesis_static_elements.h"

#include <omp.h>

#include "process/photosynthesis_static_element.h"
#include "process/static_work_split.h"

namespace vora::physiology {

void unpack_photosynthesis_outputs(const PhotosynthesisElementOutputs& o, backend::PhotosynthesisProcessResult& r,
                                   std::size_t i) {
    r.temperature[i] = o.temperature;
    r.an[i] = o.an;
    r.gs[i] = o.gs;
    r.phi_f[i] = o.phi_f;
    r.apar[i] = o.apar;
    r.active_mask[i] = o.active_mask;
    r.converged[i] = o.converged;
    r.temperature_sunlit[i] = o.temperature_sunlit;
    r.temperature_shaded[i] = o.temperature_shaded;
    r.sunlit_fraction[i] = o.sunlit_fraction;
    r.apar_sunlit[i] = o.apar_sunlit;
    r.apar_shaded[i] = o.apar_shaded;
    r.an_sunlit[i] = o.an_sunlit;
    r.an_shaded[i] = o.an_shaded;
}

void size_photosynthesis_result(backend::PhotosynthesisProcessResult& result, std::size_t n) {
    for (std::vector<float>* values :
         {&result.temperature, &result.an, &result.gs, &result.phi_f, &result.apar, &result.temperature_sunlit,
          &result.temperature_shaded, &result.sunlit_fraction, &result.apar_sunlit, &result.apar_shaded,
          &result.an_sunlit, &result.an_shaded}) {
        values->resize(n);
    }
    result.active_mask.resize(n);
    result.converged.resize(n);
}

void solve_photosynthesis_static_elements(const backend::PhotosynthesisProcessRequestView& v,
                                          backend::PhotosynthesisProcessResult& result, std::int64_t n) {
    const DevicePhotosynthesisProcessRequest q{v.n_elements,
                                               v.n_bands,
                                               v.absorbed_top.data,
                                               v.absorbed_bottom.data,
                                               v.absorbed_direct.data,
                                               v.wavelengths.data,
                                               v.sunlit_fraction.data,
                                               v.material_ids.data,
                                               v.material_active.data,
                                               v.material_fluorescent.data,
                                               v.element_temperature.data,
                                               v.element_temperature_shaded.data,
                                               v.vcmax25.data,
                                               v.jmax25.data,
                                               v.rd25.data,
                                               v.ball_berry_slope.data,
                                               v.ball_berry_intercept.data,
                                               v.quantum_yield.data,
                                               v.co2,
                                               v.relative_humidity,
                                               v.max_iterations,
                                               v.tolerance};
#pragma omp parallel
    {
        const WorkRange range = static_work_range(omp_get_thread_num(), omp_get_num_threads(), n);
        for (std::int64_t i = range.begin; i < range.end; ++i) {
            unpack_photosynthesis_outputs(solve_photosynthesis_static_element(q, i), result,
                                          static_cast<std::size_t>(i));
        }
    }
}

}  // namespace vora::physiology

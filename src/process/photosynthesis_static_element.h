#pragma once

// One element of the static photosynthesis process over raw arrays, shared by
// the CPU solver (host arrays) and the CUDA kernel (device arrays).

#include <cstdint>

#include "process/leaf_physiology_model.h"

namespace vora::physiology {

// n = n_elements, b = n_bands; absorbed spectra are [n, b], band fastest;
// the six leaf parameters and the two flags are per material.
struct DevicePhotosynthesisProcessRequest {
    std::int32_t n_elements;
    std::int32_t n_bands;
    const float* absorbed_top;
    const float* absorbed_bottom;
    const float* absorbed_direct;
    const float* wavelengths;
    const float* sunlit_fraction;
    const std::int32_t* material_ids;
    const std::uint8_t* material_active;
    const std::uint8_t* material_fluorescent;
    const float* temperature_sunlit;
    const float* temperature_shaded;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    float co2;
    float relative_humidity;
    std::int32_t max_iterations;
    float tolerance;
};

struct PhotosynthesisElementOutputs {
    float temperature;
    float an;
    float gs;
    float phi_f;
    float apar;
    float temperature_sunlit;
    float temperature_shaded;
    float sunlit_fraction;
    float apar_sunlit;
    float apar_shaded;
    float an_sunlit;
    float an_shaded;
    std::uint8_t active_mask;
    std::uint8_t converged;
};

VORA_HD inline PhotosynthesisElementOutputs solve_photosynthesis_static_element(
    const DevicePhotosynthesisProcessRequest& q, std::int64_t i) {
    PhotosynthesisElementOutputs out{};
    const float f = q.sunlit_fraction[i];
    const float t_sunlit = q.temperature_sunlit[i];
    const float t_shaded = q.temperature_shaded[i];
    out.temperature_sunlit = t_sunlit;
    out.temperature_shaded = t_shaded;
    out.sunlit_fraction = f;
    out.temperature = f * t_sunlit + (1.0f - f) * t_shaded;

    const std::int32_t k = q.material_ids[i];
    if (k < 0 || q.material_active[k] == 0) {
        return out;  // inactive: zero assimilation, not converged
    }

    const std::int64_t bands = q.n_bands;
    float apar = 0.0f;
    float apar_direct = 0.0f;
    for (std::int64_t b = 0; b < bands; ++b) {
        const float photons = par_photon_factor(q.wavelengths[b]);
        if (photons == 0.0f) {
            continue;
        }
        const std::int64_t at = i * bands + b;
        apar += (q.absorbed_top[at] + q.absorbed_bottom[at]) * photons;
        apar_direct += q.absorbed_direct[at] * photons;
    }
    const float apar_shaded = max_num(apar - f * apar_direct, 0.0f);
    const float apar_sunlit = apar_direct + apar_shaded;

    const bool fluorescent = q.material_fluorescent[k] != 0;
    const float quantum_yield = fluorescent ? q.quantum_yield[k] : 0.0f;
    const LeafParameters leaf{q.vcmax25[k], q.jmax25[k], q.rd25[k], q.ball_berry_slope[k],
                              q.ball_berry_intercept[k]};
    const LeafPhotosynthesis sunlit = solve_leaf_photosynthesis(t_sunlit, apar_sunlit, q.co2, q.relative_humidity,
                                                                leaf, q.max_iterations, q.tolerance);
    const LeafPhotosynthesis shaded = solve_leaf_photosynthesis(t_shaded, apar_shaded, q.co2, q.relative_humidity,
                                                                leaf, q.max_iterations, q.tolerance);
    const float phi_sunlit = fluorescence_yield(quantum_yield, apar_sunlit, sunlit.an, leaf.jmax25);
    const float phi_shaded = fluorescence_yield(quantum_yield, apar_shaded, shaded.an, leaf.jmax25);

    out.an = f * sunlit.an + (1.0f - f) * shaded.an;
    out.gs = f * sunlit.gs + (1.0f - f) * shaded.gs;
    out.phi_f = fluorescent ? f * phi_sunlit + (1.0f - f) * phi_shaded : 0.0f;
    out.apar = apar;
    out.apar_sunlit = apar_sunlit;
    out.apar_shaded = apar_shaded;
    out.an_sunlit = sunlit.an;
    out.an_shaded = shaded.an;
    out.active_mask = 1;
    out.converged = sunlit.converged && shaded.converged ? 1 : 0;
    return out;
}

}  // namespace vora::physiology

#pragma once

// The radiation state of one turbid sample from its leaf transport results:
// absorbed spectra of the sunlit and shaded leaf and their band sums. Shared
// by the CPU assembly and the CUDA kernel.

#include <cstdint>

#include "platform/portability.h"
#include "process/leaf_physiology_model.h"

namespace vora::backend {

struct TurbidRadiationSampleInputs {
    // Transport results, band-major: element b * sample_count + s.
    const float* total_top;
    const float* total_bottom;
    const float* direct_top;
    const float* direct_bottom;
    // The sample owner's optics, band_count values each.
    const float* reflectance;
    const float* back_reflectance;
    const float* transmittance;
    const float* wavelengths;
    std::uint64_t sample_count;
    std::uint64_t band_count;
};

struct TurbidRadiationSampleSums {
    double sun_top = 0.0;
    double sun_bottom = 0.0;
    double shade_top = 0.0;
    double shade_bottom = 0.0;
    double sun_par = 0.0;
    double shade_par = 0.0;
};

// Sample s with sunlit probability p (already clamped): writes the band rows
// of the two absorbed spectra and returns the branch sums.
VORA_HD inline TurbidRadiationSampleSums assemble_turbid_radiation_sample(const TurbidRadiationSampleInputs& in,
                                                                          std::uint64_t s, float p,
                                                                          float* absorbed_direct,
                                                                          float* absorbed_diffuse) {
    TurbidRadiationSampleSums sums;
    for (std::uint64_t b = 0; b < in.band_count; ++b) {
        const float free_top = 1.0f - in.reflectance[b] - in.transmittance[b];
        const float free_bottom = 1.0f - in.back_reflectance[b] - in.transmittance[b];
        const float af = free_top < 0.0f ? 0.0f : free_top;
        const float ab = free_bottom < 0.0f ? 0.0f : free_bottom;
        const std::uint64_t at = b * in.sample_count + s;
        const double dt = static_cast<double>(af) * in.direct_top[at];
        const double db = static_cast<double>(ab) * in.direct_bottom[at];
        const double shaded_top = static_cast<double>(af) * in.total_top[at] - p * dt;
        const double shaded_bottom = static_cast<double>(ab) * in.total_bottom[at] - p * db;
        const double ft = shaded_top < 0.0 ? 0.0 : shaded_top;
        const double fb = shaded_bottom < 0.0 ? 0.0 : shaded_bottom;
        const double st = dt + ft;
        const double sb = db + fb;
        absorbed_direct[b] = static_cast<float>(st + sb);
        absorbed_diffuse[b] = static_cast<float>(ft + fb);
        const double q = physiology::par_photon_factor(in.wavelengths[b]);
        sums.sun_par += (st + sb) * q;
        sums.shade_par += (ft + fb) * q;
        sums.sun_top += st;
        sums.sun_bottom += sb;
        sums.shade_top += ft;
        sums.shade_bottom += fb;
    }
    return sums;
}

}  // namespace vora::backend

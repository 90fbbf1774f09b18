#pragma once

// SIF of one leaf sample in one emission band: the excitation its absorbed
// direct and diffuse spectra give the sunlit and shaded leaves, weighted by
// one row of the front and back SIF matrices. Shared by the host source
// fields and the CUDA field kernels.

#include <cstdint>

#include "platform/portability.h"

namespace vora::backend {

// first and second: the emission band's rows [excitation]; direct and diffuse:
// the sample's absorbed spectra [excitation].
VORA_HD inline void turbid_sif_band_source(const float* first, const float* second, std::uint64_t excitation,
                                           float p_sun, float phi_sunlit, float phi_shaded, const float* direct,
                                           const float* diffuse, double& front, double& back) {
    const double p = p_sun;
    double f = 0.0;
    double g = 0.0;
    for (std::uint64_t j = 0; j < excitation; ++j) {
        const double t = static_cast<double>(direct[j]) * p * phi_sunlit +
                         static_cast<double>(diffuse[j]) * (1.0 - p) * phi_shaded;
        f += static_cast<double>(first[j]) * t;
        g += static_cast<double>(second[j]) * t;
    }
    front = f;
    back = g;
}

}  // namespace vora::backend

#include "turbid/state/turbid_source_spectra.h"

#include "physics/planck.h"
#include "process/request_checks.h"

namespace vora::backend {

double turbid_thermal_sample_source(double wavelength_nm, double emissivity, float p_sun, float sunlit_temperature,
                                    float shaded_temperature) {
    const double p = p_sun;
    return (p * planck_radiance_per_nm(wavelength_nm, sunlit_temperature) +
            (1.0 - p) * planck_radiance_per_nm(wavelength_nm, shaded_temperature)) *
           emissivity;
}

void turbid_sif_sample_source(const TurbidSifMatrices& matrices, float p_sun, float phi_sunlit, float phi_shaded,
                              std::span<const float> direct, std::span<const float> diffuse, std::span<double> front,
                              std::span<double> back) {
    const double p = p_sun;
    const std::uint64_t e = matrices.excitation;
    for (std::size_t k = 0; k < front.size(); ++k) {
        double f = 0.0;
        double g = 0.0;
        for (std::uint64_t j = 0; j < e; ++j) {
            const double t = static_cast<double>(direct[j]) * p * phi_sunlit +
                             static_cast<double>(diffuse[j]) * (1.0 - p) * phi_shaded;
            f += static_cast<double>(matrices.first[k * e + j]) * t;
            g += static_cast<double>(matrices.second[k * e + j]) * t;
        }
        front[k] = f;
        back[k] = g;
    }
}

std::uint64_t turbid_spectral_field_entries(std::uint64_t cells, std::uint64_t bands) {
    const std::uint64_t entries = checked_product({cells, turbid_field_bins, bands}, "Turbid spectral field");
    check_native_index(entries, "Turbid spectral field");
    return entries;
}

}  // namespace vora::backend

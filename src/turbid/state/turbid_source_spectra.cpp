/*
 * Computes the per-sample emission that turbid_source_spectra averages into cells: Planck thermal
 * radiance and SIF mixed by sunlit fraction, plus the size guard for spectral storage.
 */
#include "turbid/state/turbid_source_spectra.h"

#include "physics/planck.h"
#include "process/request_checks.h"
#include "turbid/state/turbid_sif_sample.h"

namespace vora::backend {

double turbid_thermal_sample_source(double wavelength_nm, double emissivity, float p_sun, float sunlit_temperature,
                                    float shaded_temperature) {
    // The sample's two temperatures are weighted by p_sun before emissivity scales the sum. With
    // p_sun 0.25, a quarter of the radiance comes from the sunlit temperature and three quarters
    // from the shaded one.
    const double p = p_sun;
    return (p * planck_radiance_per_nm(wavelength_nm, sunlit_temperature) +
            (1.0 - p) * planck_radiance_per_nm(wavelength_nm, shaded_temperature)) *
           emissivity;
}

void turbid_sif_sample_source(const TurbidSifMatrices& matrices, float p_sun, float phi_sunlit, float phi_shaded,
                              std::span<const float> direct, std::span<const float> diffuse, std::span<double> front,
                              std::span<double> back) {
    const std::uint64_t e = matrices.excitation;
    // One call per emission band. Band k reads row k of each matrix, starting at k*e.
    for (std::size_t k = 0; k < front.size(); ++k) {
        turbid_sif_band_source(matrices.first.data() + k * e, matrices.second.data() + k * e, e, p_sun, phi_sunlit,
                               phi_shaded, direct.data(), diffuse.data(), front[k], back[k]);
    }
}

std::uint64_t turbid_spectral_field_entries(std::uint64_t cells, std::uint64_t bands) {
    // cells * bins * bands is checked for overflow, then against the native index range, before
    // any vector of that size is made.
    const std::uint64_t entries = checked_product({cells, turbid_field_bins, bands}, "Turbid spectral field");
    check_native_index(entries, "Turbid spectral field");
    return entries;
}

}  // namespace vora::backend

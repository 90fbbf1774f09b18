#pragma once

// Emitted spectra of thermal and SIF source fields: per cell and orientation
// bin the leaf-area-weighted mean of every sample's front and back source.

#include <cstdint>
#include <span>
#include <vector>

#include "turbid/state/turbid_field_topology.h"

namespace vora::backend {

// Thermal radiance of one sample, W m^-2 sr^-1 nm^-1, front and back alike.
double turbid_thermal_sample_source(double wavelength_nm, double emissivity, float p_sun, float sunlit_temperature,
                                    float shaded_temperature);

// SIF matrices A (front) and B (back), row-major [emission x excitation].
struct TurbidSifMatrices {
    std::span<const float> first;
    std::span<const float> second;
    std::uint64_t excitation = 0;
};

// Front and back SIF of one sample per emission band from its absorbed
// direct and diffuse spectra over the excitation bands.
void turbid_sif_sample_source(const TurbidSifMatrices& matrices, float p_sun, float phi_sunlit, float phi_shaded,
                              std::span<const float> direct, std::span<const float> diffuse, std::span<double> front,
                              std::span<double> back);

struct TurbidSourceSpectra {
    std::vector<float> front;  // [cell x bin x band]
    std::vector<float> back;
};

// The weighted bin means over every cell on each sample's path.
// source(sample, front, back) writes the sample's bands.
template <typename Sample, typename Source>
TurbidSourceSpectra turbid_source_spectra(const TurbidFieldTopology& field, std::span<const Sample> samples,
                                          std::span<const std::uint64_t> owner_offsets, std::uint64_t bands,
                                          Source&& source);

std::uint64_t turbid_spectral_field_entries(std::uint64_t cells, std::uint64_t bands);

template <typename Sample, typename Source>
TurbidSourceSpectra turbid_source_spectra(const TurbidFieldTopology& field, std::span<const Sample> samples,
                                          std::span<const std::uint64_t> owner_offsets, std::uint64_t bands,
                                          Source&& source) {
    const std::uint64_t entries = turbid_spectral_field_entries(field.cells.size(), bands);
    std::vector<double> front(entries, 0.0);
    std::vector<double> back(entries, 0.0);
    std::vector<double> weight(field.cells.size() * turbid_field_bins, 0.0);
    std::vector<double> sample_front(bands);
    std::vector<double> sample_back(bands);
    for (std::size_t owner = 0; owner + 1 < owner_offsets.size(); ++owner) {
        const float* bounds = field.owner_bounds.data() + 6 * owner;
        for (std::uint64_t s = owner_offsets[owner]; s < owner_offsets[owner + 1]; ++s) {
            const std::uint32_t bin = turbid_field_orientation_bin(samples[s].normal);
            const TurbidFieldGridPoint grid = quantise_turbid_field_point(bounds, samples[s].position);
            source(s, std::span<double>(sample_front), std::span<double>(sample_back));
            const double w = samples[s].weight;
            for (std::uint64_t c = field.owner_cell_offsets[owner]; c < field.owner_cell_offsets[owner + 1]; ++c) {
                const TurbidFieldCell& cell = field.cells[c];
                if (cell.path != grid.path_prefix(cell.depth)) {
                    continue;
                }
                const std::uint64_t slot = c * turbid_field_bins + bin;
                weight[slot] += w;
                for (std::uint64_t k = 0; k < bands; ++k) {
                    front[slot * bands + k] += w * sample_front[k];
                    back[slot * bands + k] += w * sample_back[k];
                }
            }
        }
    }
    TurbidSourceSpectra spectra{std::vector<float>(entries, 0.0f), std::vector<float>(entries, 0.0f)};
    for (std::uint64_t slot = 0; slot < weight.size(); ++slot) {
        if (!(weight[slot] > 0.0)) {
            continue;
        }
        for (std::uint64_t k = 0; k < bands; ++k) {
            spectra.front[slot * bands + k] = static_cast<float>(front[slot * bands + k] / weight[slot]);
            spectra.back[slot * bands + k] = static_cast<float>(back[slot * bands + k] / weight[slot]);
        }
    }
    return spectra;
}

}  // namespace vora::backend

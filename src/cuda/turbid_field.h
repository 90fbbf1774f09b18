#pragma once

// Device values of a committed turbid orientation field: the bins of every
// cell from the domain samples and the state table, and single-point lookups.

#include <cstdint>
#include <vector>

#include "turbid/state/turbid_field_cells.h"
#include "turbid/state/turbid_field_lookup.h"

namespace vora::backend {

// Fills cell_count * 32 bins from the samples (device TurbidLeafAreaSample
// records), the 30-plane state table and the owner offsets; cells and bounds
// are the uploaded field topology.
void assemble_turbid_field_optix(std::uint64_t samples, std::uint64_t state, std::uint64_t owner_offsets,
                                 std::uint64_t cells, std::uint64_t bounds, std::uint64_t bins,
                                 std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
                                 TurbidFieldChannels channels);

// Front and back observation spectra, [cell x 32 x band] each, of a field
// whose bins are assembled: per bin the leaf-area-weighted mean source of its
// samples, ancestors combining their children. Thermal: p B(T_sunlit) +
// (1 - p) B(T_shaded) times the band's emissivity (one value per wavelength,
// or one for all), front and back alike. SIF: the excitation of the absorbed
// direct and diffuse spectra [sample x excitation] through the forward and
// backward matrices [band x excitation]. kind: 1 thermal, any other non-zero
// value SIF.
void assemble_turbid_observation_source_optix(
    std::uint64_t samples, std::uint64_t state, std::uint64_t absorbed_sw_direct, std::uint64_t absorbed_sw_diffuse,
    std::uint64_t owner_offsets, std::uint64_t cells, std::uint64_t bounds, std::uint64_t bins, std::uint64_t front,
    std::uint64_t back, std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
    std::uint32_t kind, const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
    const std::vector<float>& excitation_wavelengths, const std::vector<float>& sif_forward,
    const std::vector<float>& sif_backward);

// The channel mean of the deepest populated cell on the point's path in
// owner `owner`, for the direction's orientation bin.
TurbidFieldLookupResult lookup_turbid_field_optix(std::uint64_t cells, std::uint64_t bounds, std::uint64_t bins,
                                                  std::uint32_t owner_count, std::uint32_t cell_count,
                                                  std::uint32_t owner, const float* point, const float* direction,
                                                  TurbidFieldSourceKind kind);

}  // namespace vora::backend

#pragma once

// Which spectral values a render reads, and the check that every one of them
// lies inside the spectral-parameter array.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "physics/scene_records.h"

namespace vora {

struct SpectralReads {
    std::size_t size = 0;  // values in the spectral-parameter array
    bool has_sun = false;
    std::int32_t sun_offset = 0;
    std::int32_t directional_sky_offset = -1;
    std::int32_t hw_sky_offset = -1;
    std::int32_t sky_offset = -1;
    std::size_t thermal_wavelengths = 0;  // values given to set_thermal_mode
    const std::vector<MaterialData>* materials = nullptr;
    std::vector<std::int32_t> used_materials;  // ids outside the material table are skipped
};

// The ids of used that name an entry of a table of count, each once, in the
// order first met: a check of each material refuses the same one first.
std::vector<std::int32_t> distinct_material_ids(const std::vector<std::int32_t>& used, std::size_t count);

// Refuses (std::out_of_range) a render in run mode 0 (optical), 1 (thermal)
// or 2 (SIF-only) that would read the sun's, the sky's or a used material's
// spectral values past the end of the spectral array, and (std::invalid_argument)
// a thermal render without exactly one wavelength per band.
void check_spectral_reads(const SpectralReads& reads, std::int64_t bands, std::uint8_t run_mode);

}  // namespace vora

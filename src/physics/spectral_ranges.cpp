/*
 * Checks, before a render, that each spectral value it will read lies inside the
 * spectral-parameter array. check_spectral_reads picks the blocks the run mode reads: the sun in
 * optical mode only, one sky kind unless the run is SIF-only, and each used material once through
 * distinct_material_ids. It sizes each block by the band count and hands it to
 * check_spectral_block, which throws on the first block out of range.
 */
#include "physics/spectral_ranges.h"

#include <stdexcept>
#include <string>

namespace vora {
namespace {

// Values of one band block per material type: reflectance (or emissivity);
// the four RPV parameters; front, back reflectance and transmittance.
std::int64_t spectral_parameter_count(MaterialType type, bool thermal) {
    // Values per band; an unlisted type reads one emissivity in thermal mode and nothing
    // otherwise.
    switch (type) {
    case MaterialType::Diffuse:
        return 1;
    case MaterialType::RPV:
        return 4;
    case MaterialType::DiffuseTransmitting:
        return 3;
    default:
        return thermal ? 1 : 0;
    }
}

void check_spectral_block(std::int64_t offset, std::int64_t count, std::size_t size, const char* owner) {
    // A zero count reads nothing, so any offset passes; offset 10, count 4 and size 12 throws,
    // since 14 > 12.
    if (count > 0 && (offset < 0 || offset + count > static_cast<std::int64_t>(size))) {
        throw std::out_of_range(std::string(owner) + " spectral parameters lie outside the spectral array");
    }
}

}  // namespace

std::vector<std::int32_t> distinct_material_ids(const std::vector<std::int32_t>& used, std::size_t count) {
    // Marks ids already taken, so a material used by many primitives is checked once; negative ids
    // and ids at or past count are skipped.
    std::vector<char> seen(count, 0);
    std::vector<std::int32_t> ids;
    for (const std::int32_t id : used) {
        if (id >= 0 && static_cast<std::size_t>(id) < count && seen[static_cast<std::size_t>(id)] == 0) {
            seen[static_cast<std::size_t>(id)] = 1;
            ids.push_back(id);
        }
    }
    return ids;
}

void check_spectral_reads(const SpectralReads& reads, std::int64_t bands, std::uint8_t run_mode) {
    constexpr std::uint8_t optical = 0, thermal = 1, sif_only = 2;
    if (run_mode == thermal && reads.thermal_wavelengths != static_cast<std::size_t>(bands)) {
        throw std::invalid_argument("thermal mode needs one wavelength per band: " +
                                    std::to_string(reads.thermal_wavelengths) + " wavelengths for " +
                                    std::to_string(bands) + " bands");
    }
    if (run_mode == optical && reads.has_sun) {
        check_spectral_block(reads.sun_offset, bands, reads.size, "sun");
    }
    if (run_mode != sif_only) {
        // Only the first sky offset present is checked, in this order: the directional table (512
        // values per band), then hw (10), then plain (1).
        if (reads.directional_sky_offset >= 0) {
            check_spectral_block(reads.directional_sky_offset, 512 * bands, reads.size, "directional sky");
        } else if (reads.hw_sky_offset >= 0) {
            check_spectral_block(reads.hw_sky_offset, 10 * bands, reads.size, "hw sky");
        } else if (reads.sky_offset >= 0) {
            check_spectral_block(reads.sky_offset, bands, reads.size, "sky");
        }
    }
    const std::vector<MaterialData>& materials = *reads.materials;
    // reads.materials must point at the table; an RPV material over 3 bands needs 12 values from
    // its param_offset.
    for (const std::int32_t id : distinct_material_ids(reads.used_materials, materials.size())) {
        const MaterialData& material = materials[static_cast<std::size_t>(id)];
        check_spectral_block(material.param_offset,
                             spectral_parameter_count(material.type, run_mode == thermal) * bands, reads.size,
                             ("material " + std::to_string(id)).c_str());
    }
}

}  // namespace vora

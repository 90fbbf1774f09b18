#include "cpu/material_value_checks.h"

#include <string>

#include "physics/spectral_ranges.h"
#include "process/request_checks.h"

namespace vora::embree {
namespace {

const MaterialData* material_of(const std::vector<MaterialData>& materials, std::int32_t id) {
    return id >= 0 && static_cast<std::size_t>(id) < materials.size() ? &materials[static_cast<std::size_t>(id)]
                                                                     : nullptr;
}

void check_read_temperatures(const MaterialData& material, std::int32_t id) {
    static const char* const names[] = {"scalar_params[2] (uniform temperature)",
                                        "scalar_params[3] (sunlit temperature)",
                                        "scalar_params[4] (shaded temperature)"};
    const float* s = material.scalar_params;
    const bool pair = s[3] > 0.0f && s[4] > 0.0f;
    for (int k = pair ? 3 : 2; k <= (pair ? 4 : 2); ++k) {
        if (!is_kelvin_or_unset(s[k])) {
            throw_outside_range("material temperatures are outside their domain", names[k - 2],
                                kelvin_or_unset_range, s[k], " (material " + std::to_string(id) + ")");
        }
    }
}

}  // namespace

void check_material_fractions(const std::vector<MaterialData>& materials, const std::vector<std::int32_t>& used,
                              const float* spectral, std::size_t size, std::int64_t bands, bool optical) {
    static const char* const diffuse[] = {"reflectance (emissivity in thermal mode)"};
    static const char* const leaf[] = {"front reflectance (emissivity in thermal mode)", "back reflectance",
                                       "transmittance"};
    static const char* const rpv[] = {"rho0 (emissivity in thermal mode)"};
    for (const std::int32_t id : distinct_material_ids(used, materials.size())) {
        const MaterialData* material = &materials[static_cast<std::size_t>(id)];
        const bool thin_leaf = material->type == MaterialType::DiffuseTransmitting;
        const bool amplitude = material->type == MaterialType::RPV;
        if (material->type != MaterialType::Diffuse && !thin_leaf && !amplitude) {
            continue;
        }
        const char* const* names = thin_leaf ? leaf : amplitude ? rpv : diffuse;
        const std::int64_t count = thin_leaf ? 3 : 1;
        const std::int64_t offset = material->param_offset;
        if (offset < 0 || offset + count * bands > static_cast<std::int64_t>(size)) {
            continue;
        }
        for (std::int64_t k = offset; k < offset + count * bands; ++k) {
            const bool refused = amplitude ? spectral[k] < 0.0f : spectral[k] < 0.0f || spectral[k] > 1.0f;
            if (refused) {
                const std::int64_t j = (k - offset) / bands;
                throw_outside_range("spectral parameters are outside their domain",
                                    "material " + std::to_string(id) + " " + names[j] + " of band " +
                                        std::to_string((k - offset) % bands) + " (spectral parameter " +
                                        std::to_string(k) + ")",
                                    amplitude ? "at least 0 (a reflectance amplitude)" : fraction_range,
                                    spectral[k]);
            }
        }
        // Light a leaf side reflects and transmits is at most what reaches it.
        for (std::int64_t j = 0; thin_leaf && optical && j < 2; ++j) {
            for (std::int64_t b = 0; b < bands; ++b) {
                const float reflected = spectral[offset + j * bands + b];
                const float transmitted = spectral[offset + 2 * bands + b];
                if (!is_scattered_fraction(reflected, transmitted)) {
                    throw_outside_range("spectral parameters are outside their domain",
                                        "material " + std::to_string(id) + " " + names[j] +
                                            " + transmittance of band " + std::to_string(b),
                                        scattered_fraction_range, reflected + transmitted);
                }
            }
        }
    }
}

void check_material_temperatures(const std::vector<MaterialData>& materials,
                                 const std::vector<std::int32_t>& surfaces, const std::vector<std::int32_t>& leaves) {
    for (const std::vector<std::int32_t>* ids : {&surfaces, &leaves}) {
        for (const std::int32_t id : *ids) {
            if (const MaterialData* material = material_of(materials, id)) {
                check_read_temperatures(*material, id);
            }
        }
    }
}

}  // namespace vora::embree

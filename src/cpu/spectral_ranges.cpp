#include "cpu/spectral_ranges.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace vora::embree {
namespace {

// Values of one band block per material type: reflectance (or emissivity);
// the four RPV parameters; front, back reflectance and transmittance.
std::int64_t spectral_parameter_count(MaterialType type, bool thermal) {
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
    if (count > 0 && (offset < 0 || offset + count > static_cast<std::int64_t>(size))) {
        throw std::out_of_range(std::string(owner) + " spectral parameters lie outside the spectral array");
    }
}

}  // namespace

void check_spectral_ranges(const EmbreeSceneManager& scene, std::int64_t bands, RenderMode mode) {
    const std::size_t size = scene.spectral_params().size();
    const float3 sun = scene.emitter().direction;
    const bool has_sun = sun.x != 0.0f || sun.y != 0.0f || sun.z != 0.0f;
    if (mode == RenderMode::optical && has_sun) {
        check_spectral_block(scene.emitter().spectral_offset, bands, size, "sun");
    }
    if (mode != RenderMode::sif_only) {
        if (scene.directional_sky_offset() >= 0) {
            check_spectral_block(scene.directional_sky_offset(), 512 * bands, size, "directional sky");
        } else if (scene.hw_sky_offset() >= 0) {
            check_spectral_block(scene.hw_sky_offset(), 10 * bands, size, "hw sky");
        } else if (scene.sky_offset() >= 0) {
            check_spectral_block(scene.sky_offset(), bands, size, "sky");
        }
    }
    const std::vector<MaterialData>& materials = scene.materials();
    auto check_material = [&](std::int32_t id) {
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size()) {
            return;
        }
        const MaterialData& material = materials[static_cast<std::size_t>(id)];
        check_spectral_block(material.param_offset,
                             spectral_parameter_count(material.type, mode == RenderMode::thermal) * bands, size,
                             ("material " + std::to_string(id)).c_str());
    };
    for (const EmbreeSceneManager::InstanceInfo& info : scene.instance_infos()) {
        check_material(info.material_id);
    }
    for (const OpticalTurbidMediumData& medium : scene.optical_turbid_media()) {
        check_material(medium.material_id);
    }
}

}  // namespace vora::embree

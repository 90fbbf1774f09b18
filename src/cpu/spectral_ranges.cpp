#include "cpu/spectral_ranges.h"

#include "cpu/material_value_checks.h"
#include "physics/spectral_ranges.h"

namespace vora::embree {

namespace {

std::vector<std::int32_t> surface_material_ids(const EmbreeSceneManager& scene) {
    std::vector<std::int32_t> ids;
    for (const EmbreeSceneManager::InstanceInfo& info : scene.instance_infos()) {
        ids.push_back(info.material_id);
    }
    return ids;
}

std::vector<std::int32_t> leaf_material_ids(const EmbreeSceneManager& scene) {
    std::vector<std::int32_t> ids;
    for (const OpticalTurbidMediumData& medium : scene.optical_turbid_media()) {
        ids.push_back(medium.material_id);
    }
    return ids;
}

}  // namespace

std::vector<std::int32_t> used_material_ids(const EmbreeSceneManager& scene) {
    std::vector<std::int32_t> used = surface_material_ids(scene);
    const std::vector<std::int32_t> leaves = leaf_material_ids(scene);
    used.insert(used.end(), leaves.begin(), leaves.end());
    return used;
}

void check_spectral_ranges(const EmbreeSceneManager& scene, std::int64_t bands, RenderMode mode) {
    SpectralReads reads;
    reads.size = scene.spectral_params().size();
    const float3 sun = scene.emitter().direction;
    reads.has_sun = sun.x != 0.0f || sun.y != 0.0f || sun.z != 0.0f;
    reads.sun_offset = scene.emitter().spectral_offset;
    reads.directional_sky_offset = scene.directional_sky_offset();
    reads.hw_sky_offset = scene.hw_sky_offset();
    reads.sky_offset = scene.sky_offset();
    reads.thermal_wavelengths = scene.band_wavelengths().size();
    reads.materials = &scene.materials();
    reads.used_materials = used_material_ids(scene);
    check_spectral_reads(reads, bands, static_cast<std::uint8_t>(mode));
    check_material_fractions(scene.materials(), reads.used_materials, scene.spectral_params().data(), reads.size,
                             bands, mode != RenderMode::thermal);
    if (mode == RenderMode::thermal) {
        const std::vector<float>& temperatures = scene.primitive_temperatures();
        const bool own_temperatures =
            !temperatures.empty() && temperatures.size() == static_cast<std::size_t>(scene.n_primitives());
        const bool leaf_states = !scene.instance_turbid_thermal_state().temperature_sunlit.empty();
        check_material_temperatures(scene.materials(),
                                    own_temperatures ? std::vector<std::int32_t>{} : surface_material_ids(scene),
                                    leaf_states ? std::vector<std::int32_t>{} : leaf_material_ids(scene));
    }
}

}  // namespace vora::embree

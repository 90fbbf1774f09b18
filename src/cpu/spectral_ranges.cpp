#include "cpu/spectral_ranges.h"

#include "physics/spectral_ranges.h"

namespace vora::embree {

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
    for (const EmbreeSceneManager::InstanceInfo& info : scene.instance_infos()) {
        reads.used_materials.push_back(info.material_id);
    }
    for (const OpticalTurbidMediumData& medium : scene.optical_turbid_media()) {
        reads.used_materials.push_back(medium.material_id);
    }
    check_spectral_reads(reads, bands, static_cast<std::uint8_t>(mode));
}

}  // namespace vora::embree

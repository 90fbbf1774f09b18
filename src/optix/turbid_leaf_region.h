/*
 * Lays a typed view over the tail of LaunchParams beginning at byte 1344, so leaf transport code
 * on host and device reads its arrays and settings by name. The static_asserts pin selected fields
 * to absolute launch-block positions and require the region to end exactly where LaunchParams
 * ends, so reordering or resizing a field must keep them true. Both accessors add the fixed offset
 * to the params address and reinterpret the bytes there.
 */
#pragma once

// The turbid-leaf region of the launch block: the per-sample arrays, spectra,
// medium optics and outputs of the leaf reverse transport.

#include <cstddef>
#include <cstdint>

#include "optix/device_records.h"
#include "platform/portability.h"

namespace vora {

struct TurbidLeafRegion {
    float3* positions;
    float3* normals;
    int32_t* medium_ids;
    int32_t* instance_ids;
    int32_t* active_offsets;
    int32_t* active_medium_ids;
    int32_t* active_instance_ids;
    int32_t n_samples;
    int32_t n_bands;
    int32_t rays_per_sample;
    int32_t max_depth;
    float* sun_irradiance;
    float* sky_diffuse_radiance;
    float* sky_directional;  // [bands][16][32], or null
    float* medium_reflectance;  // [media][bands]
    float* medium_back_reflectance;
    float* medium_transmittance;
    float* top;  // [bands][samples]
    float* bottom;
    float* direct_top;
    float* direct_bottom;
    float* sunlit_probability;  // [samples]
    uint8_t thermal_mode;
    const float* instance_lw_radiance;  // per instance, or null
    const float* instance_emissivity;   // per instance, or null
};

inline constexpr std::size_t turbid_leaf_region_offset = 1344;

// n_samples sits 56 bytes in, after seven 8-byte pointers.
static_assert(offsetof(TurbidLeafRegion, n_samples) == 1400 - turbid_leaf_region_offset);
static_assert(offsetof(TurbidLeafRegion, sun_irradiance) == 1416 - turbid_leaf_region_offset);
static_assert(offsetof(TurbidLeafRegion, top) == 1464 - turbid_leaf_region_offset);
static_assert(offsetof(TurbidLeafRegion, sunlit_probability) == 1496 - turbid_leaf_region_offset);
// thermal_mode at 160 is one byte and the next pointer starts at 168, leaving seven padding bytes
// between them.
static_assert(offsetof(TurbidLeafRegion, thermal_mode) == 1504 - turbid_leaf_region_offset);
static_assert(offsetof(TurbidLeafRegion, instance_lw_radiance) == 1512 - turbid_leaf_region_offset);
// Any added field must still end the region exactly at the end of LaunchParams, or this fails.
static_assert(turbid_leaf_region_offset + sizeof(TurbidLeafRegion) == sizeof(LaunchParams));

VORA_HD inline TurbidLeafRegion& turbid_leaf_region(LaunchParams& params) {
    return *reinterpret_cast<TurbidLeafRegion*>(reinterpret_cast<unsigned char*>(&params) + turbid_leaf_region_offset);
}

VORA_HD inline const TurbidLeafRegion& turbid_leaf_region(const LaunchParams& params) {
    return *reinterpret_cast<const TurbidLeafRegion*>(reinterpret_cast<const unsigned char*>(&params) +
                                                      turbid_leaf_region_offset);
}

}  // namespace vora

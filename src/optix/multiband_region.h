#pragma once

// The multiband energy-balance region of the launch block: per-band spectra,
// band-major optics and outputs of the multiband face reverse transport.

#include <cstddef>
#include <cstdint>

#include "optix/device_records.h"
#include "platform/portability.h"

namespace vora {

struct MultibandRegion {
    int32_t reserved;  // stays zero
    int32_t n_bands;
    float* sun_irradiance;
    float* sky_diffuse_radiance;
    float* sky_directional;  // [bands][16][32], or null
    // Sums of the samples, in double (a float sum stops growing once it is
    // about 2^24 samples).
    double* top;
    double* bottom;  // null when one-sided
    double* sunlit_fraction;
    const float* sw_albedos;
    const float* sw_reflectance;
    const float* sw_back_reflectance;
    const float* sw_transmittance;
    int32_t max_depth;
};

inline constexpr std::size_t multiband_region_offset = 1248;
// Bands of one multiband launch.
inline constexpr std::int32_t multiband_launch_bands = 64;

static_assert(offsetof(MultibandRegion, n_bands) == 4);
static_assert(offsetof(MultibandRegion, sun_irradiance) == 8);
static_assert(offsetof(MultibandRegion, sky_directional) == 24);
static_assert(offsetof(MultibandRegion, top) == 32);
static_assert(offsetof(MultibandRegion, sunlit_fraction) == 48);
static_assert(offsetof(MultibandRegion, sw_albedos) == 56);
static_assert(offsetof(MultibandRegion, sw_transmittance) == 80);
static_assert(offsetof(MultibandRegion, max_depth) == 88);
static_assert(multiband_region_offset >= offsetof(LaunchParams, other_regions) &&
              multiband_region_offset + sizeof(MultibandRegion) <= sizeof(LaunchParams));

VORA_HD inline MultibandRegion& multiband_region(LaunchParams& params) {
    return *reinterpret_cast<MultibandRegion*>(reinterpret_cast<unsigned char*>(&params) + multiband_region_offset);
}

VORA_HD inline const MultibandRegion& multiband_region(const LaunchParams& params) {
    return *reinterpret_cast<const MultibandRegion*>(reinterpret_cast<const unsigned char*>(&params) +
                                                     multiband_region_offset);
}

}  // namespace vora

#pragma once

// The energy-balance region of the launch block: the fields the face
// reverse-transport programs read, at their fixed place in the block.

#include <cstddef>
#include <cstdint>

#include "optix/device_records.h"
#include "platform/portability.h"

namespace vora {

struct EnergyBalanceRegion {
    int32_t band_type;
    int32_t n_samples;
    float sun_irradiance;
    float sky_diffuse_radiance;
    float sky_lw_radiance;
    float3 sun_dir;
    // Sums of the samples per primitive; double, since a float sum stops
    // growing once it is about 2^24 samples.
    double* top;
    double* bottom;
    const float* sw_albedos;
};

inline constexpr std::size_t energy_balance_region_offset = 1144;

static_assert(sizeof(EnergyBalanceRegion) == 56);
static_assert(offsetof(EnergyBalanceRegion, sun_dir) == 20);
static_assert(offsetof(EnergyBalanceRegion, top) == 32);
static_assert(offsetof(EnergyBalanceRegion, sw_albedos) == 48);
static_assert(energy_balance_region_offset >= offsetof(LaunchParams, other_regions) &&
              energy_balance_region_offset + sizeof(EnergyBalanceRegion) <= sizeof(LaunchParams));

VORA_HD inline EnergyBalanceRegion& energy_balance_region(LaunchParams& params) {
    return *reinterpret_cast<EnergyBalanceRegion*>(reinterpret_cast<unsigned char*>(&params) +
                                                   energy_balance_region_offset);
}

VORA_HD inline const EnergyBalanceRegion& energy_balance_region(const LaunchParams& params) {
    return *reinterpret_cast<const EnergyBalanceRegion*>(reinterpret_cast<const unsigned char*>(&params) +
                                                         energy_balance_region_offset);
}

}  // namespace vora

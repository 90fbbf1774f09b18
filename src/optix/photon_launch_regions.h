/*
 * Lays typed views over the launch-parameter block's raw `other_regions` bytes, so host launches
 * and device ray programs read and write the same photon, forward and flux fields.
 * ForwardLaunchRegion starts at block byte 808 and FluxLaunchRegion at block byte 1200. The number
 * beside each field is its offset in the whole block, and the static_asserts below pin those
 * offsets against the struct layout. forward_region and flux_region return pointers into a given
 * block, const when the block is const. A layout change therefore has to move the field comments,
 * the asserts and both offset constants together.
 */
#pragma once

// The photon, forward and flux regions of the launch-parameter block, laid
// over its `other_regions` bytes (offset 808 of the block). Shared by the
// forward and flux launches and their ray programs.

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "optix/device_records.h"
#include "platform/portability.h"

namespace vora {

// Fields are in block order with explicit padding, so each 8-byte pointer or double lands on an
// 8-byte boundary. For example, cell_size_y ends at 852, reserved0 fills 852 to 856, and
// layer_heights sits at 856. In the same way reserved2 fills 901 to 903 ahead of terrain at 904.
struct ForwardLaunchRegion {
    double* fpar_grid;           // 808
    double* fpar_direct;         // 816
    double* fpar_diffuse;        // 824
    int32_t grid_nx;             // 832
    int32_t grid_ny;             // 836
    int32_t layer_count;         // 840
    float cell_size_x;           // 844
    float cell_size_y;           // 848
    int32_t reserved0;           // 852
    const float* layer_heights;  // 856
    double photon_area_weight;   // 864
    float prob_sun;              // 872
    int32_t reserved1;           // 876
    double* leaf_absorption;     // 880
    const int32_t* leaf_offsets; // 888
    int32_t leaf_count;          // 896
    uint8_t per_leaf;            // 900
    uint8_t reserved2[3];
    double* terrain;             // 904
    int32_t terrain_instance_id; // 912
    int32_t batch_photons;       // 916
    const float* brf_directions; // 920
    double* brf;                 // 928
    double* albedo;              // 936
    double* incident;            // 944
    double* escaped;             // 952
    int32_t brf_dir_count;       // 960
    // This is the last field, ending at block byte 968, which the sizeof check requires. The
    // struct is 160 bytes, a multiple of 8, so it has no tail padding.
    float top_height;            // 964
};

// This region begins 392 bytes after the forward region (1200 − 808), so block bytes 968 to 1199
// fall under neither view declared here.
struct FluxLaunchRegion {
    double* flux_down;           // 1200
    double* flux_up;             // 1208
    double* flux_direct;         // 1216
    double* flux_diffuse;        // 1224
    int32_t flux_nx;             // 1232
    int32_t flux_ny;             // 1236
    float flux_extent_x;         // 1240
    float flux_extent_y;         // 1244
    int32_t max_bounces_record;  // 1248
};

inline constexpr size_t forward_region_offset = 808;
inline constexpr size_t flux_region_offset = 1200;

// Each check compares a field's block offset minus its region's start, so adding or resizing a
// field without moving the rest fails to compile instead of misreading device memory.
static_assert(sizeof(ForwardLaunchRegion) == 968 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, photon_area_weight) == 864 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, prob_sun) == 872 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, leaf_absorption) == 880 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, per_leaf) == 900 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, terrain) == 904 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, batch_photons) == 916 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, brf_directions) == 920 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, escaped) == 952 - forward_region_offset);
static_assert(offsetof(ForwardLaunchRegion, top_height) == 964 - forward_region_offset);
static_assert(offsetof(FluxLaunchRegion, flux_nx) == 1232 - flux_region_offset);
static_assert(offsetof(FluxLaunchRegion, max_bounces_record) == 1248 - flux_region_offset);
// Ties the forward region's start to where LaunchParams actually places other_regions.
static_assert(offsetof(LaunchParams, other_regions) == forward_region_offset);

// The regions inside a block; the photon fields live in the forward region.
template <typename Params>
VORA_HD inline auto* forward_region(Params& p) {
    using Region = std::conditional_t<std::is_const_v<Params>, const ForwardLaunchRegion, ForwardLaunchRegion>;
    // Byte 0 of other_regions is block byte 808, the forward region's start.
    return reinterpret_cast<Region*>(&p.other_regions[0]);
}

template <typename Params>
VORA_HD inline auto* flux_region(Params& p) {
    using Region = std::conditional_t<std::is_const_v<Params>, const FluxLaunchRegion, FluxLaunchRegion>;
    // Index 1200 − 808 = 392 into other_regions reaches block byte 1200.
    return reinterpret_cast<Region*>(&p.other_regions[flux_region_offset - forward_region_offset]);
}

}  // namespace vora

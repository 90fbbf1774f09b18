#pragma once

// Records shared between the OptiX host code and the ray programs in ptx/:
// the scene record, the launch-parameter block and the hit-group payload.
// Their layouts are device formats; the asserts pin every offset the
// programs read.

#include <stddef.h>
#include <stdint.h>

#include "physics/periodic_tile.h"
#include "physics/scene_records.h"
#include "platform/portability.h"

namespace vora {

struct SceneData {
    uint64_t ias_handle;
    const MaterialData* materials;
    int32_t material_count;
    int32_t reserved0;
    const float* spectral_params;
    const EmitterData* emitter;
    int32_t emitter_count;
    SensorData sensor;
    int32_t reserved1;
    int32_t band_count;
    // The voxel lattices (embree::TurbidLattice) the traversal leaves to the
    // programs, their cell table and, per instance, its lattice (-1 for none).
    int32_t lattice_count;
    const void* lattices;
    const int32_t* lattice_cells;
    const int32_t* instance_lattices;
    float bounds_min[3];
    float bounds_max[3];
    int32_t sky_offset;
    int32_t hw_sky_offset;
    float3 hw_sky_sun;
    int32_t directional_sky_offset;
    int32_t repetitions;
    float tile_x;
    float tile_y;
    // 1 where the lattices have tile copies (they follow the lattices).
    int32_t lattice_tile_copies;
    const int32_t* mesh_material_ids;
    int32_t mesh_count;
    uint8_t run_mode;
    uint8_t thermal;
    uint8_t reserved4[2];
    const float* thermal_wavelengths;
    uint8_t terrain_following;
    uint8_t reserved5[3];
    float measurement_plane_height;
    // The tile copies of the instances crossing a tile face (0: none).
    uint64_t tile_copy_handle;
    // Per instance, the outward side of its mesh's closed boundary (+1, -1, 0).
    const int32_t* instance_outward;
    int32_t instance_outward_count;
    int32_t reserved6a;
    // Per instance, the slabs of its placed mesh box (turbid_instance_slabs).
    const float* instance_slabs;
    // The heights at which the scene holds geometry, for periodic walks.
    const embree::HeightBands* height_bands;
    // The transforms the instance structure's records were given, by instance
    // index, followed from tile_copy_transforms_at by those of the tile
    // copies' structure: a box placed in world coordinates is held through
    // the identity. Null when neither holds such a box.
    const float* given_transforms;
    int32_t primitive_count;
    int32_t tile_copy_transforms_at;
    const float* primitive_temperatures;
    const int32_t* instance_primitive_offsets;
    const float* primitive_emissivities;
    const float* instance_turbid_sunlit_temperature;
    const float* instance_turbid_shaded_temperature;
    const float* instance_turbid_sunlit_fraction;
    const float* instance_turbid_emissivity;
    const float* primitive_sif_spectra;
    const float* instance_sif_spectra;
    const float* instance_sif_spatial;
    const float* instance_sif_orientation;
    const float* instance_sif_joint;
    const float* instance_sif_direct_joint;
    const float* instance_sif_bounds_min;
    const float* instance_sif_bounds_max;
    const int32_t* instance_sif_grid_dims;
    int32_t sif_spatial_cell_stride;
    int32_t sif_orientation_theta_bins;
    int32_t sif_orientation_phi_bins;
    int32_t sif_band_count;
    uint8_t sif_only;
    uint8_t reserved8[7];
    const int32_t* instance_mesh_ids;
    const float* instance_transforms;
    const int32_t* mesh_triangle_counts;
    int32_t lookup_instance_count;
    int32_t largest_mesh_triangle_count;
    const float3* const* mesh_vertices;
    const int3* const* mesh_indices;
    const void* optical_turbid_media;
    int32_t optical_turbid_medium_count;
    int32_t reserved9;
    const int32_t* material_medium_map;
    const void* observation_cells;
    const void* observation_owner_bounds;
    const void* observation_bins;
    const float* observation_front_source;
    const float* observation_back_source;
    const int32_t* observation_instance_map;
    uint32_t observation_cell_count;
    uint32_t observation_owner_count;
    uint32_t observation_band_count;
    uint32_t observation_instance_map_entries;
};

static_assert(sizeof(SceneData) == 656);
static_assert(offsetof(SceneData, material_count) == 16);
static_assert(offsetof(SceneData, spectral_params) == 24);
static_assert(offsetof(SceneData, emitter) == 32);
static_assert(offsetof(SceneData, emitter_count) == 40);
static_assert(offsetof(SceneData, sensor) == 44);
static_assert(offsetof(SceneData, band_count) == 184);
static_assert(offsetof(SceneData, lattice_count) == 188);
static_assert(offsetof(SceneData, lattices) == 192);
static_assert(offsetof(SceneData, lattice_cells) == 200);
static_assert(offsetof(SceneData, instance_lattices) == 208);
static_assert(offsetof(SceneData, bounds_min) == 216);
static_assert(offsetof(SceneData, bounds_max) == 228);
static_assert(offsetof(SceneData, sky_offset) == 240);
static_assert(offsetof(SceneData, hw_sky_offset) == 244);
static_assert(offsetof(SceneData, hw_sky_sun) == 248);
static_assert(offsetof(SceneData, directional_sky_offset) == 260);
static_assert(offsetof(SceneData, repetitions) == 264);
static_assert(offsetof(SceneData, tile_x) == 268);
static_assert(offsetof(SceneData, tile_y) == 272);
static_assert(offsetof(SceneData, mesh_material_ids) == 280);
static_assert(offsetof(SceneData, mesh_count) == 288);
static_assert(offsetof(SceneData, run_mode) == 292);
static_assert(offsetof(SceneData, thermal) == 293);
static_assert(offsetof(SceneData, thermal_wavelengths) == 296);
static_assert(offsetof(SceneData, terrain_following) == 304);
static_assert(offsetof(SceneData, measurement_plane_height) == 308);
static_assert(offsetof(SceneData, tile_copy_handle) == 312);
static_assert(offsetof(SceneData, given_transforms) == 352);
static_assert(offsetof(SceneData, primitive_count) == 360);
static_assert(offsetof(SceneData, tile_copy_transforms_at) == 364);
static_assert(offsetof(SceneData, primitive_temperatures) == 368);
static_assert(offsetof(SceneData, instance_primitive_offsets) == 376);
static_assert(offsetof(SceneData, primitive_emissivities) == 384);
static_assert(offsetof(SceneData, instance_turbid_sunlit_temperature) == 392);
static_assert(offsetof(SceneData, instance_turbid_emissivity) == 416);
static_assert(offsetof(SceneData, primitive_sif_spectra) == 424);
static_assert(offsetof(SceneData, instance_sif_spectra) == 432);
static_assert(offsetof(SceneData, instance_sif_spatial) == 440);
static_assert(offsetof(SceneData, instance_sif_grid_dims) == 488);
static_assert(offsetof(SceneData, sif_spatial_cell_stride) == 496);
static_assert(offsetof(SceneData, sif_band_count) == 508);
static_assert(offsetof(SceneData, sif_only) == 512);
static_assert(offsetof(SceneData, instance_mesh_ids) == 520);
static_assert(offsetof(SceneData, instance_transforms) == 528);
static_assert(offsetof(SceneData, mesh_triangle_counts) == 536);
static_assert(offsetof(SceneData, lookup_instance_count) == 544);
static_assert(offsetof(SceneData, largest_mesh_triangle_count) == 548);
static_assert(offsetof(SceneData, mesh_vertices) == 552);
static_assert(offsetof(SceneData, mesh_indices) == 560);
static_assert(offsetof(SceneData, optical_turbid_media) == 568);
static_assert(offsetof(SceneData, optical_turbid_medium_count) == 576);
static_assert(offsetof(SceneData, material_medium_map) == 584);
static_assert(offsetof(SceneData, observation_cells) == 592);
static_assert(offsetof(SceneData, observation_instance_map) == 632);
static_assert(offsetof(SceneData, observation_cell_count) == 640);
static_assert(offsetof(SceneData, observation_instance_map_entries) == 652);

struct LaunchParams {
    // Backward radiance per pixel and band, summed in double: a float sum
    // stops growing once it is about 2^24 samples.
    double* film;
    double* diagnostic_sum;
    double* diagnostic_sumsq;
    double* event_aov;
    double* scattering_order;
    uint32_t order_bin_count;
    int32_t max_output_order;
    uint32_t launch_width;
    uint32_t launch_height;
    int32_t tile_row_offset;
    int32_t tile_rows;
    SceneData scene;
    void* hits;
    void* rngs;
    int32_t path_count;
    int32_t band_count;
    uint64_t reserved0;
    float* tp;
    float* rad;
    int32_t max_depth;
    int32_t rr_depth;
    int32_t samples_per_pixel;
    int32_t sample_offset;
    int32_t chunk_samples;
    int32_t reserved1[3];
    uint32_t seed;
    int32_t reserved2;
    // Photon, forward, flux and the other launches' regions.
    uint8_t other_regions[720];
};

static_assert(sizeof(LaunchParams) == 1528);
static_assert(offsetof(LaunchParams, diagnostic_sum) == 8);
static_assert(offsetof(LaunchParams, event_aov) == 24);
static_assert(offsetof(LaunchParams, scattering_order) == 32);
static_assert(offsetof(LaunchParams, order_bin_count) == 40);
static_assert(offsetof(LaunchParams, max_output_order) == 44);
static_assert(offsetof(LaunchParams, launch_width) == 48);
static_assert(offsetof(LaunchParams, launch_height) == 52);
static_assert(offsetof(LaunchParams, tile_row_offset) == 56);
static_assert(offsetof(LaunchParams, tile_rows) == 60);
static_assert(offsetof(LaunchParams, scene) == 64);
static_assert(offsetof(LaunchParams, hits) == 720);
static_assert(offsetof(LaunchParams, rngs) == 728);
static_assert(offsetof(LaunchParams, path_count) == 736);
static_assert(offsetof(LaunchParams, band_count) == 740);
static_assert(offsetof(LaunchParams, tp) == 752);
static_assert(offsetof(LaunchParams, rad) == 760);
static_assert(offsetof(LaunchParams, max_depth) == 768);
static_assert(offsetof(LaunchParams, rr_depth) == 772);
static_assert(offsetof(LaunchParams, samples_per_pixel) == 776);
static_assert(offsetof(LaunchParams, sample_offset) == 780);
static_assert(offsetof(LaunchParams, chunk_samples) == 784);
static_assert(offsetof(LaunchParams, seed) == 800);
static_assert(offsetof(LaunchParams, other_regions) == 808);

namespace embree {
struct TurbidSkip;
}

// What a closest trace's payload points to: the closest-hit programs write
// hit (the first member), placing it by the transforms the traced
// structure's records were given (SceneData::given_transforms, by instance
// index; null: the traversal's own); the any-hit programs of a trace that
// skips faces read skip.
struct ClosestTrace {
    backend::RayHit hit;
    const embree::TurbidSkip* skip;
    const float* transforms;
};

// Per-mesh payload of the hit-group binding-table records.
struct HitGroupData {
    const float3* vertices;
    const float3* normals;  // null when the mesh has none
    uint64_t reserved0;
    const int3* indices;
    int32_t material_id;
    int32_t reserved1;
};

static_assert(sizeof(HitGroupData) == 40);
static_assert(offsetof(HitGroupData, normals) == 8);
static_assert(offsetof(HitGroupData, indices) == 24);
static_assert(offsetof(HitGroupData, material_id) == 32);

// Lidar launch: its fields of the launch-parameter block (bytes 968 to 1144),
// kept in the block's other regions.
struct LidarLaunchRegion {
    const float* pulse_origins;
    const float* pulse_directions;
    int32_t num_pulses;
    int32_t reserved0;
    const float* beam_xy;
    const float* beam_weights;
    int32_t beam_samples;
    float beam_half_angle;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    int32_t num_bins;
    int32_t num_wavelengths;
    int32_t constant_one;
    float* raw_waveform;
    float* convolved_waveform;
    float* return_slots;
    uint64_t reserved1;
    int32_t return_slot_count;
    int32_t reserved2;
    float* kernel;
    int32_t kernel_taps;
    int32_t kernel_half_width;
    float peak_threshold;
    int32_t max_returns;
    uint8_t direct_mode;
    uint8_t reserved3[7];
    float* direct_points;
    uint32_t* direct_count;
    int32_t direct_capacity;
    int32_t reserved4;
};

inline constexpr size_t lidar_region_offset = 968;
static_assert(offsetof(LidarLaunchRegion, num_pulses) == 984 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, beam_xy) == 992 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, beam_samples) == 1008 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, num_bins) == 1036 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, constant_one) == 1044 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, raw_waveform) == 1048 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, return_slots) == 1064 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, return_slot_count) == 1080 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, kernel) == 1088 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, max_returns) == 1108 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, direct_mode) == 1112 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, direct_points) == 1120 - lidar_region_offset);
static_assert(offsetof(LidarLaunchRegion, direct_capacity) == 1136 - lidar_region_offset);
static_assert(lidar_region_offset + sizeof(LidarLaunchRegion) <= sizeof(LaunchParams));

VORA_HD inline LidarLaunchRegion& lidar_region(LaunchParams& p) {
    return *reinterpret_cast<LidarLaunchRegion*>(reinterpret_cast<uint8_t*>(&p) + lidar_region_offset);
}
VORA_HD inline const LidarLaunchRegion& lidar_region(const LaunchParams& p) {
    return *reinterpret_cast<const LidarLaunchRegion*>(reinterpret_cast<const uint8_t*>(&p) + lidar_region_offset);
}

}  // namespace vora

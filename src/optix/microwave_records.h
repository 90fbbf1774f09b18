#pragma once

// Device-visible records of the microwave launches: one material record per
// microwave material and the launch-parameter block of both microwave
// pipelines. Every byte not named is zero.

#include <cstddef>
#include <cstdint>

#include "physics/scene_records.h"

namespace vora::mw {

struct MwMaterialData {
    std::int32_t kind;
    std::int32_t reserved0;
    float params[6];
    float param6;
    float param7;
    // Soil: param 8 and the model code; vegetation and trunk: the Mueller table.
    union {
        struct {
            float param8;
            std::int32_t model_code;
        } soil;
        const float* mueller_lut;
    } slot40;
    // Soil: rms height and parameter 11; vegetation and trunk: the cts CDF.
    union {
        struct {
            float rms_height;
            float param11;
        } soil;
        const float* cdf_cts;
    } slot48;
    const float* cdf_dphi;
    std::int32_t n_cti;
    std::int32_t n_cts;
    std::int32_t n_dphi;
    std::int32_t reserved1;
    const float* specular_mueller;
    std::int32_t n_cos;
    std::int32_t reserved2;
};
static_assert(sizeof(MwMaterialData) == 96);
static_assert(offsetof(MwMaterialData, params) == 8 && offsetof(MwMaterialData, param6) == 32);
static_assert(offsetof(MwMaterialData, param7) == 36 && offsetof(MwMaterialData, slot40) == 40);
static_assert(offsetof(MwMaterialData, slot48) == 48 && offsetof(MwMaterialData, cdf_dphi) == 56);
static_assert(offsetof(MwMaterialData, n_cti) == 64 && offsetof(MwMaterialData, n_dphi) == 72);
static_assert(offsetof(MwMaterialData, specular_mueller) == 80 && offsetof(MwMaterialData, n_cos) == 88);

// Data of the microwave miss record: the cosmic background brightness (K)
// seen by a ray that leaves the scene, per polarisation H, V and a spare.
inline constexpr float cosmic_background_temperature = 2.725f;

struct MwMissData {
    float background[3];
    std::int32_t reserved;
};
static_assert(sizeof(MwMissData) == 16);

// Bytes of path scratch per pixel ("hits" of the launch block).
inline constexpr std::size_t path_scratch_bytes = 52;

struct MwLaunchParams {
    float* film;  // [height][width][n_channels]
    std::int32_t width;
    std::int32_t height;
    std::int32_t n_channels;
    // Samples [first_sample, sample_end) of each pixel: a run of spp samples
    // is several launches, whose sums carry over in the path scratch.
    std::int32_t first_sample;
    std::uint64_t traversable;
    const MwMaterialData* materials;
    std::int32_t material_count;
    std::int32_t sample_end;
    const std::int32_t* material_map;  // microwave material of each scene material
    float frequency;                   // Hz
    float wavelength;                  // m
    float air_temperature;             // K
    float atm_tau;                     // nadir optical depth
    SensorData sensor;
    std::int32_t max_depth;
    std::int32_t spp;
    // Each instance's transform as given (SceneData::given_transforms; a tile
    // copy's linear part is its instance's), null for the traversal's own.
    const float* given_transforms;
    void* hits;  // 52 bytes per pixel
    void* rngs;  // 16 bytes per pixel
    std::int32_t pixel_count;
    std::int32_t reserved3;
    std::uint64_t tile_copies;  // copies of the instances crossing a tile face, 0 when none
    std::int32_t reserved4;
    float tile_size_x;
    float tile_size_y;
    float scene_top;
    std::int32_t repetitions;
    float scene_bottom;
};
static_assert(sizeof(MwLaunchParams) == 280);
static_assert(offsetof(MwLaunchParams, width) == 8 && offsetof(MwLaunchParams, n_channels) == 16);
static_assert(offsetof(MwLaunchParams, traversable) == 24 && offsetof(MwLaunchParams, materials) == 32);
static_assert(offsetof(MwLaunchParams, material_count) == 40 && offsetof(MwLaunchParams, material_map) == 48);
static_assert(offsetof(MwLaunchParams, frequency) == 56 && offsetof(MwLaunchParams, atm_tau) == 68);
static_assert(offsetof(MwLaunchParams, sensor) == 72 && offsetof(MwLaunchParams, max_depth) == 208);
static_assert(offsetof(MwLaunchParams, spp) == 212 && offsetof(MwLaunchParams, hits) == 224);
static_assert(offsetof(MwLaunchParams, given_transforms) == 216);
static_assert(offsetof(MwLaunchParams, rngs) == 232 && offsetof(MwLaunchParams, pixel_count) == 240);
static_assert(offsetof(MwLaunchParams, tile_copies) == 248);
static_assert(offsetof(MwLaunchParams, tile_size_x) == 260 && offsetof(MwLaunchParams, scene_top) == 268);
static_assert(offsetof(MwLaunchParams, repetitions) == 272 && offsetof(MwLaunchParams, scene_bottom) == 276);

}  // namespace vora::mw

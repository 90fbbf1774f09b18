#pragma once

// Optical turbid media: volumes of small leaves described statistically by a
// leaf area density, a leaf size and a leaf-angle distribution. The records and
// the per-event model below are shared by the CPU renderers and the GPU
// programs, so the model functions are allocation-free and callable on both.

#include <math.h>

#include <array>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "physics/scene_records.h"
#include "platform/portability.h"

namespace vora {

inline constexpr int optical_leaf_angle_type_count = 6;
inline constexpr int optical_projection_angle_count = 91;
inline constexpr int max_active_turbid_media = 8;

// Leaf-angle distributions, numbered as leaf_angle_type.
enum class LeafAngleDistribution : std::int32_t {
    spherical = 0,
    planophile = 1,
    erectophile = 2,
    plagiophile = 3,
    extremophile = 4,
    uniform = 5,
};

struct OpticalTurbidMediumData {
    float leaf_area_density = 0.0f;
    float leaf_characteristic_length = 0.0f;
    std::int32_t leaf_angle_type = 0;
    // +1 when the boundary normals point out of the medium, -1 when inwards.
    std::int32_t orientation = 0;
    // The last material mapped to this medium, -1 when none is.
    std::int32_t material_id = 0;
    // Ross G-function at view zenith angles 0, 1, ..., 90 degrees.
    float projection_g[optical_projection_angle_count] = {};
};
static_assert(sizeof(OpticalTurbidMediumData) == 384);
static_assert(offsetof(OpticalTurbidMediumData, material_id) == 16);
static_assert(offsetof(OpticalTurbidMediumData, projection_g) == 20);

struct ValidatedOpticalTurbidMedia {
    std::vector<OpticalTurbidMediumData> media;
    std::vector<std::int32_t> material_medium_ids;
};

// The media a point or a path is inside; one slot per (medium, instance) pair.
struct ActiveTurbidMedia {
    std::int32_t count = 0;
    std::int32_t medium_id[max_active_turbid_media] = {};
    std::int32_t instance_id[max_active_turbid_media] = {};
    float observation_distance[max_active_turbid_media] = {};
};

struct TurbidFreePathSample {
    std::int32_t selected_slot = -1;
    std::int32_t medium_id = -1;
    float distance = FLT_MAX;
    float sigma_total = 0.0f;
};

using OpticalLadProjectionTables =
    std::array<std::array<float, optical_projection_angle_count>, optical_leaf_angle_type_count>;

// Ross G-function of every leaf-angle distribution, built once per process.
const OpticalLadProjectionTables& optical_lad_projection_tables();

// Checks the per-medium parameters and the material-to-medium map (one entry
// per material, -1 for none) and returns the medium records; throws
// std::invalid_argument naming the first failing check.
ValidatedOpticalTurbidMedia validate_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                          const std::vector<std::int32_t>& leaf_angle_types,
                                                          const std::vector<std::int32_t>& orientations,
                                                          const std::vector<float>& leaf_characteristic_lengths,
                                                          const std::vector<std::int32_t>& material_medium_ids,
                                                          std::uint64_t material_count);

// Where a direction whose vertical component is mu falls in the projection
// tables: the whole degrees of its zenith angle and the fraction past them.
struct TurbidProjectionAngle {
    int i = 0;
    float frac = 0.0f;
};

VORA_HD inline TurbidProjectionAngle turbid_projection_angle(float mu) {
    const float angle = 57.29578f * acosf(fminf(fabsf(mu), 1.0f));
    TurbidProjectionAngle a;
    a.i = static_cast<int>(fminf(truncf(angle), 90.0f));
    a.frac = angle - static_cast<float>(a.i);
    return a;
}

// Extinction coefficient along a direction at angle a.
VORA_HD inline float optical_turbid_extinction(const OpticalTurbidMediumData& record, TurbidProjectionAngle a) {
    const int i = a.i;
    const float frac = a.frac;
    const float g = (1.0f - frac) * record.projection_g[i] + frac * record.projection_g[i < 90 ? i + 1 : i];
    return record.leaf_area_density * g;
}

// Extinction coefficient for a direction whose vertical component is mu.
VORA_HD inline float optical_turbid_extinction(const OpticalTurbidMediumData& record, float mu) {
    return optical_turbid_extinction(record, turbid_projection_angle(mu));
}

// A record whose extinction along every direction is at least that of each
// of media (leaf area density 1): where a voxel grid's cells hold several of
// them, a walk across the grid draws leaves against it and keeps each draw
// in proportion to the extinction of the cell it falls in.
OpticalTurbidMediumData optical_turbid_majorant(const std::vector<OpticalTurbidMediumData>& media);

// Each material's extinction along directions whose vertical component is mu
// (that of the medium material_medium maps it to, 0 for none): a walk along
// the sun across a grid of many media reads its cells' extinction here.
std::vector<float> material_turbid_extinctions(const std::vector<OpticalTurbidMediumData>& media,
                                               const std::vector<std::int32_t>& material_medium, float mu);

// The slot that u draws among count extinctions sigma summing to total.
VORA_HD inline std::int32_t turbid_slot_drawn(const float* sigma, std::int32_t count, float total, float u) {
    float r = fminf(fmaxf(u, 0.0f), 0.99999994f) * total;
    std::int32_t slot = count - 1;
    for (std::int32_t j = 0; j < count; ++j) {
        r -= sigma[j];
        if (r <= 0.0f) {
            slot = j;
            break;
        }
    }
    return slot;
}

// Samples a free path through up to eight overlapping media and picks the
// medium that stops it in proportion to its extinction.
VORA_HD inline TurbidFreePathSample sample_overlapping_turbid_media(const OpticalTurbidMediumData* media,
                                                                    std::int32_t media_count,
                                                                    const std::int32_t* active_medium_ids,
                                                                    std::int32_t count, const float3& direction,
                                                                    float distance_sample,
                                                                    float selection_sample) {
    TurbidFreePathSample sample;
    if (count < 1 || count > max_active_turbid_media) {
        return sample;
    }
    float sigma[max_active_turbid_media] = {};
    float sigma_total = 0.0f;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t id = active_medium_ids[i];
        if (media != nullptr && id >= 0 && id < media_count) {
            sigma[i] = optical_turbid_extinction(media[id], direction.z);
        }
        sigma_total += sigma[i];
    }
    sample.sigma_total = sigma_total;
    if (sigma_total <= 0.0f) {
        return sample;
    }
    sample.distance = -logf(fmaxf(1.0f - distance_sample, 1e-7f)) / sigma_total;
    const std::int32_t selected = turbid_slot_drawn(sigma, count, sigma_total, selection_sample);
    sample.selected_slot = selected;
    sample.medium_id = active_medium_ids[selected];
    return sample;
}

// Transmittance of a source path of optical depth tau and length source_length
// through one medium, given that an observation path travelled
// observation_length inside it: near the hot spot the two paths share gaps
// between leaves, and the shared optical depth is credited against tau. The
// directions are taken as passed. shared_offset: how far from the hot spot
// the paths' shared stretch in this medium begins (past the stretches they
// shared in media met before), which thins the correlation by exp(-r offset).
VORA_HD inline float conditional_hotspot_transmittance(const OpticalTurbidMediumData& record, float tau,
                                                       float source_length, float observation_length,
                                                       const float3& source_direction,
                                                       const float3& observation_direction,
                                                       float shared_offset = 0.0f) {
    const float leaf_length = record.leaf_characteristic_length;
    if (!(observation_length > 0.0f && source_length > 0.0f && leaf_length > 0.0f)) {
        return expf(fminf(-tau, 0.0f));
    }
    const float dx = source_direction.x - observation_direction.x;
    const float dy = source_direction.y - observation_direction.y;
    const float dz = source_direction.z - observation_direction.z;
    const float d = sqrtf(dx * dx + dy * dy + dz * dz);
    const float sigma_s = optical_turbid_extinction(record, source_direction.z);
    if (d <= 1e-6f) {
        return expf(-sigma_s * fmaxf(source_length - observation_length, 0.0f));
    }
    const float r = d / leaf_length;
    const float shared_length = fminf(source_length, observation_length);
    const float correlation = expf(-r * shared_offset) * (-expm1f(-r * shared_length) / r);
    const float sigma_o = optical_turbid_extinction(record, observation_direction.z);
    const float shared_depth = fminf(correlation * sqrtf(fmaxf(sigma_s * sigma_o, 0.0f)),
                                     fminf(sigma_s * source_length, observation_length * sigma_o));
    return expf(fminf(shared_depth - tau, 0.0f));
}

}  // namespace vora

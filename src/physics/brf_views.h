#pragma once

// The view of one BRF observation direction, shared by the backends: a
// 32 x 32 orthographic camera over the scene tile looking back along the
// direction, and the reduction of its image to one value per band.

#include <cstdint>
#include <vector>

#include "physics/scene_records.h"

namespace vora {

inline constexpr std::int32_t brf_image_side = 32;
inline constexpr std::int64_t brf_pixels = brf_image_side * brf_image_side;

// u is the unit direction towards the observer (u.z > 0); the camera sits
// camera_distance above the measurement plane, its rays cover the tile.
inline SensorData brf_view_sensor(const SensorData& saved, float3 u, float tile_x, float tile_y, float plane,
                                  float camera_distance) {
    const float s = camera_distance / u.z;
    SensorData sensor = saved;
    sensor.type = 0;
    sensor.width = brf_image_side;
    sensor.height = brf_image_side;
    sensor.ortho_w = tile_x;
    sensor.ortho_h = tile_y;
    const float transform[16] = {1.0f, 0.0f, u.x, 0.5f * tile_x + u.x * s,
                                 0.0f, 1.0f, u.y, 0.5f * tile_y + u.y * s,
                                 0.0f, 0.0f, u.z, plane + camera_distance,
                                 0.0f, 0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 16; ++i) {
        sensor.cam_xform[i] = transform[i];
    }
    return sensor;
}

// BRF of one band: the mean pixel radiance of the view times the tile area and u.z.
inline float brf_of_view(const std::vector<float>& radiance, std::int32_t bands, std::int32_t band, float area,
                         float u_z) {
    double total = 0.0;
    for (std::int64_t p = 0; p < brf_pixels; ++p) {
        total += radiance[static_cast<std::size_t>(p * bands + band)];
    }
    const auto mean = static_cast<float>(total * (1.0 / static_cast<double>(brf_pixels)));
    return mean * area * u_z;
}

}  // namespace vora

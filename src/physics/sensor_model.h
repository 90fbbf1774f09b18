#pragma once

// Primary rays of the camera described by a SensorData. The camera looks
// along its local -Z; local +X follows increasing columns, +Y increasing rows.

#include <math.h>
#include <stdint.h>

#include "physics/scene_records.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::sensor {

// Polar angle of a fisheye pixel at normalised radius r for a half field of
// view h; false when the projection has no angle there.
VORA_HD inline bool fisheye_polar_angle(int32_t projection_type, float r, float h, float& theta) {
    switch (projection_type) {
    case 0: {  // equisolid
        const float s = 2.0f * r * sinf(0.5f * h);
        theta = 2.0f * asinf(s);
        return !(s > 1.0f);
    }
    case 1:  // equidistant
        theta = 2.0f * r * h;
        return true;
    case 2: {  // orthographic
        const float s = 2.0f * r * sinf(h);
        theta = asinf(s);
        return !(s > 1.0f);
    }
    default:  // stereographic
        theta = 2.0f * atanf(2.0f * r * tanf(0.5f * h));
        return true;
    }
}

// Pixel (x, y) with the offset (jx, jy) in [0, 1) inside it. Returns false,
// with origin and direction left at zero, for sensor kinds that make no ray,
// fisheye pixels outside the image circle and degenerate camera matrices.
VORA_HD inline bool generate_primary_ray(const SensorData& sensor, int32_t x, int32_t y, float jx, float jy,
                                         float3& origin, float3& direction) {
    origin = float3{0.0f, 0.0f, 0.0f};
    direction = float3{0.0f, 0.0f, 0.0f};
    const float* m = sensor.cam_xform;
    const float width = static_cast<float>(sensor.width);
    const float height = static_cast<float>(sensor.height);
    const float px = (static_cast<float>(x) + jx) / width - 0.5f;
    const float py = (static_cast<float>(y) + jy) / height - 0.5f;
    const float3 translation{m[3], m[7], m[11]};

    float3 local{0.0f, 0.0f, -1.0f};
    switch (sensor.type) {
    case 0: {  // orthographic
        const float u = px * sensor.ortho_w;
        const float v = py * sensor.ortho_h;
        origin = float3{m[0] * u + m[1] * v + m[3], m[4] * u + m[5] * v + m[7], m[8] * u + m[9] * v + m[11]};
        direction = normalize(float3{-m[2], -m[6], -m[10]});
        return dot(direction, direction) > 0.5f;
    }
    case 1: {  // perspective
        const float s = tanf(0.5f * sensor.fov);
        const float cx = 2.0f * px * s * (width / height);
        const float cy = 2.0f * py * s;
        local = float3{cx, cy, -1.0f} * (1.0f / sqrtf(cx * cx + cy * cy + 1.0f));
        origin = translation;
        break;
    }
    case 3: {  // pushbroom: across-track angle by column, along-track position by row
        const float v = py * sensor.ortho_h;
        const float q = tanf(px * sensor.fov);
        local = float3{q, 0.0f, -1.0f} * (1.0f / sqrtf(q * q + 1.0f));
        origin = float3{m[1] * v + m[3], m[5] * v + m[7], m[9] * v + m[11]};
        break;
    }
    case 4: {  // fisheye
        const float r = sqrtf(px * px + py * py);
        const float h = 0.5f * sensor.fov;
        float theta = 0.0f;
        if (!fisheye_polar_angle(sensor.projection_type, r, h, theta) || theta > h) {
            return false;
        }
        const float phi = atan2f(py, px);
        const float sin_theta = sinf(theta);
        local = float3{sin_theta * cosf(phi), sin_theta * sinf(phi), -cosf(theta)};
        origin = translation;
        break;
    }
    default:
        return false;
    }
    direction = normalize(float3{m[0] * local.x + m[1] * local.y + m[2] * local.z,
                                 m[4] * local.x + m[5] * local.y + m[6] * local.z,
                                 m[8] * local.x + m[9] * local.y + m[10] * local.z});
    return dot(direction, direction) > 0.5f;
}

}  // namespace vora::sensor

#pragma once

// Where a camera ray starts in a periodic scene, and when it sees the sun:
// the parts of a backward path that depend on neither the scene's geometry
// nor its tracer.

#include <math.h>

#include "physics/periodic_tile.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

// Cosine of the half-angle of the cone within which a camera ray sees the sun.
constexpr double sun_cone_cosine = static_cast<double>(0.999989f);
// Solid angle of the cone that sees_sun_disk detects (6.928e-5 sr), so that
// the disk seen through it integrates to the sun's irradiance.
constexpr double sun_cone_solid_angle = 2.0 * 3.14159265358979323846 * (1.0 - sun_cone_cosine);

// Radiance of the sun disk seen directly by a camera, from the sun's irradiance.
VORA_HD inline double sun_disk_radiance(float irradiance) {
    return static_cast<double>(irradiance) / sun_cone_solid_angle;
}

// Folds the camera ray o + t d by whole tiles and moves it to the tile's
// edge, where its line enters; top is the scene's highest point. The entry
// point is kept inside the tile by the rounding of its size (a few float
// steps), so the ray is not shifted at any tile size. True when the ray now
// starts on a tile face: it leaves no surface there, so it is traced from 0.
VORA_HD inline bool enter_tile(float3& o, float3 d, float tx, float ty, float top) {
    constexpr float tile_direction_epsilon = 1e-8f;
    float3 reference = o;
    if (o.z > top && d.z < -tile_direction_epsilon) {
        reference = o + ((top - o.z) / d.z) * d;
    }
    if (reference.x > tx) {
        o.x -= truncf(reference.x / tx) * tx;
    } else if (reference.x < 0.0f) {
        o.x += truncf((tx - reference.x) / tx) * tx;
    }
    if (reference.y > ty) {
        o.y -= truncf(reference.y / ty) * ty;
    } else if (reference.y < 0.0f) {
        o.y += truncf((ty - reference.y) / ty) * ty;
    }
    float advance = 0.0f;
    bool found = false;
    auto consider = [&](float origin, float direction, float size) {
        float distance = -1.0f;
        if (origin > size && direction < -tile_direction_epsilon) {
            distance = (size - origin) / direction;
        } else if (origin < 0.0f && direction > tile_direction_epsilon) {
            distance = -origin / direction;
        }
        if (distance > 0.0f) {
            advance = found ? tile_detail::larger_number(advance, distance) : distance;
            found = true;
        }
    };
    consider(o.x, d.x, tx);
    consider(o.y, d.y, ty);
    if (found) {
        o = o + advance * d;
        const float mx = tile_face_margin(0.0f, tx);
        const float my = tile_face_margin(0.0f, ty);
        o.x = tile_detail::smaller_number(tile_detail::larger_number(o.x, mx), tx - mx);
        o.y = tile_detail::smaller_number(tile_detail::larger_number(o.y, my), ty - my);
    }
    return found;
}

// Whether d lies within the sun cone. The angle is tested by its sine, from
// the cross product in double precision: near 1 a single-precision cosine
// moves in steps of half a percent of the cone's solid angle.
VORA_HD inline bool sees_sun_disk(float3 d, float3 sun) {
    const double dx = d.x, dy = d.y, dz = d.z;
    const double sx = sun.x, sy = sun.y, sz = sun.z;
    const double cx = dy * sz - dz * sy;
    const double cy = dz * sx - dx * sz;
    const double cz = dx * sy - dy * sx;
    const double lengths = (dx * dx + dy * dy + dz * dz) * (sx * sx + sy * sy + sz * sz);
    const double max_sine_squared = 1.0 - sun_cone_cosine * sun_cone_cosine;
    return dx * sx + dy * sy + dz * sz > 0.0 && cx * cx + cy * cy + cz * cz <= max_sine_squared * lengths;
}

}  // namespace vora::embree

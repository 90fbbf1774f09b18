#pragma once

// Starting state of one forward photon, shared by the CPU photon renderers and
// the GPU photon programs: sun or sky, origin, direction, spectral weights and
// the scale that turns weights into energy (area per photon over the
// probability of the chosen source).

#include <math.h>
#include <stdint.h>

#include "physics/hemisphere_sampling.h"
#include "physics/periodic_tile.h"
#include "physics/rng.h"
#include "physics/shading_frame.h"
#include "physics/sky_radiance.h"
#include "platform/portability.h"

namespace vora::embree {

// What emission reads of a scene.
struct PhotonSourceScene {
    float3 sun{};
    const float* params = nullptr;
    int32_t irradiance_offset = 0;
    int32_t directional_sky_offset = -1;
    int32_t hw_sky_offset = -1;
    int32_t sky_offset = -1;
    float3 hw_sky_sun{};
    int32_t repetitions = 0;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    float measurement_plane = 0.0f;
    float min_x = 0.0f, min_y = 0.0f, min_z = 0.0f, max_x = 0.0f, max_y = 0.0f, max_z = 0.0f;

    VORA_HD bool periodic() const { return repetitions > 0 && tile_x > 0.0f && tile_y > 0.0f; }
    VORA_HD bool has_sky() const { return directional_sky_offset >= 0 || hw_sky_offset >= 0 || sky_offset >= 0; }
};

struct PhotonStart {
    float3 origin{};
    float3 direction{};
    double scale = 0.0;
    bool direct = false;  // sun photon; kept for the photon's whole life
    int32_t crossings = 0;  // counted tile crossings the walk starts with
};

namespace photon_emission {

inline constexpr float start_offset = 0.1f;
inline constexpr double pi_d = 3.141592653589793;

// fminf and fmaxf (a NaN gives the other number) without their out-of-line call on the host.
VORA_HD inline float smaller_number(float a, float b) { return b < a || a != a ? b : a; }
VORA_HD inline float larger_number(float a, float b) { return a < b || a != a ? b : a; }

// Radiance of the scene's sky seen in direction v (pointing towards the sky).
// Nothing comes from below the horizon, whichever sky is set.
VORA_HD inline double sky_radiance(const PhotonSourceScene& s, float3 v, int32_t band) {
    if (!(v.z > 0.0f)) {
        return 0.0;
    }
    if (s.directional_sky_offset >= 0) {
        return directional_sky_radiance(s.params, s.directional_sky_offset, v, band);
    }
    if (s.hw_sky_offset >= 0) {
        return hw_sky_radiance(s.params, s.hw_sky_offset, v, band, s.hw_sky_sun);
    }
    if (s.sky_offset >= 0) {
        return s.params[s.sky_offset + band];
    }
    return 0.0;
}

// The same point of the periodic world inside the tile [0, size).
VORA_HD inline float wrap_into_tile(float v, float size) {
    v -= size * floorf(v / size);
    return v >= size || v < 0.0f ? 0.0f : v;
}

// A periodic photon starts inside the tile (from a start beyond a tile face the
// walks would carry it across that face in the wrong direction): at grid
// position u (0..extent) moved by shift, the shift taken into the tile first,
// so that a long one leaves the grid position its resolution.
VORA_HD inline float shifted_in_tile(float u, float shift, float size) {
    return wrap_into_tile(u + wrap_into_tile(shift, size), size);
}

// Start of a photon of direction d that enters the scene box through the face
// point q (inward normal n): start_offset outside the face, on the ray through
// q, so that the face is lit where it was sampled.
VORA_HD inline float3 start_before_face(float3 q, float3 d, float3 n) {
    const float along = dot(d, n);
    return along > 1e-6f ? q - (start_offset / along) * d : q - start_offset * n;
}

// Height a periodic photon starts from: just above the top of the scene, so
// that no geometry it lights lies above its start and no empty space above or
// below the scene costs it tile crossings; above the measurement plane where
// that lies within start_offset over the top. By start_offset, or by a few
// float steps where that would round away.
VORA_HD inline float periodic_start_height(const PhotonSourceScene& s) {
    using photon_emission::larger_number;
    using photon_emission::smaller_number;
    const float top = smaller_number(larger_number(s.measurement_plane, s.max_z), s.max_z + start_offset);
    return top + larger_number(start_offset, 1e-6f * fabsf(top));
}

// Height at which a periodic photon crosses the grid at a uniform point: the
// measurement plane, or its start where the plane lies above that. The grid
// is the tile, so either gives the tile's light.
VORA_HD inline float periodic_aim_height(const PhotonSourceScene& s, float start) {
    return photon_emission::smaller_number(s.measurement_plane, start);
}

// Box area seen from the sources per unit of the grid area that the photons
// share (area_per_photon x photons); 0 for a box without footprint.
VORA_HD inline double box_ratio(float dx, float dy, double total, float extent_x, float extent_y) {
    const double footprint = static_cast<double>(dx) * dy;
    const double grid = static_cast<double>(extent_x) * static_cast<double>(extent_y);
    return footprint > 0.0 && grid > 0.0 ? total / grid : 0.0;
}

VORA_HD inline void emit_sun(const PhotonSourceScene& s, int32_t bands, RNG& rng, double* weights,
                             PhotonStart& photon, float extent_x, float extent_y) {
    const float3 sun = s.sun;
    photon.direct = true;
    photon.direction = -sun;
    const float u1 = rng.uniform();
    const float u2 = rng.uniform();
    double factor = 0.0;
    if (s.periodic()) {
        // Aimed so that the ray crosses the measurement plane at a uniform point of the grid.
        const float h0 = periodic_start_height(s);
        const float h = periodic_aim_height(s, h0);
        const float t = (h0 - h) / sun.z;
        photon.origin = float3{shifted_in_tile(u1 * extent_x, t * sun.x, s.tile_x),
                               shifted_in_tile(u2 * extent_y, t * sun.y, s.tile_y), h0};
        factor = sun.z;
    } else {
        const float dx = s.max_x - s.min_x;
        const float dy = s.max_y - s.min_y;
        const float dz = s.max_z - s.min_z;
        const float a_top = fabsf(sun.z) * dx * dy;
        const float a_x = fabsf(sun.x) * dy * dz;
        const float a_y = fabsf(sun.y) * dx * dz;
        const float total = a_top + a_x + a_y;
        const float u3 = rng.uniform();
        float3 q{};
        float3 n{};
        if (a_top > u3 * total || total <= 0.0f) {
            q = float3{s.min_x + u2 * dx, s.min_y + u1 * dy, s.max_z};
            n = float3{0.0f, 0.0f, -1.0f};
        } else if (a_top + a_x > u3 * total) {
            q = float3{sun.x > 0.0f ? s.max_x : s.min_x, s.min_y + u2 * dy, s.min_z + u1 * dz};
            n = float3{sun.x > 0.0f ? -1.0f : 1.0f, 0.0f, 0.0f};
        } else {
            q = float3{s.min_x + u2 * dx, sun.y > 0.0f ? s.max_y : s.min_y, s.min_z + u1 * dz};
            n = float3{0.0f, sun.y > 0.0f ? -1.0f : 1.0f, 0.0f};
        }
        photon.origin = start_before_face(q, photon.direction, n);
        factor = box_ratio(dx, dy, total, extent_x, extent_y);
    }
    for (int32_t b = 0; b < bands; ++b) {
        weights[b] = static_cast<double>(s.params[s.irradiance_offset + b]) * factor;
    }
}

// False for a direction along the horizon, which never reaches the plane.
VORA_HD inline bool emit_sky(const PhotonSourceScene& s, int32_t bands, RNG& rng, double* weights,
                             PhotonStart& photon, float extent_x, float extent_y) {
    photon.direct = false;
    const float u1 = rng.uniform();
    const float u2 = rng.uniform();
    const float u3 = rng.uniform();
    const float u4 = rng.uniform();
    double factor = pi_d;
    if (s.periodic()) {
        const float3 c = sample_cosine_hemisphere(u1, u2);
        if (!(c.z > 0.0f)) {
            return false;
        }
        photon.direction = float3{c.x, c.y, -c.z};
        const float h0 = periodic_start_height(s);
        const float h = periodic_aim_height(s, h0);
        const float t = (h0 - h) / c.z;
        photon.origin = float3{shifted_in_tile(u3 * extent_x, -t * c.x, s.tile_x),
                               shifted_in_tile(u4 * extent_y, -t * c.y, s.tile_y), h0};
    } else {
        const float u5 = rng.uniform();
        const float dx = s.max_x - s.min_x;
        const float dy = s.max_y - s.min_y;
        const float dz = s.max_z - s.min_z;
        const float top = dx * dy;
        const float side_x = dy * dz;
        const float side_y = dx * dz;
        const float total = top + 2.0f * side_x + 2.0f * side_y;
        const float t = u5 * total;
        float3 q{};
        float3 n{};
        if (top > t || total <= 0.0f) {
            q = float3{s.min_x + u4 * dx, s.min_y + u3 * dy, s.max_z};
            n = float3{0.0f, 0.0f, -1.0f};
        } else if (top + side_x > t) {
            q = float3{s.min_x, s.min_y + u4 * dy, s.min_z + u3 * dz};
            n = float3{1.0f, 0.0f, 0.0f};
        } else if (top + 2.0f * side_x > t) {
            q = float3{s.max_x, s.min_y + u4 * dy, s.min_z + u3 * dz};
            n = float3{-1.0f, 0.0f, 0.0f};
        } else if (top + 2.0f * side_x + side_y > t) {
            q = float3{s.min_x + u4 * dx, s.min_y, s.min_z + u3 * dz};
            n = float3{0.0f, 1.0f, 0.0f};
        } else {
            q = float3{s.min_x + u4 * dx, s.max_y, s.min_z + u3 * dz};
            n = float3{0.0f, -1.0f, 0.0f};
        }
        photon.direction = normalize(to_world(shading_frame_of(n), sample_cosine_hemisphere(u2, u1)));
        photon.origin = start_before_face(q, photon.direction, n);
        factor *= box_ratio(dx, dy, total, extent_x, extent_y);
    }
    // The sky is seen against the direction of travel.
    const float3 towards_sky = -photon.direction;
    for (int32_t b = 0; b < bands; ++b) {
        weights[b] = sky_radiance(s, towards_sky, b) * factor;
    }
    return true;
}

// A periodic photon that would spend its repetition count above the scene
// starts with it spent: its walk then ends at once, as it would past the count.
VORA_HD inline int32_t start_crossings(const PhotonSourceScene& s, const PhotonStart& photon) {
    const float3 lo{s.min_x, s.min_y, s.min_z};
    const float3 hi{s.max_x, s.max_y, s.max_z};
    return s.periodic() && photon_spends_count_above_top(photon.origin, photon.direction, s.repetitions, s.tile_x,
                                                         s.tile_y, lo, hi)
               ? s.repetitions
               : 0;
}

// The photon starts with a largest weight of 1 and its scale takes the rest of
// its energy: Russian roulette, which plays on the weights, then draws the same
// whatever the unit of the sun and sky.
VORA_HD inline void fold_largest_weight_into_scale(double* weights, int32_t bands, PhotonStart& photon) {
    double largest = 0.0;
    for (int32_t b = 0; b < bands; ++b) {
        largest = fmax(largest, weights[b]);
    }
    if (!(largest > 0.0)) {
        return;
    }
    for (int32_t b = 0; b < bands; ++b) {
        weights[b] /= largest;
    }
    photon.scale *= largest;
}

}  // namespace photon_emission

// Seeds rng from photon_index and fills photon and weights (bands values).
// Periodic scenes start photons just above the measurement plane over the
// extent_x by extent_y grid; other scenes start them outside the faces of the
// scene box. Returns false when the photon carries nothing (it still counts in
// the photon total); weights are then left as they were unless zeroed.
VORA_HD inline bool emit_photon(const PhotonSourceScene& s, uint64_t photon_index, int32_t bands, RNG& rng,
                                double* weights, PhotonStart& photon, float extent_x, float extent_y,
                                double area_per_photon, float prob_sun) {
    const float3 sun = s.sun;
    if (bands <= 0) {
        return false;
    }
    rng.seed(photon_index + 1000003ull, 7919ull * photon_index + 1ull);
    for (int32_t b = 0; b < bands; ++b) {
        weights[b] = 0.0;
    }
    // Without a sky every photon is a sun photon, so none is weighted for a
    // source choice that was never made.
    const bool sky = s.has_sky();
    const bool sun_photon = !sky || rng.uniform() < prob_sun;
    if (sun_photon) {
        if (sun.z <= 0.0f || prob_sun <= 0.0f) {
            return false;
        }
        photon_emission::emit_sun(s, bands, rng, weights, photon, extent_x, extent_y);
        photon.scale = sky ? area_per_photon / prob_sun : area_per_photon;
        photon_emission::fold_largest_weight_into_scale(weights, bands, photon);
        photon.crossings = photon_emission::start_crossings(s, photon);
        return true;
    }
    if (prob_sun >= 1.0f) {
        return false;
    }
    if (!photon_emission::emit_sky(s, bands, rng, weights, photon, extent_x, extent_y)) {
        return false;
    }
    photon.scale = area_per_photon / (1.0 - static_cast<double>(prob_sun));
    photon_emission::fold_largest_weight_into_scale(weights, bands, photon);
    photon.crossings = photon_emission::start_crossings(s, photon);
    return true;
}

}  // namespace vora::embree

#include "cpu/photon_source.h"

#include <cmath>

#include "physics/hemisphere_sampling.h"
#include "physics/shading_frame.h"
#include "physics/sky_radiance.h"

namespace vora::embree {
namespace {

constexpr float start_offset = 0.1f;
constexpr double pi_d = 3.141592653589793;

// Radiance of the scene's sky seen in direction v (pointing towards the sky).
// Nothing comes from below the horizon, whichever sky is set.
double sky_radiance(const EmbreeSceneManager& scene, const float* params, float3 v, std::int32_t band) {
    if (!(v.z > 0.0f)) {
        return 0.0;
    }
    if (scene.directional_sky_offset() >= 0) {
        return directional_sky_radiance(params, scene.directional_sky_offset(), v, band);
    }
    if (scene.hw_sky_offset() >= 0) {
        return hw_sky_radiance(params, scene.hw_sky_offset(), v, band, scene.hw_sky_sun());
    }
    if (scene.sky_offset() >= 0) {
        return params[scene.sky_offset() + band];
    }
    return 0.0;
}

// The same point of the periodic world inside the tile [0, size).
float wrap_into_tile(float v, float size) {
    v -= size * std::floor(v / size);
    return v >= size || v < 0.0f ? 0.0f : v;
}

// A periodic photon starts inside the tile: from a start beyond a tile face the
// walks would carry it across that face in the wrong direction.
float3 inside_tile(const EmbreeSceneManager& scene, float3 p) {
    return float3{wrap_into_tile(p.x, scene.tile_size_x()), wrap_into_tile(p.y, scene.tile_size_y()), p.z};
}

bool has_sky(const EmbreeSceneManager& scene) {
    return scene.directional_sky_offset() >= 0 || scene.hw_sky_offset() >= 0 || scene.sky_offset() >= 0;
}

struct SceneBox {
    float min_x, min_y, min_z, max_x, max_y, max_z;
    float dx, dy, dz;
    // Box area seen from the sources per unit of the grid area that the photons
    // share (area_per_photon x photons); 0 for a box without footprint.
    double ratio(double total, float extent_x, float extent_y) const {
        const double footprint = static_cast<double>(dx) * dy;
        const double grid = static_cast<double>(extent_x) * static_cast<double>(extent_y);
        return footprint > 0.0 && grid > 0.0 ? total / grid : 0.0;
    }
};

SceneBox scene_box(const EmbreeSceneManager& scene) {
    const SceneBounds& b = scene.bounds();
    return SceneBox{b.x_min, b.y_min, b.min_height, b.x_max, b.y_max, b.max_height,
                    b.x_max - b.x_min, b.y_max - b.y_min, b.max_height - b.min_height};
}

void emit_sun_photon(const EmbreeSceneManager& scene, std::int32_t bands, RNG& rng, SourcePhoton& photon,
                     float extent_x, float extent_y, float3 sun) {
    photon.direct = true;
    photon.direction = -sun;
    const float u1 = rng.uniform();
    const float u2 = rng.uniform();
    const float* params = scene.spectral_params().data();
    const std::int32_t irradiance = scene.emitter().spectral_offset;
    double factor = 0.0;
    if (photon.periodic) {
        // Aimed so that the ray crosses the measurement plane at a uniform point of the grid.
        const float h = scene.measurement_plane();
        const float h0 = h + start_offset;
        const float t = (h0 - h) / sun.z;
        photon.origin = inside_tile(scene, float3{u1 * extent_x + t * sun.x, u2 * extent_y + t * sun.y, h0});
        factor = sun.z;
    } else {
        const SceneBox box = scene_box(scene);
        const float a_top = std::fabs(sun.z) * box.dx * box.dy;
        const float a_x = std::fabs(sun.x) * box.dy * box.dz;
        const float a_y = std::fabs(sun.y) * box.dx * box.dz;
        const float total = a_top + a_x + a_y;
        const float u3 = rng.uniform();
        if (a_top > u3 * total || total <= 0.0f) {
            photon.origin = float3{box.min_x + u2 * box.dx, box.min_y + u1 * box.dy, box.max_z + start_offset};
        } else if (a_top + a_x > u3 * total) {
            const float x = sun.x > 0.0f ? box.max_x + start_offset : box.min_x - start_offset;
            photon.origin = float3{x, box.min_y + u2 * box.dy, box.min_z + u1 * box.dz};
        } else {
            const float y = sun.y > 0.0f ? box.max_y + start_offset : box.min_y - start_offset;
            photon.origin = float3{box.min_x + u2 * box.dx, y, box.min_z + u1 * box.dz};
        }
        factor = box.ratio(total, extent_x, extent_y);
    }
    for (std::int32_t b = 0; b < bands; ++b) {
        photon.weights[b] = static_cast<double>(params[irradiance + b]) * factor;
    }
}

// False for a direction along the horizon, which never reaches the plane.
bool emit_sky_photon(const EmbreeSceneManager& scene, std::int32_t bands, RNG& rng, SourcePhoton& photon,
                     float extent_x, float extent_y) {
    photon.direct = false;
    const float u1 = rng.uniform();
    const float u2 = rng.uniform();
    const float u3 = rng.uniform();
    const float u4 = rng.uniform();
    const float* params = scene.spectral_params().data();
    double factor = pi_d;
    if (photon.periodic) {
        const float3 c = sample_cosine_hemisphere(u1, u2);
        if (!(c.z > 0.0f)) {
            return false;
        }
        photon.direction = float3{c.x, c.y, -c.z};
        const float h = scene.measurement_plane();
        const float h0 = h + start_offset;
        const float t = (h0 - h) / c.z;
        photon.origin = inside_tile(scene, float3{u3 * extent_x - t * c.x, u4 * extent_y - t * c.y, h0});
    } else {
        const float u5 = rng.uniform();
        const SceneBox box = scene_box(scene);
        const float top = box.dx * box.dy;
        const float side_x = box.dy * box.dz;
        const float side_y = box.dx * box.dz;
        const float total = top + 2.0f * side_x + 2.0f * side_y;
        const float s = u5 * total;
        float3 n{};
        if (top > s || total <= 0.0f) {
            photon.origin = float3{box.min_x + u4 * box.dx, box.min_y + u3 * box.dy, box.max_z + start_offset};
            n = float3{0.0f, 0.0f, -1.0f};
        } else if (top + side_x > s) {
            photon.origin = float3{box.min_x - start_offset, box.min_y + u4 * box.dy, box.min_z + u3 * box.dz};
            n = float3{1.0f, 0.0f, 0.0f};
        } else if (top + 2.0f * side_x > s) {
            photon.origin = float3{box.max_x + start_offset, box.min_y + u4 * box.dy, box.min_z + u3 * box.dz};
            n = float3{-1.0f, 0.0f, 0.0f};
        } else if (top + 2.0f * side_x + side_y > s) {
            photon.origin = float3{box.min_x + u4 * box.dx, box.min_y - start_offset, box.min_z + u3 * box.dz};
            n = float3{0.0f, 1.0f, 0.0f};
        } else {
            photon.origin = float3{box.min_x + u4 * box.dx, box.max_y + start_offset, box.min_z + u3 * box.dz};
            n = float3{0.0f, -1.0f, 0.0f};
        }
        photon.direction = normalize(to_world(shading_frame_of(n), sample_cosine_hemisphere(u2, u1)));
        factor *= box.ratio(total, extent_x, extent_y);
    }
    // The sky is seen against the direction of travel.
    const float3 towards_sky = -photon.direction;
    for (std::int32_t b = 0; b < bands; ++b) {
        photon.weights[b] = sky_radiance(scene, params, towards_sky, b) * factor;
    }
    return true;
}

}  // namespace

bool emit_source_photon(const EmbreeSceneManager& scene, std::int64_t photon_index, std::int32_t bands, RNG& rng,
                        SourcePhoton& photon, float extent_x, float extent_y, double area_per_photon,
                        float prob_sun) {
    const float3 sun = scene.emitter().direction;
    if (std::fabs(sun.z) < 0.01f || bands <= 0) {
        return false;
    }
    const auto index = static_cast<std::uint64_t>(photon_index);
    rng.seed(index + 1000003ull, 7919ull * index + 1ull);
    photon.weights.assign(static_cast<std::size_t>(bands), 0.0);
    photon.periodic = scene.repetition_count() > 0 && scene.tile_size_x() > 0.0f && scene.tile_size_y() > 0.0f;
    photon.periodic_count = scene.repetition_count();

    // Without a sky every photon is a sun photon, so none is weighted for a
    // source choice that was never made.
    const bool sky = has_sky(scene);
    const bool sun_photon = !sky || rng.uniform() < prob_sun;
    if (sun_photon) {
        if (sun.z <= 0.0f || prob_sun <= 0.0f) {
            return false;
        }
        emit_sun_photon(scene, bands, rng, photon, extent_x, extent_y, sun);
        photon.scale = sky ? area_per_photon / prob_sun : area_per_photon;
        return true;
    }
    if (prob_sun >= 1.0f) {
        return false;
    }
    if (!emit_sky_photon(scene, bands, rng, photon, extent_x, extent_y)) {
        return false;
    }
    photon.scale = area_per_photon / (1.0 - static_cast<double>(prob_sun));
    return true;
}

}  // namespace vora::embree

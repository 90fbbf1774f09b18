// Backward (camera) paths: one thread per pixel of the launch's tile, the
// chunk's samples one after another, the same paths as the CPU renderer's
// surface and turbid tracers (seeding, sun and sky, BSDF sampling, Russian
// roulette, leaf collisions inside optical turbid media).

#include "physics/backward_path_steps.h"
#include "physics/camera_ray_entry.h"
#include "physics/leaf_normal_sampling.h"
#include "physics/leaf_sif_source.h"
#include "physics/optical_products.h"
#include "physics/periodic_tile.h"
#include "physics/planck.h"
#include "physics/ray_offset.h"
#include "physics/rng.h"
#include "physics/sensor_model.h"
#include "physics/shading_frame.h"
#include "physics/turbid_path_steps.h"
#include "program_support.h"

using namespace vora;

namespace {

constexpr float trace_t_min = 1e-4f;
constexpr float trace_t_max = 1e30f;
constexpr float terrain_back_off = 100000.0f;
constexpr int max_bands = 128;

enum : uint8_t { optical_mode = 0, thermal_mode = 1, sif_only_mode = 2 };

struct PathState {
    float3 origin;
    float3 direction;
    RNG rng;
    int32_t bounces;
    int32_t tile_crossings;
    bool from_tile_face;  // the current ray came in through a tile face
    embree::TileStretch stretch;  // the straight stretch it wraps along, while it does
    int32_t hits;
    double throughput[max_bands];
    double radiance[max_bands];
};

struct PixelContext {
    const LaunchParams* p;
    const SceneData* s;
    int64_t pixel;          // row x width + column
    int64_t image_values;   // height x width x bands
    int32_t bands;
    float3 sun;
    const float* sun_irradiance;
    bool tiled;
};

__forceinline__ __device__ void add_light(const PixelContext& c, PathState& path, int32_t band, double value,
                                          OpticalEventComponent component) {
    path.radiance[band] += value;
    const int64_t j = c.pixel * c.bands + band;
    if (c.p->event_aov != nullptr) {
        c.p->event_aov[static_cast<int64_t>(component) * c.image_values + j] += value;
    }
    if (c.p->scattering_order != nullptr) {
        const int32_t last = c.p->max_output_order + 1;
        const int32_t bin = path.hits < last ? path.hits : last;
        c.p->scattering_order[bin * c.image_values + j] += value;
    }
}

// Shadow test towards the sun, continued through the neighbouring tiles of
// a periodic scene.
__device__ bool occluded_periodic(const SceneData& s, float3 origin, float3 d) {
    return programs::occluded_periodic(s, origin, d, trace_t_min);
}

// Whether the tile face the path's ray crosses next counts against the
// scene's repetition count.
__device__ bool tile_crossing_counts(const PixelContext& c, const PathState& path) {
    const SceneData& s = *c.s;
    return embree::tile_crossing_counts(path.origin, path.direction, s.tile_x, s.tile_y, s.bounds_min[2],
                                        s.bounds_max[2]);
}

// The part of the path's next ray that lies in the tile while the path wraps
// at the tile faces; the whole ray otherwise.
__device__ embree::TileSegment next_tile_segment(const PixelContext& c, const PathState& path) {
    const SceneData& s = *c.s;
    return embree::tile_segment(path.origin, path.direction,
                                c.tiled && embree::tile_crossing_allowed(path.origin, path.direction,
                                                                         path.tile_crossings, s.repetitions, s.tile_x,
                                                                         s.tile_y, s.bounds_min[2], s.bounds_max[2]),
                                s.tile_x, s.tile_y, path.from_tile_face);
}

__device__ void escape(const PixelContext& c, PathState& path) {
    const SceneData& s = *c.s;
    const float3 d = path.direction;
    if (path.bounces == 0 && s.run_mode == optical_mode && c.sun_irradiance != nullptr &&
        embree::sees_sun_disk(d, c.sun)) {
        for (int32_t b = 0; b < c.bands; ++b) {
            const double radiance = embree::sun_disk_radiance(c.sun_irradiance[b]);
            add_light(c, path, b, radiance * path.throughput[b], OpticalEventComponent::Environment);
        }
        return;
    }
    if (s.run_mode == sif_only_mode) {
        return;
    }
    const embree::SkySelection skies{s.directional_sky_offset, s.hw_sky_offset, s.sky_offset, s.hw_sky_sun};
    for (int32_t b = 0; b < c.bands; ++b) {
        double sky = 0.0;
        if (!embree::sky_radiance(s.spectral_params, skies, d, b, sky)) {
            return;
        }
        add_light(c, path, b, sky * path.throughput[b], OpticalEventComponent::Environment);
    }
}

__device__ void add_surface_emission(const PixelContext& c, PathState& path, const backend::RayHit& hit,
                                     const MaterialData& material) {
    const SceneData& s = *c.s;
    const int32_t g = hit.global_primitive_id;
    if (s.run_mode == sif_only_mode) {
        if (s.primitive_sif_spectra != nullptr && s.sif_band_count == c.bands && g >= 0 && g < s.primitive_count) {
            for (int32_t b = 0; b < c.bands; ++b) {
                const double sif = s.primitive_sif_spectra[static_cast<int64_t>(b) * s.primitive_count + g];
                add_light(c, path, b, sif * path.throughput[b], OpticalEventComponent::Emission);
            }
        }
        return;
    }
    if (s.run_mode != thermal_mode) {
        return;
    }
    const float temperature =
        embree::surface_temperature(s.primitive_temperatures, g, material.scalar_params, [&] {
            return occluded_periodic(s, embree::offset_ray_origin(hit.position, hit.geometric_normal, c.sun), c.sun);
        });
    if (!(temperature > 0.0f) || s.thermal_wavelengths == nullptr) {
        return;
    }
    const embree::ThermalEmissivity thermal = embree::surface_emissivity(true, s.primitive_emissivities, g);
    for (int32_t b = 0; b < c.bands; ++b) {
        const float emissivity = thermal.of_band(material, s.spectral_params, b);
        const double value = static_cast<double>(planck_radiance(s.thermal_wavelengths[b], temperature)) *
                             static_cast<double>(emissivity);
        add_light(c, path, b, value * path.throughput[b], OpticalEventComponent::Emission);
    }
}

// Sun light scattered by a surface towards wo, attenuated by transmittance.
__device__ void add_sun_light(const PixelContext& c, PathState& path, const MaterialData& material, bool back_face,
                              float3 wo, float3 wi_sun, double transmittance) {
    for (int32_t b = 0; b < c.bands; ++b) {
        const double value = embree::scattered_sun_light(material, c.s->spectral_params, c.bands, b, back_face, wo,
                                                         wi_sun, path.throughput[b], c.sun_irradiance[b],
                                                         transmittance);
        add_light(c, path, b, value, OpticalEventComponent::Surface);
    }
}

// Samples the next direction at a surface hit, plays Russian roulette and
// sets the next ray; false when the path ends.
__device__ bool scatter_at_surface(const PixelContext& c, PathState& path, const backend::RayHit& hit,
                                   const MaterialData& material, const embree::ShadingFrame& frame, float3 wo) {
    const SceneData& s = *c.s;
    float3 wi{};
    const embree::ThermalEmissivity emissivity =
        embree::surface_emissivity(s.run_mode == thermal_mode, s.primitive_emissivities, hit.global_primitive_id);
    if (!embree::scatter_throughput(material, s.spectral_params, c.bands, hit.is_back_face, emissivity, wo,
                                    path.bounces, c.p->rr_depth, path.rng, path.throughput, wi)) {
        return false;
    }
    path.direction = normalize(embree::to_world(frame, wi));
    path.origin = embree::offset_ray_origin(hit.position, hit.geometric_normal, path.direction);
    path.bounces += 1;
    return path.bounces < c.p->max_depth;
}

// Light gathered at a surface hit, then the next direction; false when the
// path ends there.
__device__ bool interact(const PixelContext& c, PathState& path, const backend::RayHit& hit) {
    const SceneData& s = *c.s;
    path.hits += 1;
    if (hit.material_id < 0 || hit.material_id >= s.material_count) {
        return false;
    }
    const MaterialData& material = s.materials[hit.material_id];
    const embree::ShadingFrame frame = embree::shading_frame_of(hit.normal);
    const float3 wo = embree::to_local(frame, -path.direction);
    add_surface_emission(c, path, hit, material);
    if (s.run_mode == optical_mode && c.sun_irradiance != nullptr) {
        const float3 wi_sun = embree::to_local(frame, c.sun);
        if (wi_sun.z > 0.0f || material.type == MaterialType::DiffuseTransmitting) {
            const float3 origin = embree::shadow_ray_origin(hit.position, hit.geometric_normal, c.sun,
                                                            c.tiled ? s.tile_x : 0.0f, c.tiled ? s.tile_y : 0.0f);
            if (!occluded_periodic(s, origin, c.sun)) {
                add_sun_light(c, path, material, hit.is_back_face, wo, wi_sun, 1.0);
            }
        }
    }
    return scatter_at_surface(c, path, hit, material, frame, wo);
}

// Seeding, primary ray, terrain following, tally reset and entry into the
// periodic tile; false when the sensor makes no ray for this pixel.
__device__ bool start_path(const PixelContext& c, int32_t x, int32_t y, int32_t pass, PathState& path) {
    const SceneData& s = *c.s;
    for (int32_t b = 0; b < c.bands; ++b) {
        path.throughput[b] = 1.0;
        path.radiance[b] = 0.0;
    }
    path.bounces = 0;
    path.tile_crossings = 0;
    path.from_tile_face = false;
    path.hits = 0;
    const auto q = static_cast<uint64_t>(c.pixel);
    const auto p = static_cast<uint64_t>(pass);
    path.rng.seed(q + 1000003ull * p, 7919ull * p + 1ull);
    const float jx = path.rng.uniform();
    const float jy = path.rng.uniform();
    if (!sensor::generate_primary_ray(s.sensor, x, y, jx, jy, path.origin, path.direction)) {
        return false;
    }
    if (s.terrain_following != 0 && s.sensor.type == 0) {
        const float3 o = path.origin;
        const float3 d = path.direction;
        const float t = -o.z / d.z;
        if (isfinite(t)) {
            const float3 probe{o.x + t * d.x, o.y + t * d.y, o.z};
            const backend::RayHit ground =
                programs::trace_closest(s.ias_handle, probe, float3{0.0f, 0.0f, -1.0f}, trace_t_min, trace_t_max);
            if (ground.hit) {
                const float3 terrain{probe.x, probe.y, o.z - ground.t};
                path.origin = terrain - terrain_back_off * d;
            }
        }
    }
    if (c.tiled && embree::enter_tile(path.origin, path.direction, s.tile_x, s.tile_y, s.bounds_max[2])) {
        path.from_tile_face = true;
        path.stretch = embree::TileStretch(path.origin, path.direction);
    }
    return true;
}

// One path of pixel (x, y) and pass through a scene of surfaces only; its
// radiance lands in path.radiance.
__device__ void trace_path(const PixelContext& c, int32_t x, int32_t y, int32_t pass, PathState& path) {
    const SceneData& s = *c.s;
    if (!start_path(c, x, y, pass, path) || c.p->max_depth < 1) {
        return;
    }
    for (;;) {
        const embree::TileSegment segment = next_tile_segment(c, path);
        const backend::RayHit hit =
            embree::trace_tile_segment(path.stretch, path.from_tile_face, path.origin, path.direction, segment,
                                       [&](float3 o, float3 d, float t_min, float t_max) {
                                           return programs::trace_tiled(s, o, d, t_min, t_max);
                                       });
        const bool on_stretch = path.from_tile_face;
        path.from_tile_face = false;
        if (!hit.hit) {
            if (segment.exit.axis >= 0) {
                path.from_tile_face = true;
                // False where no later tile holds anything the path can meet.
                if (embree::wrap_ray_walk(path.stretch, on_stretch, path.origin, path.direction, path.tile_crossings,
                                          s.repetitions, *s.height_bands, s.tile_x, s.tile_y, s.bounds_min[2],
                                          s.bounds_max[2])) {
                    continue;
                }
            }
            escape(c, path);
            return;
        }
        if (!interact(c, path, hit)) {
            return;
        }
    }
}

}  // namespace

#include "raygen_backward_turbid.h"

namespace {

// Runs the chunk's samples of this thread's pixel with trace(c, x, y, pass,
// path) and adds them to the film and the diagnostic sums.
template <class Trace>
__device__ void render_pixel(const Trace& trace) {
    const LaunchParams& p = programs::launch_params();
    const SceneData& s = p.scene;
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<int32_t>(index.x);
    const int32_t y = p.tile_row_offset + static_cast<int32_t>(index.y);
    if (x >= s.sensor.width || y >= s.sensor.height || s.band_count > max_bands) {
        return;
    }
    PixelContext c;
    c.p = &p;
    c.s = &s;
    c.pixel = static_cast<int64_t>(y) * s.sensor.width + x;
    c.bands = s.band_count;
    c.image_values = static_cast<int64_t>(s.sensor.width) * s.sensor.height * s.band_count;
    // The emitter block holds the direction as the caller gave it.
    c.sun = float3{0.0f, 0.0f, 0.0f};
    if (s.emitter != nullptr) {
        const float3 d = s.emitter->direction;
        const double norm = sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
        if (norm > 0.0 && isfinite(norm)) {
            c.sun = float3{float(d.x / norm), float(d.y / norm), float(d.z / norm)};
        }
    }
    const bool has_sun = c.sun.x != 0.0f || c.sun.y != 0.0f || c.sun.z != 0.0f;
    c.sun_irradiance =
        has_sun && s.run_mode == optical_mode ? s.spectral_params + s.emitter->spectral_offset : nullptr;
    c.tiled = s.repetitions > 0 && s.tile_x > 0.0f && s.tile_y > 0.0f;
    const double inv_spp = 1.0 / static_cast<double>(p.samples_per_pixel);
    PathState path;
    for (int32_t k = 0; k < p.chunk_samples; ++k) {
        trace(c, x, y, p.sample_offset + k, path);
        for (int32_t b = 0; b < c.bands; ++b) {
            const int64_t j = c.pixel * c.bands + b;
            const double r = path.radiance[b];
            p.film[j] += r * inv_spp;
            if (p.diagnostic_sum != nullptr) {
                p.diagnostic_sum[j] += r;
                p.diagnostic_sumsq[j] += r * r;
            }
        }
    }
}

}  // namespace

extern "C" __global__ void __raygen__backward() {
    render_pixel([](const PixelContext& c, int32_t x, int32_t y, int32_t pass, PathState& path) {
        trace_path(c, x, y, pass, path);
    });
}

extern "C" __global__ void __raygen__backward_turbid() {
    render_pixel([](const PixelContext& c, int32_t x, int32_t y, int32_t pass, PathState& path) {
        trace_turbid_path(c, x, y, pass, path);
    });
}

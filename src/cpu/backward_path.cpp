#include "cpu/backward_path.h"

#include <algorithm>
#include <cmath>

#include "physics/backward_path_steps.h"
#include "physics/camera_ray_entry.h"
#include "physics/planck.h"
#include "physics/ray_offset.h"
#include "physics/sensor_model.h"
#include "physics/sky_radiance.h"
#include "physics/surface_sampling.h"

namespace vora::embree {
namespace {

constexpr float trace_t_min = 1e-4f;
constexpr float trace_t_max = 1e30f;
constexpr float terrain_back_off = 100000.0f;

// Puts the camera ray of an orthographic terrain-following sensor through the
// terrain below the point where it crosses z = 0.
void follow_terrain(const BackwardRenderContext& ctx, BackwardPath& path) {
    const float3 o = path.origin;
    const float3 d = path.direction;
    const float s = -o.z / d.z;
    // A horizontal ray has no ground crossing and stays as it is.
    if (!std::isfinite(s)) {
        return;
    }
    const float3 probe{o.x + s * d.x, o.y + s * d.y, o.z};
    const backend::RayHit hit = ctx.scene.trace_ray(probe, float3{0.0f, 0.0f, -1.0f}, trace_t_min, trace_t_max);
    if (hit.hit) {
        const float3 terrain{probe.x, probe.y, o.z - hit.t};
        path.origin = terrain - terrain_back_off * d;
    }
}

// The scene's per-primitive emissivities when there is one per primitive.
const float* primitive_emissivities(const BackwardRenderContext& ctx) {
    const std::vector<float>& values = ctx.scene.primitive_emissivities();
    return values.size() == static_cast<std::size_t>(ctx.n_primitives) && !values.empty() ? values.data() : nullptr;
}

}  // namespace

BackwardThreadScratch::BackwardThreadScratch(std::int32_t bands, const OpticalProductRequest& request)
    : throughput(static_cast<std::size_t>(bands)), radiance(static_cast<std::size_t>(bands)) {
    if (request.event_aov) {
        components.resize(4 * static_cast<std::size_t>(bands));
    }
    if (request.scattering_order) {
        orders.resize(static_cast<std::size_t>(request.max_output_order + 2) * static_cast<std::size_t>(bands));
    }
}

bool begin_backward_path(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y, std::int32_t pass,
                         BackwardPath& path) {
    const auto q = static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(ctx.sensor.width) +
                   static_cast<std::uint64_t>(x);
    const auto p = static_cast<std::uint64_t>(pass);
    path = BackwardPath{};
    path.rng.seed(q + 1000003ull * p, 7919ull * p + 1ull);
    const float jx = path.rng.uniform();
    const float jy = path.rng.uniform();
    if (!sensor::generate_primary_ray(ctx.sensor, x, y, jx, jy, path.origin, path.direction)) {
        return false;
    }
    if (ctx.scene.terrain_following() && ctx.sensor.type == 0) {
        follow_terrain(ctx, path);
    }
    if (ctx.tiled &&
        enter_tile(path.origin, path.direction, ctx.tile_x, ctx.tile_y, ctx.scene.bounds().max_height)) {
        path.from_tile_face = true;
        path.stretch = TileStretch(path.origin, path.direction);
    }
    return true;
}

void reset_path_tallies(BackwardThreadScratch& scratch) {
    std::fill(scratch.throughput.begin(), scratch.throughput.end(), 1.0);
    std::fill(scratch.radiance.begin(), scratch.radiance.end(), 0.0);
    std::fill(scratch.components.begin(), scratch.components.end(), 0.0);
    std::fill(scratch.orders.begin(), scratch.orders.end(), 0.0);
}

bool start_backward_path(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y, std::int32_t pass,
                         BackwardPath& path, BackwardThreadScratch& scratch) {
    if (!begin_backward_path(ctx, x, y, pass, path)) {
        return false;
    }
    reset_path_tallies(scratch);
    return true;
}

void escape_backward_path(const BackwardRenderContext& ctx, const BackwardPath& path,
                          BackwardThreadScratch& scratch) {
    const float3 d = path.direction;
    if (path.bounces == 0 && ctx.mode == RenderMode::optical && ctx.sun_irradiance != nullptr &&
        sees_sun_disk(d, ctx.sun)) {
        for (std::int32_t b = 0; b < ctx.bands; ++b) {
            const double radiance = sun_disk_radiance(ctx.sun_irradiance[b]);
            add_path_light(ctx, path, scratch, b, radiance * scratch.throughput[b], OpticalEventComponent::Environment);
        }
        return;
    }
    if (ctx.mode == RenderMode::sif_only) {
        return;
    }
    const EmbreeSceneManager& scene = ctx.scene;
    const SkySelection skies{scene.directional_sky_offset(), scene.hw_sky_offset(), scene.sky_offset(),
                             scene.hw_sky_sun()};
    for (std::int32_t b = 0; b < ctx.bands; ++b) {
        double sky = 0.0;
        if (!sky_radiance(ctx.params, skies, d, b, sky)) {
            return;
        }
        add_path_light(ctx, path, scratch, b, sky * scratch.throughput[b], OpticalEventComponent::Environment);
    }
}

void add_surface_emission(const BackwardRenderContext& ctx, const BackwardPath& path, BackwardThreadScratch& scratch,
                          const backend::RayHit& hit, const MaterialData& material) {
    const std::int32_t g = hit.global_primitive_id;
    if (ctx.mode == RenderMode::sif_only) {
        if (ctx.primitive_sif != nullptr && g >= 0 && g < ctx.n_primitives) {
            for (std::int32_t b = 0; b < ctx.bands; ++b) {
                const double sif = ctx.primitive_sif[static_cast<std::int64_t>(b) * ctx.n_primitives + g];
                add_path_light(ctx, path, scratch, b, sif * scratch.throughput[b], OpticalEventComponent::Emission);
            }
        }
        return;
    }
    if (ctx.mode != RenderMode::thermal) {
        return;
    }
    const EmbreeSceneManager& scene = ctx.scene;
    const std::vector<float>& temperatures = scene.primitive_temperatures();
    const bool overridden = temperatures.size() == static_cast<std::size_t>(ctx.n_primitives);
    const float temperature =
        surface_temperature(overridden ? temperatures.data() : nullptr, g, material.scalar_params, [&] {
            return scene.occluded_periodic(offset_ray_origin(hit.position, hit.geometric_normal, ctx.sun), ctx.sun,
                                           ctx.sun_grid);
        });
    if (!(temperature > 0.0f)) {
        return;
    }
    const std::vector<float>& wavelengths = scene.band_wavelengths();
    const std::int32_t emitting = std::min<std::int32_t>(ctx.bands, static_cast<std::int32_t>(wavelengths.size()));
    const ThermalEmissivity thermal = surface_emissivity(true, primitive_emissivities(ctx), g);
    for (std::int32_t b = 0; b < emitting; ++b) {
        const float emissivity = thermal.of_band(material, ctx.params, b);
        const double value = static_cast<double>(planck_radiance(wavelengths[static_cast<std::size_t>(b)], temperature)) *
                             static_cast<double>(emissivity);
        add_path_light(ctx, path, scratch, b, value * scratch.throughput[b], OpticalEventComponent::Emission);
    }
}

void add_sun_light(const BackwardRenderContext& ctx, const BackwardPath& path, BackwardThreadScratch& scratch,
                   const MaterialData& material, bool back_face, float3 wo, float3 wi_sun, double transmittance,
                   OpticalEventComponent component) {
    for (std::int32_t b = 0; b < ctx.bands; ++b) {
        const double value = scattered_sun_light(material, ctx.params, ctx.bands, b, back_face, wo, wi_sun,
                                                 scratch.throughput[b], ctx.sun_irradiance[b], transmittance);
        add_path_light(ctx, path, scratch, b, value, component);
    }
}

bool scatter_at_surface(const BackwardRenderContext& ctx, BackwardPath& path, BackwardThreadScratch& scratch,
                        const backend::RayHit& hit, const MaterialData& material, const ShadingFrame& frame,
                        float3 wo) {
    float3 wi{};
    const bool thermal = ctx.mode == RenderMode::thermal;
    const ThermalEmissivity emissivity =
        surface_emissivity(thermal, thermal ? primitive_emissivities(ctx) : nullptr, hit.global_primitive_id);
    if (!scatter_throughput(material, ctx.params, ctx.bands, hit.is_back_face, emissivity, wo, path.bounces,
                            ctx.rr_depth, path.rng, scratch.throughput.data(), wi)) {
        return false;
    }
    path.direction = normalize(to_world(frame, wi));
    path.origin = offset_ray_origin(hit.position, hit.geometric_normal, path.direction);
    path.bounces += 1;
    return path.bounces < ctx.max_depth;
}

void finish_backward_path(const BackwardRenderContext& ctx, std::int64_t q, const BackwardThreadScratch& scratch,
                          const BackwardAccumulators& sums) {
    const std::int64_t bands = ctx.bands;
    const std::int64_t n = sums.image_values;
    const std::int64_t orders = static_cast<std::int64_t>(scratch.orders.size()) / (bands > 0 ? bands : 1);
    for (std::int64_t b = 0; b < bands; ++b) {
        const std::int64_t j = q * bands + b;
        const double radiance = scratch.radiance[static_cast<std::size_t>(b)];
        sums.sum[j] += radiance;
        if (sums.sumsq != nullptr) {
            sums.sumsq[j] += radiance * radiance;
        }
        if (sums.events != nullptr) {
            for (std::int64_t c = 0; c < 4; ++c) {
                sums.events[c * n + j] += scratch.components[static_cast<std::size_t>(c * bands + b)];
            }
        }
        if (sums.orders != nullptr) {
            for (std::int64_t o = 0; o < orders; ++o) {
                sums.orders[o * n + j] += scratch.orders[static_cast<std::size_t>(o * bands + b)];
            }
        }
    }
}

}  // namespace vora::embree

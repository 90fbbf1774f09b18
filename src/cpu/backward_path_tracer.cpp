#include "cpu/backward_path.h"

#include <array>

#include "physics/periodic_tile.h"
#include "physics/ray_offset.h"

namespace vora::embree {
namespace {

// Moves the path across the tile face it leaves through to the opposite face
// (wrap_ray_walk), along the stretch it is on when it came in through a face
// (on_stretch); false when no later tile holds anything it can hit.
bool wrap_across_tile(const BackwardRenderContext& ctx, BackwardPath& path, bool on_stretch) {
    const SceneBounds& bounds = ctx.scene.bounds();
    float3 wrapped = path.origin;
    if (!wrap_ray_walk(path.stretch, on_stretch, wrapped, path.direction, path.tile_crossings, ctx.repetitions,
                       ctx.scene.height_bands(), ctx.tile_x, ctx.tile_y, bounds.min_height, bounds.max_height)) {
        return false;
    }
    path.origin = wrapped;
    path.from_tile_face = true;
    return true;
}

// Where the sun is tested from a surface hit, the same for the packet of first
// hits as one by one; false when no sun ray is traced from there.
bool sun_ray_origin(const BackwardRenderContext& ctx, const backend::RayHit& hit, const MaterialData& material,
                    float3 wi_sun, float3& origin) {
    if (ctx.mode != RenderMode::optical || ctx.sun_irradiance == nullptr) {
        return false;
    }
    if (!(wi_sun.z > 0.0f || material.type == MaterialType::DiffuseTransmitting)) {
        return false;
    }
    origin = shadow_ray_origin(hit.position, hit.geometric_normal, ctx.sun, ctx.tiled ? ctx.tile_x : 0.0f,
                               ctx.tiled ? ctx.tile_y : 0.0f);
    return true;
}

// Light gathered at a surface hit; false when the path ends there. The sun's
// visibility is traced here unless sun_occluded gives it.
bool interact(const BackwardRenderContext& ctx, BackwardPath& path, BackwardThreadScratch& scratch,
              const backend::RayHit& hit, const bool* sun_occluded) {
    path.hits += 1;
    const MaterialData* material = hit_material(ctx, hit);
    if (material == nullptr) {
        return false;
    }
    const ShadingFrame frame = shading_frame_of(hit.normal);
    const float3 wo = to_local(frame, -path.direction);
    add_surface_emission(ctx, path, scratch, hit, *material);
    const float3 wi_sun = to_local(frame, ctx.sun);
    float3 origin{};
    if (sun_ray_origin(ctx, hit, *material, wi_sun, origin) &&
        !(sun_occluded != nullptr ? *sun_occluded : ctx.scene.occluded_periodic(origin, ctx.sun, ctx.sun_grid))) {
        add_sun_light(ctx, path, scratch, *material, hit.is_back_face, wo, wi_sun, 1.0, OpticalEventComponent::Surface);
    }
    return scatter_at_surface(ctx, path, scratch, hit, *material, frame, wo);
}

// Follows a started path from the first hit of its camera ray, traced here
// unless camera_hit gives it (with the sun's visibility there when known),
// until it ends.
void follow_backward_path(const BackwardRenderContext& ctx, BackwardPath& path, BackwardThreadScratch& scratch,
                          const backend::RayHit* camera_hit, const bool* sun_occluded) {
    for (bool first = true;; first = false) {
        const TileSegment segment = next_tile_segment(ctx, path);
        // Each hit is made in place: a copy of one just written would stall on its stores.
        const backend::RayHit hit =
            first && camera_hit != nullptr
                ? *camera_hit
                : trace_tile_segment(path.stretch, path.from_tile_face, path.origin, path.direction, segment,
                                     [&](float3 o, float3 d, float t_min, float t_max) {
                                         return ctx.scene.trace_tiled(o, d, t_min, t_max);
                                     });
        const bool on_stretch = path.from_tile_face;
        path.from_tile_face = false;
        if (!hit.hit) {
            if (segment.exit.axis >= 0 && wrap_across_tile(ctx, path, on_stretch)) {
                continue;
            }
            escape_backward_path(ctx, path, scratch);
            return;
        }
        if (!interact(ctx, path, scratch, hit, first ? sun_occluded : nullptr)) {
            return;
        }
    }
}

}  // namespace

// A pixel's camera rays start close together and run parallel, and so do the
// sun rays from their first hits: eight at a time, both are traced as packets;
// the rest of each path, scattered every way, ray by ray. A packet with idle
// lanes costs more than its rays one by one, so passes that fill no packet
// are traced alone.
void trace_backward_pixel_passes(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y, std::int32_t first,
                                 std::int32_t end, BackwardThreadScratch& scratch, const BackwardAccumulators& sums) {
    constexpr std::int32_t lanes = embree_api::packet_size;
    const std::int64_t q = static_cast<std::int64_t>(y) * ctx.sensor.width + x;
    std::int32_t pass = first;
    for (; ctx.ray_packets && ctx.max_depth >= 1 && end - pass >= lanes; pass += lanes) {
        std::array<BackwardPath, lanes> paths;
        std::array<bool, lanes> started{};
        std::array<float3, lanes> origins{};
        std::array<float3, lanes> directions{};
        std::array<float, lanes> t_min{};
        std::array<float, lanes> t_max{};
        for (std::int32_t k = 0; k < lanes; ++k) {
            started[k] = begin_backward_path(ctx, x, y, pass + k, paths[k]);
            origins[k] = paths[k].origin;
            directions[k] = paths[k].direction;
            const TileSegment segment = next_tile_segment(ctx, paths[k]);
            t_min[k] = segment.t_min;
            t_max[k] = segment.t_max;
        }
        std::array<backend::RayHit, lanes> hits{};
        ctx.scene.trace_ray_packet(lanes, origins.data(), directions.data(), started.data(), t_min.data(), t_max.data(),
                                   hits.data());
        // With a grid, the sun rays of the first hits are cheaper one by one.
        const bool sun_packet = ctx.sun_grid == nullptr;
        std::array<bool, lanes> lit_from{};
        std::array<bool, lanes> occluded{};
        if (sun_packet) {
            for (std::int32_t k = 0; k < lanes; ++k) {
                const MaterialData* material = started[k] && hits[k].hit ? hit_material(ctx, hits[k]) : nullptr;
                if (material != nullptr) {
                    const float3 wi_sun = to_local(shading_frame_of(hits[k].normal), ctx.sun);
                    lit_from[k] = sun_ray_origin(ctx, hits[k], *material, wi_sun, origins[k]);
                }
            }
            ctx.scene.occluded_periodic_packet(lanes, origins.data(), ctx.sun, lit_from.data(), occluded.data());
        }
        for (std::int32_t k = 0; k < lanes; ++k) {
            if (started[k]) {
                reset_path_tallies(scratch);
                follow_backward_path(ctx, paths[k], scratch, &hits[k], lit_from[k] ? &occluded[k] : nullptr);
                finish_backward_path(ctx, q, scratch, sums);
            }
        }
    }
    for (; pass < end; ++pass) {
        BackwardPath path;
        if (!start_backward_path(ctx, x, y, pass, path, scratch)) {
            continue;
        }
        if (ctx.max_depth >= 1) {
            follow_backward_path(ctx, path, scratch, nullptr, nullptr);
        }
        finish_backward_path(ctx, q, scratch, sums);
    }
}

}  // namespace vora::embree

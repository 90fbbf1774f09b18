#include "cpu/backward_path.h"
#include "physics/periodic_tile.h"
#include "physics/ray_offset.h"

namespace vora::embree {
namespace {

// Moves the path across the tile face it leaves through to the opposite face;
// false when it leaves through no side face, or when it comes back in above
// (below) the scene heading up (down): no later tile holds anything it can hit.
bool wrap_across_tile(const BackwardRenderContext& ctx, BackwardPath& path) {
    const TileExit exit = periodic_tile_exit_distance(path.origin, path.direction, ctx.tile_x, ctx.tile_y);
    if (exit.axis < 0) {
        return false;
    }
    const float3 wrapped = wrap_to_opposite_face(path.origin, path.direction, exit, ctx.tile_x, ctx.tile_y);
    const SceneBounds& bounds = ctx.scene.bounds();
    if (ray_leaves_height_range(wrapped, path.direction, bounds.min_height, bounds.max_height)) {
        return false;
    }
    path.origin = wrapped;
    path.tile_crossings += 1;
    return true;
}

constexpr int lanes = EmbreeSceneManager::ray_packet_size;

// What a surface hit of one lane keeps between its shadow ray and its scattering.
struct LaneInteraction {
    const MaterialData* material = nullptr;
    ShadingFrame frame{};
    float3 wo{};
    float3 wi_sun{};
    bool wants_sun = false;
};

// Emission at a hit and the shadow ray of sun next-event estimation (in
// shadow_origin when wanted); false when the path ends there.
bool begin_interaction(const BackwardRenderContext& ctx, BackwardPath& path, BackwardThreadScratch& scratch,
                       const backend::RayHit& hit, LaneInteraction& lane, float3& shadow_origin) {
    path.hits += 1;
    lane.material = hit_material(ctx, hit);
    lane.wants_sun = false;
    if (lane.material == nullptr) {
        return false;
    }
    lane.frame = shading_frame_of(hit.normal);
    lane.wo = to_local(lane.frame, -path.direction);
    add_surface_emission(ctx, path, scratch, hit, *lane.material);
    if (ctx.mode == RenderMode::optical && ctx.sun_irradiance != nullptr) {
        lane.wi_sun = to_local(lane.frame, ctx.sun);
        if (lane.wi_sun.z > 0.0f || lane.material->type == MaterialType::DiffuseTransmitting) {
            shadow_origin = offset_ray_origin(hit.position, hit.geometric_normal, ctx.sun);
            lane.wants_sun = true;
        }
    }
    return true;
}

// Sun light through an unoccluded shadow ray, then the scattering; false when
// the path ends.
bool end_interaction(const BackwardRenderContext& ctx, BackwardPath& path, BackwardThreadScratch& scratch,
                     const backend::RayHit& hit, const LaneInteraction& lane, bool shadowed) {
    if (lane.wants_sun && !shadowed) {
        add_sun_light(ctx, path, scratch, *lane.material, hit.is_back_face, lane.wo, lane.wi_sun, 1.0,
                      OpticalEventComponent::Surface);
    }
    return scatter_at_surface(ctx, path, scratch, hit, *lane.material, lane.frame, lane.wo);
}

bool any_of(const bool* flags) {
    bool any = false;
    for (int k = 0; k < lanes; ++k) {
        any = any || flags[k];
    }
    return any;
}

}  // namespace

void trace_backward_pixels(const BackwardRenderContext& ctx, std::int32_t x0, std::int32_t count, std::int32_t y,
                           std::int32_t pass, BackwardThreadScratch* scratch, const BackwardAccumulators& sums) {
    BackwardPath paths[lanes];
    std::int32_t pixels[lanes] = {};
    bool running[lanes] = {};
    std::int32_t next = x0;
    const std::int32_t end = x0 + count;
    auto finish = [&](int k) {
        const std::int64_t q = static_cast<std::int64_t>(y) * ctx.sensor.width + pixels[k];
        finish_backward_path(ctx, q, scratch[k], sums);
    };
    // Lane k takes the next pixel that has a path to trace; it stays idle once
    // the span is done.
    auto refill = [&](int k) {
        running[k] = false;
        while (next < end) {
            const std::int32_t x = next++;
            if (!start_backward_path(ctx, x, y, pass, paths[k], scratch[k])) {
                continue;
            }
            pixels[k] = x;
            if (ctx.max_depth >= 1) {
                running[k] = true;
                return;
            }
            finish(k);
        }
    };
    for (int k = 0; k < lanes; ++k) {
        refill(k);
    }
    float3 origins[lanes]{};
    float3 directions[lanes]{};
    float3 shadow_origins[lanes]{};
    backend::RayHit hits[lanes];
    LaneInteraction interactions[lanes];
    bool interacting[lanes] = {};
    bool wants_sun[lanes] = {};
    bool shadowed[lanes] = {};
    while (any_of(running)) {
        for (int k = 0; k < lanes; ++k) {
            origins[k] = paths[k].origin;
            directions[k] = paths[k].direction;
        }
        ctx.scene.trace_rays(origins, directions, running, 1e-4f, 1e30f, hits);
        for (int k = 0; k < lanes; ++k) {
            interacting[k] = false;
            wants_sun[k] = false;
            if (!running[k]) {
                continue;
            }
            BackwardPath& path = paths[k];
            if (!hits[k].hit) {
                if (ctx.tiled && path.tile_crossings < ctx.repetitions && wrap_across_tile(ctx, path)) {
                    continue;
                }
                escape_backward_path(ctx, path, scratch[k]);
                finish(k);
                refill(k);
                continue;
            }
            interacting[k] = begin_interaction(ctx, path, scratch[k], hits[k], interactions[k], shadow_origins[k]);
            if (!interacting[k]) {
                finish(k);
                refill(k);
                continue;
            }
            wants_sun[k] = interactions[k].wants_sun;
        }
        if (any_of(wants_sun)) {
            ctx.scene.occluded_periodic_rays(shadow_origins, ctx.sun, wants_sun, shadowed);
        }
        for (int k = 0; k < lanes; ++k) {
            if (interacting[k] && !end_interaction(ctx, paths[k], scratch[k], hits[k], interactions[k], shadowed[k])) {
                finish(k);
                refill(k);
            }
        }
    }
}

}  // namespace vora::embree

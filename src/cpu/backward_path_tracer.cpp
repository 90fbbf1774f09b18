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

// Light gathered at a surface hit; false when the path ends there.
bool interact(const BackwardRenderContext& ctx, BackwardPath& path, BackwardThreadScratch& scratch,
              const backend::RayHit& hit) {
    path.hits += 1;
    const MaterialData* material = hit_material(ctx, hit);
    if (material == nullptr) {
        return false;
    }
    const ShadingFrame frame = shading_frame_of(hit.normal);
    const float3 wo = to_local(frame, -path.direction);
    add_surface_emission(ctx, path, scratch, hit, *material);
    if (ctx.mode == RenderMode::optical && ctx.sun_irradiance != nullptr) {
        const float3 wi_sun = to_local(frame, ctx.sun);
        if (wi_sun.z > 0.0f || material->type == MaterialType::DiffuseTransmitting) {
            const float3 origin = offset_ray_origin(hit.position, hit.geometric_normal, ctx.sun);
            if (!ctx.scene.occluded_periodic(origin, ctx.sun)) {
                add_sun_light(ctx, path, scratch, *material, hit.is_back_face, wo, wi_sun, 1.0,
                              OpticalEventComponent::Surface);
            }
        }
    }
    return scatter_at_surface(ctx, path, scratch, hit, *material, frame, wo);
}

}  // namespace

void trace_backward_pixel(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y, std::int32_t pass,
                          BackwardThreadScratch& scratch, const BackwardAccumulators& sums) {
    BackwardPath path;
    if (!start_backward_path(ctx, x, y, pass, path, scratch)) {
        return;
    }
    if (ctx.max_depth >= 1) {
        for (;;) {
            const backend::RayHit hit = ctx.scene.trace_ray(path.origin, path.direction, 1e-4f, 1e30f);
            if (!hit.hit) {
                if (ctx.tiled && path.tile_crossings < ctx.repetitions && wrap_across_tile(ctx, path)) {
                    continue;
                }
                escape_backward_path(ctx, path, scratch);
                break;
            }
            if (!interact(ctx, path, scratch, hit)) {
                break;
            }
        }
    }
    const std::int64_t q = static_cast<std::int64_t>(y) * ctx.sensor.width + x;
    finish_backward_path(ctx, q, scratch, sums);
}

}  // namespace vora::embree

#pragma once

// One backward path of a pixel and pass: the read-only render context, the
// path state, the per-worker tallies, and the steps that the surface tracer
// and the turbid tracer share.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/optical_product_request.h"
#include "cpu/directional_occlusion_grid.h"
#include "cpu/embree_scene_manager.h"
#include "physics/optical_products.h"
#include "physics/periodic_tile.h"
#include "physics/rng.h"
#include "physics/shading_frame.h"
#include "turbid/state/turbid_observation_fields.h"

namespace vora::embree {

// Everything a path reads, resolved once per render.
struct BackwardRenderContext {
    const EmbreeSceneManager& scene;
    const OpticalProductRequest& request;
    const float* params;
    const std::vector<MaterialData>& materials;
    const SensorData& sensor;
    std::int32_t bands;
    std::int32_t max_depth;
    std::int32_t rr_depth;
    RenderMode mode;
    float3 sun;                    // towards the sun
    const float* sun_irradiance;   // one value per band; null without a sun
    const float* primitive_sif;    // band-major [bands][n_primitives]; null when unusable
    std::int32_t n_primitives;
    bool tiled;                    // repetitions and both tile sizes positive
    std::int32_t repetitions;
    float tile_x;
    float tile_y;
    // Thermal or SIF source fields of turbid parts; null when none apply.
    const backend::TurbidObservationFields* observation_fields;
    // A pixel's camera rays and first sun rays go in packets when a packet is full.
    bool ray_packets;
    // Answers most sun rays without Embree; null when not built for this render.
    const DirectionalOcclusionGrid* sun_grid;
};

// Allocates whole cache lines, so that no other worker's data shares a line
// with the tallies one worker writes at every scattering.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::size_t line = 64;

    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > (static_cast<std::size_t>(-1) - line) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = (n * sizeof(T) + line - 1) / line * line;
        return static_cast<T*>(::operator new(bytes, std::align_val_t{line}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{line}); }

    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept {
        return true;
    }
};

using WorkerTally = std::vector<double, CacheLineAllocator<double>>;

// Per-worker tallies of the current path, reused for every path.
struct BackwardThreadScratch {
    WorkerTally throughput;
    WorkerTally radiance;
    WorkerTally components;  // [4][bands]; empty without event images
    WorkerTally orders;      // [max_output_order + 2][bands]; empty without order images

    BackwardThreadScratch(std::int32_t bands, const OpticalProductRequest& request);
};

// Sums over the passes, indexed like the result images; the optional ones are
// null when not requested.
struct BackwardAccumulators {
    double* sum = nullptr;
    double* sumsq = nullptr;
    double* events = nullptr;
    double* orders = nullptr;
    std::int64_t image_values = 0;  // height x width x bands
};

struct BackwardPath {
    float3 origin{};
    float3 direction{};
    RNG rng;
    std::int32_t bounces = 0;         // surface (or leaf) scatterings completed
    std::int32_t tile_crossings = 0;  // counted ones, for the whole path
    bool from_tile_face = false;      // the current ray came in through a tile face
    TileStretch stretch;              // the straight stretch it wraps along, while it does
    std::int32_t hits = 0;            // scattering order of the light gathered
};

// Seeding, primary ray, terrain following and entry into the periodic tile;
// false when the sensor makes no ray for this pixel.
bool begin_backward_path(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y, std::int32_t pass,
                         BackwardPath& path);

// Unit throughput and no light gathered yet.
void reset_path_tallies(BackwardThreadScratch& scratch);

// begin_backward_path, then reset_path_tallies.
bool start_backward_path(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y, std::int32_t pass,
                         BackwardPath& path, BackwardThreadScratch& scratch);

inline void add_path_light(const BackwardRenderContext& ctx, const BackwardPath& path,
                           BackwardThreadScratch& scratch, std::int32_t band, double value,
                           OpticalEventComponent component) {
    accumulate_optical_product(scratch.radiance.data(), ctx.request, scratch.components.data(), ctx.bands,
                               path.hits, scratch.orders.data(), value, band, component);
}

// Whether the tile face the path's ray crosses next counts against the
// scene's repetition count.
inline bool tile_crossing_counts(const BackwardRenderContext& ctx, const BackwardPath& path) {
    const SceneBounds& bounds = ctx.scene.bounds();
    return tile_crossing_counts(path.origin, path.direction, ctx.tile_x, ctx.tile_y, bounds.min_height,
                                bounds.max_height);
}

// The part of the path's next ray that lies in the tile while the path wraps
// at the tile faces; the whole ray otherwise.
inline TileSegment next_tile_segment(const BackwardRenderContext& ctx, const BackwardPath& path) {
    const SceneBounds& bounds = ctx.scene.bounds();
    return tile_segment(path.origin, path.direction,
                        ctx.tiled && tile_crossing_allowed(path.origin, path.direction, path.tile_crossings,
                                                           ctx.repetitions, ctx.tile_x, ctx.tile_y, bounds.min_height,
                                                           bounds.max_height),
                        ctx.tile_x, ctx.tile_y, path.from_tile_face);
}

// Sun disk or sky where the path leaves the scene.
void escape_backward_path(const BackwardRenderContext& ctx, const BackwardPath& path, BackwardThreadScratch& scratch);

// The material record of a hit, or null for an id outside the material table.
inline const MaterialData* hit_material(const BackwardRenderContext& ctx, const backend::RayHit& hit) {
    if (hit.material_id < 0 || static_cast<std::size_t>(hit.material_id) >= ctx.materials.size()) {
        return nullptr;
    }
    return &ctx.materials[static_cast<std::size_t>(hit.material_id)];
}

// SIF-only and thermal emission of a surface hit.
void add_surface_emission(const BackwardRenderContext& ctx, const BackwardPath& path, BackwardThreadScratch& scratch,
                          const backend::RayHit& hit, const MaterialData& material);

// Sun light scattered towards wo, attenuated by transmittance.
void add_sun_light(const BackwardRenderContext& ctx, const BackwardPath& path, BackwardThreadScratch& scratch,
                   const MaterialData& material, bool back_face, float3 wo, float3 wi_sun, double transmittance,
                   OpticalEventComponent component);

// Samples the next direction at a surface hit, updates the throughput, plays
// Russian roulette and sets the next ray; false when the path ends.
bool scatter_at_surface(const BackwardRenderContext& ctx, BackwardPath& path, BackwardThreadScratch& scratch,
                        const backend::RayHit& hit, const MaterialData& material, const ShadingFrame& frame,
                        float3 wo);

// Adds the finished path of pixel index q to the accumulators.
void finish_backward_path(const BackwardRenderContext& ctx, std::int64_t q, const BackwardThreadScratch& scratch,
                          const BackwardAccumulators& sums);

// Surface tracer for scenes without optical turbid media: the paths of pixel
// (x, y) for passes first .. end-1, added to the sums in pass order.
void trace_backward_pixel_passes(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y, std::int32_t first,
                                 std::int32_t end, BackwardThreadScratch& scratch, const BackwardAccumulators& sums);

}  // namespace vora::embree

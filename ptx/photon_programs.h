#pragma once

// What the forward and flux photon programs share: the photon of this
// launch thread, its emission from the scene record and the traced ray that
// goes on through the tile faces of a periodic scene.

#include "cuda/atomics.h"
#include "optix/photon_launch_regions.h"
#include "physics/periodic_tile.h"
#include "physics/photon_emission.h"
#include "physics/photon_steps.h"
#include "program_support.h"

namespace vora::programs {

constexpr int photon_max_bands = 128;
// Photons of every batch but the last of a call.
constexpr int64_t photons_per_launch_batch = 2097152;

struct Photon {
    embree::PhotonStart start;
    double weights[photon_max_bands];
    RNG rng;
    float3 origin;
    float3 direction;
    int32_t crossings;
};

__forceinline__ __device__ embree::PhotonSourceScene photon_source_scene(const SceneData& s) {
    embree::PhotonSourceScene source;
    if (s.emitter != nullptr) {
        source.sun = s.emitter->direction;
        source.irradiance_offset = s.emitter->spectral_offset;
    }
    source.params = s.spectral_params;
    source.directional_sky_offset = s.directional_sky_offset;
    source.hw_sky_offset = s.hw_sky_offset;
    source.sky_offset = s.sky_offset;
    source.hw_sky_sun = s.hw_sky_sun;
    source.repetitions = s.repetitions;
    source.tile_x = s.tile_x;
    source.tile_y = s.tile_y;
    source.measurement_plane = s.measurement_plane_height;
    source.min_x = s.bounds_min[0];
    source.min_y = s.bounds_min[1];
    source.min_z = s.bounds_min[2];
    source.max_x = s.bounds_max[0];
    source.max_y = s.bounds_max[1];
    source.max_z = s.bounds_max[2];
    return source;
}

// Index of this thread's photon within the call, or -1 for an idle thread.
__forceinline__ __device__ int64_t launch_photon_index(const LaunchParams& p, int32_t batch_photons) {
    const uint3 index = optixGetLaunchIndex();
    const int64_t local = static_cast<int64_t>(index.y) * p.launch_width + index.x;
    if (local >= batch_photons) {
        return -1;
    }
    return static_cast<int64_t>(p.sample_offset) * photons_per_launch_batch + local;
}

// Emits photon number `index`; false when it carries nothing.
__forceinline__ __device__ bool emit(const SceneData& s, int64_t index, float extent_x, float extent_y,
                                     double area_per_photon, float prob_sun, Photon& photon) {
    if (s.emitter == nullptr || s.band_count > photon_max_bands) {
        return false;
    }
    const embree::PhotonSourceScene source = photon_source_scene(s);
    if (!embree::emit_photon(source, static_cast<uint64_t>(index), s.band_count, photon.rng, photon.weights,
                             photon.start, extent_x, extent_y, area_per_photon, prob_sun)) {
        return false;
    }
    photon.origin = photon.start.origin;
    photon.direction = photon.start.direction;
    photon.crossings = photon.start.crossings;
    return true;
}

// The rest of a photon's ray that left the tile through a face (the ray from
// its origin met nothing up to it): wraps at each face it crosses and traces
// on, as trace_photon.
__forceinline__ __device__ backend::RayHit trace_photon_past_tile(const SceneData& s, Photon& photon) {
    embree::TileStretch stretch(photon.origin, photon.direction);
    const embree::StretchCrossings rules(photon.direction, s.tile_x, s.tile_y, s.bounds_min[2], s.bounds_max[2]);
    for (;;) {
#if defined(__CUDA_ARCH__)
        // Telling in plain floats that the ray leaves the heights at the next tile spares a device the exact
        // point; on the host the point in doubles costs no more, and the test after it gives the same answer.
        if (embree::stretch_leaves_height_range(stretch, s.tile_x, s.tile_y, s.bounds_min[2], s.bounds_max[2])) {
            return backend::RayHit{};
        }
#endif
        if (embree::cross_empty_tiles(stretch, *s.height_bands, rules, true, photon.origin.z, photon.crossings,
                                      s.repetitions, s.tile_x, s.tile_y) == embree::EmptyTiles::ran_out) {
            return backend::RayHit{};
        }
        photon.crossings += rules.photon_counts(photon.origin.z) ? 1 : 0;
        photon.origin = stretch.next_tile(s.tile_x, s.tile_y);
        if (rules.leaves(photon.origin.z)) {
            return backend::RayHit{};
        }
        const embree::TileSegment segment = embree::tile_segment(
            photon.origin, photon.direction,
            photon.crossings < s.repetitions || !rules.photon_counts(photon.origin.z), s.tile_x, s.tile_y, true);
        const backend::RayHit hit = embree::trace_tile_segment(
            stretch, true, photon.origin, photon.direction, segment,
            [&](float3 o, float3 d, float t_min, float t_max) { return trace_tiled(s, o, d, t_min, t_max); });
        if (hit.hit || segment.exit.axis < 0) {
            return hit;
        }
    }
}

// The next surface hit of the photon's ray. While the photon may cross the
// next tile face (tile_crossing_allowed), the ray ends at the tile face it leaves through and goes on
// from the opposite face; the origin moves with every crossing.
__forceinline__ __device__ backend::RayHit trace_photon(const SceneData& s, Photon& photon) {
    const bool periodic = s.repetitions > 0 && s.tile_x > 0.0f && s.tile_y > 0.0f;
    const embree::TileSegment segment = embree::tile_segment(
        photon.origin, photon.direction,
        periodic && embree::photon_tile_crossing_allowed(photon.origin, photon.direction, photon.crossings,
                                                         s.repetitions, s.tile_x, s.tile_y, s.bounds_min[2],
                                                         s.bounds_max[2], 0.0f),
        s.tile_x, s.tile_y, false);
    const backend::RayHit hit = trace_tiled(s, photon.origin, photon.direction, segment.t_min, segment.t_max);
    if (hit.hit || segment.exit.axis < 0) {
        return hit;
    }
    return trace_photon_past_tile(s, photon);
}

// Adds the photon's energy (weight times scale) of every band that carries some.
__forceinline__ __device__ void add_photon_energy(double* tally, const Photon& photon, int32_t bands) {
    for (int32_t b = 0; b < bands; ++b) {
        const double v = photon.weights[b] * photon.start.scale;
        if (v > 0.0) {
            cuda::atomic_add(tally + b, v);
        }
    }
}

__forceinline__ __device__ const MaterialData* material_of(const SceneData& s, int32_t id) {
    return id >= 0 && id < s.material_count ? &s.materials[id] : nullptr;
}

}  // namespace vora::programs

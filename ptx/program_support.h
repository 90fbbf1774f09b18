#pragma once

// What every ray program shares: the launch-parameter block, the payload
// that carries a pointer to the caller's record, and the two ray types
// (0 radiance, 1 shadow) with their binding-table offsets.

#include "optix/device_records.h"
#include "physics/periodic_tile.h"
#include "physics/turbid_lattice_trace.h"
#include "physics/turbid_membership.h"
#include "platform/gpu_host/optix_device.h"

namespace vora::programs {

VORA_LAUNCH_PARAMS(LaunchParams)

constexpr unsigned int radiance_ray = 0;
constexpr unsigned int shadow_ray = 1;
constexpr unsigned int ray_type_count = 2;

__forceinline__ __device__ void split_pointer(void* pointer, unsigned int& p0, unsigned int& p1) {
    const auto bits = reinterpret_cast<unsigned long long>(pointer);
    p0 = static_cast<unsigned int>(bits >> 32);
    p1 = static_cast<unsigned int>(bits & 0xFFFFFFFFull);
}

template <typename T>
__forceinline__ __device__ T* payload_pointer() {
    const unsigned long long bits =
        (static_cast<unsigned long long>(optixGetPayload_0()) << 32) | static_cast<unsigned long long>(optixGetPayload_1());
    return reinterpret_cast<T*>(bits);
}

// The launch scene's voxel lattices, which its instance structure leaves to the programs.
// The launch scene's lattices, or with copies their tile copies.
__forceinline__ __device__ embree::TurbidLatticeTable scene_lattices(const SceneData& s, bool copies = false) {
    return {static_cast<const embree::TurbidLattice*>(s.lattices), s.lattice_count, s.lattice_cells, nullptr, copies};
}

__forceinline__ __device__ embree::TurbidLatticeTable scene_lattices() { return scene_lattices(launch_params().scene); }

// The given transforms (SceneData::given_transforms) of the records of
// scene, one of the launch scene's structures.
__forceinline__ __device__ const float* given_transforms(OptixTraversableHandle scene) {
    const SceneData& s = launch_params().scene;
    if (s.given_transforms == nullptr) {
        return nullptr;
    }
    if (scene == s.ias_handle) {
        return s.given_transforms;
    }
    return scene == s.tile_copy_handle ? s.given_transforms + 12 * static_cast<int64_t>(s.tile_copy_transforms_at)
                                       : nullptr;
}

// The object-to-world transform the hit instance was given, from transforms
// by its index (a box placed in world coordinates is traced through the
// identity), or the traversal's.
__forceinline__ __device__ void given_instance_transform(const float* transforms, float m[12]) {
    if (transforms == nullptr) {
        optixGetObjectToWorldTransformMatrix(m);
        return;
    }
    const float* given = transforms + 12 * static_cast<int64_t>(optixGetInstanceIndex());
    for (int k = 0; k < 12; ++k) {
        m[k] = given[k];
    }
}

// Closest hit along o + t d for t in (t_min, t_max), as the closest-hit
// program of ray_type records it or an event of lattices (the launch scene's);
// hit stays false on a miss.
__forceinline__ __device__ backend::RayHit trace_closest(const embree::TurbidLatticeTable& lattices,
                                                         OptixTraversableHandle scene, float3 o, float3 d,
                                                         float t_min, float t_max,
                                                         unsigned int ray_type = radiance_ray) {
    ClosestTrace query;
    query.hit.t = t_max;
    query.skip = nullptr;
    query.transforms = given_transforms(scene);
    unsigned int p0 = 0;
    unsigned int p1 = 0;
    split_pointer(&query, p0, p1);
    optixTrace(scene, o, d, t_min, t_max, 0.0f, 255u, OPTIX_RAY_FLAG_DISABLE_ANYHIT, ray_type, ray_type_count,
               ray_type, p0, p1);
    if (lattices.count > 0) {
        return embree::turbid_lattice_merged(lattices, o, d, t_min, t_max, nullptr, query.hit);
    }
    return query.hit;
}

__forceinline__ __device__ backend::RayHit trace_closest(OptixTraversableHandle scene, float3 o, float3 d,
                                                         float t_min, float t_max,
                                                         unsigned int ray_type = radiance_ray) {
    return trace_closest(scene_lattices(), scene, o, d, t_min, t_max, ray_type);
}

// trace_closest on ray type ray_type, leaving out the faces skip lists within its window; with memo,
// a walk's repeat of its last query in a scene with lattices takes the hit it kept, and with walk it goes on
// through the lattice of its last event (turbid_lattice_search.h).
__forceinline__ __device__ backend::RayHit trace_closest_skipping(OptixTraversableHandle scene, float3 o, float3 d,
                                                                  float t_min, float t_max,
                                                                  const embree::TurbidSkip* skip,
                                                                  unsigned int ray_type = radiance_ray,
                                                                  embree::TurbidLatticeQueryMemo* memo = nullptr,
                                                                  embree::TurbidLatticeMemo* walk = nullptr) {
    const float from = embree::turbid_query_from(t_min, skip);
    const embree::TurbidLatticeTable lattices = scene_lattices();
    // The scene of a launch stays as it is: any serial but 0 names it.
    const bool memoised = memo != nullptr && lattices.count > 0;
    if (memoised && memo->holds(1, scene, o, d, t_max, from, skip)) {
        return embree::turbid_lattice_merged(lattices, o, d, t_min, t_max, skip, memo->hit, walk, 1);
    }
    ClosestTrace query;
    query.hit.t = t_max;
    query.skip = skip;
    query.transforms = given_transforms(scene);
    unsigned int p0 = 0;
    unsigned int p1 = 0;
    if (skip == nullptr || skip->count == 0) {
        split_pointer(&query, p0, p1);
        optixTrace(scene, o, d, from, t_max, 0.0f, 255u, OPTIX_RAY_FLAG_DISABLE_ANYHIT, ray_type, ray_type_count,
                   ray_type, p0, p1);
    } else {
        // The any-hit programs drop the skipped faces within the window.
        split_pointer(&query, p0, p1);
        optixTrace(scene, o, d, from, t_max, 0.0f, 255u, OPTIX_RAY_FLAG_NONE, ray_type, ray_type_count, ray_type, p0,
                   p1);
    }
    if (memoised) {
        memo->keep(1, scene, o, d, t_max, from, skip, query.hit);
    }
    return embree::turbid_lattice_merged(lattices, o, d, t_min, t_max, skip, query.hit, walk, 1);
}

// The any-hit test of a skipping trace: whether the candidate on face
// (instance, primitive) at the current distance is to be ignored.
__forceinline__ __device__ bool candidate_skipped(int32_t instance) {
    const ClosestTrace* query = payload_pointer<ClosestTrace>();
    return embree::turbid_skips(query->skip, instance, static_cast<int32_t>(optixGetPrimitiveIndex()),
                                optixGetRayTmax());
}

// Whether anything lies along o + t d for t in (t_min, t_max), the events of
// lattices (the launch scene's) included.
__forceinline__ __device__ bool trace_occluded(const embree::TurbidLatticeTable& lattices,
                                               OptixTraversableHandle scene, float3 o, float3 d, float t_min,
                                               float t_max) {
    unsigned int occluded = 1;
    unsigned int unused = 0;
    optixTrace(scene, o, d, t_min, t_max, 0.0f, 255u,
               OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT |
                   OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT,
               shadow_ray, ray_type_count, shadow_ray, occluded, unused);
    return occluded != 0 ||
           (lattices.count > 0 && embree::turbid_lattice_first_hit(lattices, o, d, t_min, t_max, nullptr).hit);
}

// The same queries in a periodic scene whose geometry crosses the tile faces:
// the copies of the instances shifted by one tile that reach into the tile are
// met as well (a hit on a copy reports the instance it repeats). The walks
// that wrap at the tile faces trace with these.
__forceinline__ __device__ backend::RayHit trace_tiled(const SceneData& s, float3 o, float3 d, float t_min,
                                                       float t_max) {
    const embree::TurbidLatticeTable lattices = scene_lattices(s);
    backend::RayHit hit = trace_closest(lattices, s.ias_handle, o, d, t_min, t_max);
    if (s.tile_copy_handle != 0) {
        const backend::RayHit copy =
            trace_closest(lattices, s.tile_copy_handle, o, d, t_min, hit.hit ? hit.t : t_max);
        if (copy.hit) {
            hit = copy;
        }
    }
    if (s.lattice_tile_copies != 0) {
        hit = embree::turbid_lattice_merged(scene_lattices(s, true), o, d, t_min, t_max, nullptr, hit);
    }
    return hit;
}

// trace_tiled leaving out the faces skip lists; lattice_copies: the walk
// meets the lattices' tile copies too (memo and walk as for trace_closest_skipping).
__forceinline__ __device__ backend::RayHit trace_tiled_skipping(OptixTraversableHandle scene,
                                                                OptixTraversableHandle copies, float3 o, float3 d,
                                                                float t_min, float t_max,
                                                                const embree::TurbidSkip* skip,
                                                                embree::TurbidLatticeQueryMemo* memo = nullptr,
                                                                bool lattice_copies = false,
                                                                embree::TurbidLatticeMemo* walk = nullptr) {
    backend::RayHit hit = trace_closest_skipping(scene, o, d, t_min, t_max, skip, radiance_ray, memo, walk);
    if (copies != 0) {
        const backend::RayHit copy = trace_closest_skipping(copies, o, d, t_min, hit.hit ? hit.t : t_max, skip);
        hit = copy.hit ? copy : hit;
    }
    if (lattice_copies) {
        hit = embree::turbid_lattice_merged(scene_lattices(launch_params().scene, true), o, d, t_min, t_max, skip, hit,
                                            walk, 1);
    }
    return hit;
}

// Shadow test of a ray of unbounded length in a periodic scene: through the
// tile and the neighbouring tiles it crosses into.
__forceinline__ __device__ bool occluded_periodic(const SceneData& s, float3 origin, float3 d, float t_min) {
    return embree::occluded_through_tiles(
        origin, d, t_min, s.repetitions, s.tile_x, s.tile_y, s.bounds_min[2], s.bounds_max[2], *s.height_bands,
        [&s, lattices = scene_lattices(s)](float3 o, float3 v, float from, float t_max) {
            return trace_occluded(lattices, s.ias_handle, o, v, from, t_max) ||
                   (s.tile_copy_handle != 0 && trace_occluded(lattices, s.tile_copy_handle, o, v, from, t_max)) ||
                   (s.lattice_tile_copies != 0 &&
                    embree::turbid_lattice_first_hit(scene_lattices(s, true), o, v, from, t_max, nullptr).hit);
        });
}

}  // namespace vora::programs

#pragma once

// The scene of a launch as the shared turbid steps take it: its media table,
// its traversal (closest hit in a range) and its material-to-medium map.

#include "physics/turbid_path_steps.h"
#include "program_support.h"

namespace vora::programs {

struct SceneTurbidTrace {
    OptixTraversableHandle scene;
    OptixTraversableHandle tile_copies;
    // The walk's last hit in a scene with lattices (trace_closest_skipping).
    mutable embree::TurbidLatticeQueryMemo memo{};
    // Whether the walk meets the lattices' tile copies.
    bool lattice_copies = false;
    // The walk through the lattice of the walk's last lattice event.
    mutable embree::TurbidLatticeMemo walk{};
    __device__ backend::RayHit operator()(float3 o, float3 d, float t_min, float t_max,
                                          const embree::TurbidSkip* skip) const {
        return trace_tiled_skipping(scene, tile_copies, o, d, t_min, t_max, skip, &memo, lattice_copies, &walk);
    }
};

struct SceneMediumOf {
    const int32_t* map;
    int32_t material_count;
    __device__ int32_t operator()(int32_t material_id) const {
        if (map == nullptr || material_id < 0 || material_id >= material_count) {
            return -1;
        }
        return map[material_id] >= 0 ? map[material_id] : -1;
    }
};

__forceinline__ __device__ embree::TurbidMediaTable turbid_media_table(const SceneData& s) {
    const bool tiled = s.repetitions > 0;
    const float* sun_extinction = s.material_medium_map != nullptr && s.material_count > 0
                                      ? reinterpret_cast<const float*>(s.material_medium_map + s.material_count)
                                      : nullptr;
    return {static_cast<const OpticalTurbidMediumData*>(s.optical_turbid_media),
            s.optical_turbid_medium_count,
            s.instance_outward,
            s.instance_outward_count,
            s.instance_slabs,
            tiled ? s.tile_x : 0.0f,
            tiled ? s.tile_y : 0.0f,
            s.instance_lattices,
            static_cast<const embree::TurbidLattice*>(s.lattices),
            s.lattice_cells,
            s.material_medium_map,
            s.material_count,
            s.optical_turbid_medium_count > 0
                ? static_cast<const OpticalTurbidMediumData*>(s.optical_turbid_media) + s.optical_turbid_medium_count
                : nullptr,
            // Behind the map, each material's extinction along the sun, then the sun's vertical component.
            sun_extinction,
            sun_extinction != nullptr ? sun_extinction[s.material_count] : 2.0f};
}

__forceinline__ __device__ SceneTurbidTrace scene_turbid_trace(const SceneData& s) {
    return {s.ias_handle, s.tile_copy_handle, {}, s.lattice_tile_copies != 0};
}

__forceinline__ __device__ SceneMediumOf scene_medium_of(const SceneData& s) {
    return {s.material_medium_map, s.material_count};
}

}  // namespace vora::programs

#pragma once

// Queries of the CPU scene over its optical turbid media: which medium
// instances enclose a point, and the hot-spot-corrected transmittance of a
// shadow segment. Called from renderer worker threads; they only read.

#include "cpu/embree_scene_manager.h"
#include "physics/optical_turbid_medium.h"
#include "physics/turbid_membership.h"
#include "physics/turbid_path_steps.h"

namespace vora::embree {

inline TurbidMediaTable turbid_media_table(const EmbreeSceneManager& scene) {
    const std::vector<OpticalTurbidMediumData>& media = scene.optical_turbid_media();
    const std::vector<std::int32_t>& outward = scene.instance_outward();
    const std::vector<float>& slabs = scene.instance_slabs();
    const bool tiled = scene.repetition_count() > 0;
    return {media.data(),
            static_cast<std::int32_t>(media.size()),
            outward.data(),
            static_cast<std::int32_t>(outward.size()),
            slabs.size() == turbid_slab_floats * outward.size() ? slabs.data() : nullptr,
            tiled ? scene.tile_size_x() : 0.0f,
            tiled ? scene.tile_size_y() : 0.0f,
            scene.instance_lattices().size() == outward.size() ? scene.instance_lattices().data() : nullptr,
            scene.lattices().lattices.data(),
            scene.lattices().cells.data(),
            scene.material_medium_ids().data(),
            static_cast<std::int32_t>(scene.material_medium_ids().size()),
            &scene.optical_turbid_majorant(),
            scene.sun_turbid_extinctions().size() == scene.material_medium_ids().size()
                ? scene.sun_turbid_extinctions().data()
                : nullptr,
            scene.emitter().direction.z};
}

// The scene's traversal and material-to-medium map as the shared turbid steps take them.
struct SceneTurbidTrace {
    const EmbreeSceneManager& scene;
    backend::RayHit operator()(float3 origin, float3 direction, float t_min, float t_max,
                               const TurbidSkip* skip) const {
        return scene.trace_tiled(origin, direction, t_min, t_max, skip);
    }
};

struct SceneMediumOf {
    const std::vector<std::int32_t>& material_medium_ids;
    std::int32_t operator()(std::int32_t material_id) const {
        return medium_of_material(material_medium_ids, material_id);
    }
};

// The medium instances whose boundary the ray from origin first crosses as an
// exit; at most eight, in the order their boundaries are met.
ActiveTurbidMedia collect_enclosing_turbid_media(const EmbreeSceneManager& scene, float3 origin,
                                                 const float3& direction);

// Collects into out and appends every new pair to running (when given), as
// many as it holds.
void merge_enclosing_turbid_media(const EmbreeSceneManager& scene, const float3& origin, const float3& direction,
                                  ActiveTurbidMedia& out, ActiveTurbidMedia* running, float t_min);

float turbid_shadow_transmittance(const EmbreeSceneManager& scene, const TurbidSegmentDepth& segment,
                                  const ActiveTurbidMedia& active, const float3& source_direction,
                                  const float3& observation_direction);

}  // namespace vora::embree

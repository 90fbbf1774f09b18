#include "cpu/turbid_media_queries.h"

namespace vora::embree {

ActiveTurbidMedia collect_enclosing_turbid_media(const EmbreeSceneManager& scene, float3 origin,
                                                 const float3& direction) {
    if (beyond_scene_heights(origin, scene.bounds().min_height, scene.bounds().max_height)) {
        return {};
    }
    return collect_enclosing_turbid_media(turbid_media_table(scene), SceneTurbidTrace{scene},
                                          SceneMediumOf{scene.material_medium_ids()}, origin, direction);
}

void merge_enclosing_turbid_media(const EmbreeSceneManager& scene, const float3& origin, const float3& direction,
                                  ActiveTurbidMedia& out, ActiveTurbidMedia* running, float t_min) {
    merge_enclosing_turbid_media(turbid_media_table(scene), SceneTurbidTrace{scene},
                                        SceneMediumOf{scene.material_medium_ids()}, origin, direction, out, running,
                                        t_min);
}

float turbid_shadow_transmittance(const EmbreeSceneManager& scene, const TurbidSegmentDepth& segment,
                                  const ActiveTurbidMedia& active, const float3& source_direction,
                                  const float3& observation_direction) {
    return turbid_shadow_transmittance(turbid_media_table(scene), segment, active, source_direction,
                                       observation_direction);
}

}  // namespace vora::embree

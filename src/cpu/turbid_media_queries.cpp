#include "cpu/turbid_media_queries.h"

#include <algorithm>
#include <cmath>

#include "cpu/instance_transform.h"
#include "physics/turbid_membership.h"

namespace vora::embree {
namespace {

constexpr int max_enclosing_casts = 128;

}  // namespace

ActiveTurbidMedia collect_enclosing_turbid_media(const EmbreeSceneManager& scene, float3 origin,
                                                 const float3& direction) {
    ActiveTurbidMedia out;
    std::int32_t seen[max_enclosing_casts];
    int seen_count = 0;
    const std::vector<std::int32_t>& material_medium_ids = scene.material_medium_ids();
    const std::vector<OpticalTurbidMediumData>& media = scene.optical_turbid_media();
    for (int cast = 0; cast < max_enclosing_casts; ++cast) {
        const backend::RayHit hit = scene.trace_ray(origin, direction, 1e-4f, 1e30f);
        if (!hit.hit) {
            break;
        }
        const std::int32_t medium = medium_of_material(material_medium_ids, hit.material_id);
        // Only the first crossing of an instance's boundary tells inside from outside.
        if (medium >= 0 && std::find(seen, seen + seen_count, hit.instance_id) == seen + seen_count) {
            seen[seen_count++] = hit.instance_id;
            const std::int32_t orientation = media.at(static_cast<std::size_t>(medium)).orientation;
            const bool inside = (orientation == 1 && hit.is_back_face) || (orientation == -1 && !hit.is_back_face);
            if (inside && turbid_member_slot(out, medium, hit.instance_id) < 0) {
                if (!add_turbid_member(out, medium, hit.instance_id)) {
                    return out;
                }
            }
        }
        origin = hit.position + 2e-4f * direction;
    }
    return out;
}

bool merge_enclosing_turbid_media(const EmbreeSceneManager& scene, const float3& origin, const float3& direction,
                                  ActiveTurbidMedia& out, ActiveTurbidMedia* running) {
    const ActiveTurbidMedia found = collect_enclosing_turbid_media(scene, origin, direction);
    if (running != nullptr) {
        for (std::int32_t i = 0; i < found.count; ++i) {
            if (turbid_member_slot(*running, found.medium_id[i], found.instance_id[i]) >= 0) {
                continue;
            }
            if (running->count >= max_active_turbid_media) {
                return false;
            }
            const std::int32_t slot = running->count++;
            running->medium_id[slot] = found.medium_id[i];
            running->instance_id[slot] = found.instance_id[i];
            running->observation_distance[slot] = 0.0f;
        }
    }
    out = found;
    return true;
}

float turbid_shadow_transmittance(const EmbreeSceneManager& scene, const TurbidSegmentDepth& segment,
                                  const ActiveTurbidMedia& active, const float3& source_direction,
                                  const float3& observation_direction) {
    const std::vector<OpticalTurbidMediumData>& media = scene.optical_turbid_media();
    float product = 1.0f;
    float shared_depth = 0.0f;
    for (std::int32_t i = 0; i < active.count; ++i) {
        const std::int32_t id = active.medium_id[i];
        const float length_inside = segment.shared_length[i];
        const float tau = segment.shared_optical_depth[i];
        if (id < 0 || static_cast<std::size_t>(id) >= media.size() || length_inside <= 0.0f || tau <= 0.0f) {
            continue;
        }
        // Without an observation path inside the medium the correction falls
        // back to plain attenuation.
        product *= conditional_hotspot_transmittance(media[id], tau, length_inside, active.observation_distance[i],
                                                     source_direction, observation_direction);
        shared_depth += tau;
    }
    return std::exp(-std::fmax(segment.optical_depth - shared_depth, 0.0f)) * product;
}

}  // namespace vora::embree

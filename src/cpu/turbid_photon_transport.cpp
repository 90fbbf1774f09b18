#include "cpu/turbid_photon_transport.h"

#include <cmath>

#include "physics/bsdf.h"
#include "physics/leaf_normal_sampling.h"
#include "cpu/photon_walk.h"
#include "cpu/turbid_media_queries.h"
#include "physics/turbid_membership.h"

namespace vora::embree {
namespace {

constexpr float no_distance = 1e16f;
constexpr float step_past = 2e-4f;
// A medium boundary this close beyond a tile face is passed as the tile crossing.
constexpr float boundary_on_tile_face = 5e-4f;
constexpr std::int32_t max_boundary_crossings = 128;

std::int32_t boundary_medium(const EmbreeSceneManager& scene, const backend::RayHit& hit) {
    return hit.hit ? medium_of_material(scene.material_medium_ids(), hit.material_id) : -1;
}

void set_hit_event(TurbidPhotonEvent& event, std::int32_t medium) {
    event.distance = event.hit.t;
    event.position = event.hit.position;
    event.medium_id = medium;
    event.instance_id = event.hit.instance_id;
    event.type = medium >= 0 ? TurbidPhotonEventType::medium_boundary : TurbidPhotonEventType::surface;
}

}  // namespace

TurbidPhotonPath start_turbid_photon_path(const EmbreeSceneManager& scene, float3 origin, float3 direction) {
    TurbidPhotonPath path;
    path.origin = origin;
    path.direction = direction;
    path.media = collect_enclosing_turbid_media(scene, origin, direction);
    return path;
}

void next_turbid_photon_event(TurbidPhotonEvent& event, const EmbreeSceneManager& scene, float3 origin,
                              float3 direction, const ActiveTurbidMedia& media, std::int32_t crossings, RNG& rng) {
    event = TurbidPhotonEvent{};
    event.hit = scene.trace_ray(origin, direction, 1e-4f, 1e30f);
    event.tile = periodic_tile_exit_distance(origin, direction, scene.tile_size_x(), scene.tile_size_y());
    const backend::RayHit& hit = event.hit;
    const std::int32_t hit_medium = boundary_medium(scene, hit);

    const bool tile_pending =
        crossings < scene.repetition_count() && event.tile.axis >= 0 &&
        (!hit.hit || hit.t > event.tile.distance ||
         (hit_medium >= 0 && event.tile.distance <= hit.t + boundary_on_tile_face));
    float segment = hit.hit ? hit.t : no_distance;
    if (tile_pending) {
        segment = fminf(segment, event.tile.distance);
    }

    if (media.count > 0) {
        const std::vector<OpticalTurbidMediumData>& table = scene.optical_turbid_media();
        const auto table_size = static_cast<std::int32_t>(table.size());
        // The distance draw is made whether or not a leaf is met.
        const float distance_sample = rng.uniform();
        const TurbidFreePathSample path = sample_overlapping_turbid_media(
            table.data(), table_size, media.medium_id, media.count, direction, distance_sample, 0.0f);
        if (path.sigma_total > 0.0f && path.distance < segment) {
            const float selection_sample = rng.uniform();
            const TurbidFreePathSample chosen = sample_overlapping_turbid_media(
                table.data(), table_size, media.medium_id, media.count, direction, distance_sample, selection_sample);
            event.type = TurbidPhotonEventType::collision;
            event.distance = path.distance;
            event.position = origin + path.distance * direction;
            event.medium_id = chosen.medium_id;
            event.instance_id = media.instance_id[chosen.selected_slot];
            return;
        }
    }

    if (tile_pending) {
        event.type = TurbidPhotonEventType::tile_crossing;
        event.distance = event.tile.distance;
        event.position = origin + event.distance * direction;
    } else if (hit.hit) {
        set_hit_event(event, hit_medium);
    }
}

LeafNormalSample sample_leaf_normal(const OpticalTurbidMediumData& medium, float3 direction, RNG& rng) {
    LeafNormalSample leaf;
    leaf.normal = sample_met_leaf_normal(medium.leaf_angle_type, direction, rng);
    leaf.back = dot(leaf.normal, -direction) < 0.0f;
    if (leaf.back) {
        leaf.normal = -leaf.normal;
    }
    return leaf;
}

const MaterialData* collision_material(const EmbreeSceneManager& scene, std::int32_t medium_id) {
    const std::vector<OpticalTurbidMediumData>& media = scene.optical_turbid_media();
    if (medium_id < 0 || static_cast<std::size_t>(medium_id) >= media.size()) {
        return nullptr;
    }
    const std::int32_t material = media[static_cast<std::size_t>(medium_id)].material_id;
    const std::vector<MaterialData>& materials = scene.materials();
    if (material < 0 || static_cast<std::size_t>(material) >= materials.size()) {
        return nullptr;
    }
    return &materials[static_cast<std::size_t>(material)];
}

bool scatter_off_leaf(const MaterialData& material, const float* params, std::int32_t bands,
                      const LeafNormalSample& leaf, float3 position, std::int32_t rr_depth,
                      std::vector<double>& weights, TurbidPhotonPath& path, RNG& rng) {
    const ShadingFrame frame = shading_frame_of(leaf.normal);
    const float3 wo = to_local(frame, -path.direction);
    const float first = rng.uniform();
    const float second = rng.uniform();
    const float third = rng.uniform();
    float3 wi{};
    float pdf = 0.0f;
    sample_bsdf_band_averaged(material, params, bands, leaf.back, float3{third, second, first}, wi, pdf);
    if (pdf < 1e-8f || !(fabsf(wi.z) > 0.0f) || bands <= 0) {
        return false;
    }
    bool alive = false;
    for (std::int32_t b = 0; b < bands; ++b) {
        const float f =
            evaluate_bsdf(material.type, material.param_offset, b, wo, wi, params, bands, leaf.back, false);
        weights[b] *= f * fabsf(wi.z) / pdf;
        alive = alive || weights[b] > 1e-8;
    }
    if (!alive || (path.scatterings >= rr_depth && !survive_russian_roulette(weights, rng))) {
        return false;
    }
    path.direction = normalize(to_world(frame, wi));
    path.origin = position + step_past * path.direction;
    ++path.scatterings;
    return true;
}

void cross_tile_face(const EmbreeSceneManager& scene, const TurbidPhotonEvent& event, TurbidPhotonPath& path) {
    const float3 d = path.direction;
    const float3 p = wrap_to_opposite_face(path.origin, d, event.tile, scene.tile_size_x(), scene.tile_size_y());
    path.origin = p + step_past * d;
    path.media = collect_enclosing_turbid_media(scene, path.origin, d);
    ++path.crossings;
}

bool cross_medium_boundary(const TurbidPhotonEvent& event, TurbidPhotonPath& path) {
    if (++path.boundaries > max_boundary_crossings) {
        return false;
    }
    if (!toggle_turbid_membership(path.media, event.medium_id, event.instance_id)) {
        return false;
    }
    path.origin = event.position + step_past * path.direction;
    return true;
}

bool pass_turbid_interface(const EmbreeSceneManager& scene, const TurbidPhotonEvent& event, TurbidPhotonPath& path) {
    if (event.type == TurbidPhotonEventType::tile_crossing) {
        cross_tile_face(scene, event, path);
        return true;
    }
    return cross_medium_boundary(event, path);
}

}  // namespace vora::embree

#include "cpu/turbid_photon_transport.h"

#include "cpu/turbid_media_queries.h"

namespace vora::embree {
namespace {

TurbidTiling scene_tiling(const EmbreeSceneManager& scene) {
    TurbidTiling tiling;
    tiling.repetitions = scene.repetition_count();
    tiling.tile_x = scene.tile_size_x();
    tiling.tile_y = scene.tile_size_y();
    tiling.min_height = scene.bounds().min_height;
    tiling.max_height = scene.bounds().max_height;
    return tiling;
}

}  // namespace

TurbidPhotonPath start_turbid_photon_path(const EmbreeSceneManager& scene, const SourcePhoton& photon) {
    TurbidPhotonPath path;
    path.origin = photon.origin;
    path.direction = photon.direction;
    path.crossings = photon.crossings;
    path.media = collect_enclosing_turbid_media(scene, photon.origin, photon.direction);
    path.skip.whole_lattices = true;
    return path;
}

void next_turbid_photon_event(TurbidPhotonEvent& event, const EmbreeSceneManager& scene, TurbidPhotonPath& path,
                              RNG& rng) {
    next_turbid_photon_event(event, turbid_media_table(scene), scene_tiling(scene), SceneTurbidTrace{scene},
                             SceneMediumOf{scene.material_medium_ids()}, path, rng);
}

const MaterialData* collision_material(const EmbreeSceneManager& scene, std::int32_t medium_id) {
    const std::vector<MaterialData>& materials = scene.materials();
    return turbid_collision_material(turbid_media_table(scene), materials.data(),
                                     static_cast<std::int32_t>(materials.size()), medium_id);
}

bool scatter_off_leaf(const MaterialData& material, const float* params, std::int32_t bands,
                      const LeafNormalSample& leaf, float3 position, std::int32_t rr_depth,
                      std::vector<double>& weights, TurbidPhotonPath& path, RNG& rng) {
    return scatter_off_leaf(material, params, bands, leaf, position, rr_depth, weights.data(), path, rng);
}

bool pass_turbid_interface(const EmbreeSceneManager& scene, const TurbidPhotonEvent& event, TurbidPhotonPath& path) {
    return pass_turbid_interface(turbid_media_table(scene), scene_tiling(scene), SceneTurbidTrace{scene},
                                 SceneMediumOf{scene.material_medium_ids()}, event, path);
}

}  // namespace vora::embree

#include <vector>

#include "bindings/embree_scene_bindings.h"

namespace py = pybind11;

namespace vora {

py::tuple bind_embree_aabb(const EmbreeSceneManager& scene) {
    const embree::SceneBounds& b = scene.bounds();
    return py::make_tuple(py::make_tuple(b.x_min, b.y_min, b.min_height),
                          py::make_tuple(b.x_max, b.y_max, b.max_height));
}

py::tuple bind_embree_repetitive_config(const EmbreeSceneManager& scene) {
    return py::make_tuple(scene.repetition_count(), scene.tile_size_x(), scene.tile_size_y());
}

py::array bind_embree_get_primitive_mat_ids(const EmbreeSceneManager& scene) {
    return int32_vector_to_array(scene.primitive_material_ids());
}

py::array bind_embree_get_primitive_areas(const EmbreeSceneManager& scene) {
    return float_vector_to_array(scene.primitive_areas());
}

py::array bind_embree_get_primitive_normals(const EmbreeSceneManager& scene) {
    const std::vector<backend::PrimitiveGeometry> records = scene.primitive_geometry();
    std::vector<float> normals;
    normals.reserve(3 * records.size());
    for (const backend::PrimitiveGeometry& record : records) {
        normals.insert(normals.end(), {record.normal.x, record.normal.y, record.normal.z});
    }
    return make_float_array({static_cast<py::ssize_t>(records.size()), 3}, normals);
}

py::array bind_embree_get_primitive_emissivities(const EmbreeSceneManager& scene) {
    return float_vector_to_array(scene.primitive_emissivities());
}

py::array bind_embree_get_primitive_temperatures(const EmbreeSceneManager& scene) {
    return float_vector_to_array(scene.primitive_temperatures());
}

}  // namespace vora

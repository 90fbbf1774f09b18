/*
 * Turns the state of an Embree or Vulkan scene manager into Python tuples and NumPy arrays. The
 * two bounds functions are written once per backend because their bounds come from different
 * members. Every other getter is a template that is explicitly instantiated at the end for both
 * managers. Per-primitive tables are copied into new arrays, and normals are packed into an (N, 3)
 * float array.
 */
#include <vector>

#include "python/scene/embree_scene_bindings.h"

namespace py = pybind11;

namespace vora {

// Returns ((x_min, y_min, z_min), (x_max, y_max, z_max)), the same nesting as the Embree form
// below.
py::tuple bind_vulkan_aabb(const vulkan::VulkanSceneManager& scene) {
    const float3 lo = scene.bounds_min();
    const float3 hi = scene.bounds_max();
    return py::make_tuple(py::make_tuple(lo.x, lo.y, lo.z), py::make_tuple(hi.x, hi.y, hi.z));
}

// The Embree bounds have no z fields, so min_height and max_height fill the third slot of each
// corner.
py::tuple bind_embree_aabb(const EmbreeSceneManager& scene) {
    const embree::SceneBounds& b = scene.bounds();
    return py::make_tuple(py::make_tuple(b.x_min, b.y_min, b.min_height),
                          py::make_tuple(b.x_max, b.y_max, b.max_height));
}

template <typename Scene>
py::tuple bind_scene_repetitive_config(const Scene& scene) {
    // The tuple order is (repetition count, tile size x, tile size y).
    return py::make_tuple(scene.repetition_count(), scene.tile_size_x(), scene.tile_size_y());
}

template <typename Scene>
py::array bind_scene_get_primitive_mat_ids(const Scene& scene) {
    return int32_vector_to_array(scene.primitive_material_ids());
}

template <typename Scene>
py::array bind_scene_get_primitive_areas(const Scene& scene) {
    return float_vector_to_array(scene.primitive_areas());
}

template <typename Scene>
py::array bind_scene_get_primitive_normals(const Scene& scene) {
    // The records are held by value, so the loop reads a local copy rather than the scene's
    // storage.
    const std::vector<backend::PrimitiveGeometry> records = scene.primitive_geometry();
    std::vector<float> normals;
    // Three floats per record, so the inserts below never reallocate.
    normals.reserve(3 * records.size());
    for (const backend::PrimitiveGeometry& record : records) {
        normals.insert(normals.end(), {record.normal.x, record.normal.y, record.normal.z});
    }
    // Row i holds the normal of record i, and an empty scene gives shape (0, 3).
    return make_float_array({static_cast<py::ssize_t>(records.size()), 3}, normals);
}

template <typename Scene>
py::array bind_scene_get_primitive_emissivities(const Scene& scene) {
    return float_vector_to_array(scene.primitive_emissivities());
}

template <typename Scene>
py::array bind_scene_get_primitive_temperatures(const Scene& scene) {
    return float_vector_to_array(scene.primitive_temperatures());
}

// These explicit instantiations emit the template bodies for both managers, so callers that only
// see the declarations can link against them.
template py::tuple bind_scene_repetitive_config<EmbreeSceneManager>(const EmbreeSceneManager& scene);
template py::tuple bind_scene_repetitive_config<vulkan::VulkanSceneManager>(const vulkan::VulkanSceneManager& scene);
template py::array bind_scene_get_primitive_mat_ids<EmbreeSceneManager>(const EmbreeSceneManager& scene);
template py::array bind_scene_get_primitive_mat_ids<vulkan::VulkanSceneManager>(const vulkan::VulkanSceneManager& scene);
template py::array bind_scene_get_primitive_areas<EmbreeSceneManager>(const EmbreeSceneManager& scene);
template py::array bind_scene_get_primitive_areas<vulkan::VulkanSceneManager>(const vulkan::VulkanSceneManager& scene);
template py::array bind_scene_get_primitive_normals<EmbreeSceneManager>(const EmbreeSceneManager& scene);
template py::array bind_scene_get_primitive_normals<vulkan::VulkanSceneManager>(const vulkan::VulkanSceneManager& scene);
template py::array bind_scene_get_primitive_emissivities<EmbreeSceneManager>(const EmbreeSceneManager& scene);
template py::array bind_scene_get_primitive_emissivities<vulkan::VulkanSceneManager>(const vulkan::VulkanSceneManager& scene);
template py::array bind_scene_get_primitive_temperatures<EmbreeSceneManager>(const EmbreeSceneManager& scene);
template py::array bind_scene_get_primitive_temperatures<vulkan::VulkanSceneManager>(const vulkan::VulkanSceneManager& scene);

}  // namespace vora

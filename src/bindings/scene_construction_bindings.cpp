#include <array>
#include <stdexcept>
#include <vector>

#include "bindings/embree_scene_bindings.h"
#include "bindings/scene_binding_bodies.h"

namespace py = pybind11;

namespace vora {
template <typename Scene>
std::int32_t bind_scene_add_mesh(Scene& scene, const FloatArray& vertices, const FloatArray& normals,
                                  const Int32Array& indices, std::int32_t material_id) {
    return scene_bodies::add_mesh(scene, vertices, normals, indices, material_id);
}

template <typename Scene>
std::int32_t bind_scene_add_instance(Scene& scene, std::int32_t mesh_id, float x, float y, float z,
                                      float scale) {
    return scene_bodies::add_instance(scene, mesh_id, x, y, z, scale);
}

template <typename Scene>
std::int32_t bind_scene_add_instance_xform(Scene& scene, std::int32_t mesh_id, const FloatArray& xform) {
    return scene_bodies::add_instance_xform(scene, mesh_id, xform);
}

template <typename Scene>
std::int32_t bind_scene_add_instances_xform(Scene& scene, std::int32_t mesh_id,
                                             const FloatArray& xforms) {
    return scene_bodies::add_instances_xform(scene, mesh_id, xforms);
}

template <typename Scene>
void bind_scene_update_instance_transform(Scene& scene, std::int32_t id, const FloatArray& xform) {
    scene_bodies::update_instance_transform(scene, id, xform);
}

template <typename Scene>
std::int32_t bind_scene_add_material(Scene& scene, std::int32_t type, std::int32_t offset,
                                      const py::list& scalar_params) {
    // Every scalar is converted before the material is appended, so a value
    // that does not convert leaves the material list unchanged.
    std::array<float, 8> scalars{};
    for (std::size_t i = 0; i < scalars.size() && i < py::len(scalar_params); ++i) {
        scalars[i] = scalar_params[i].cast<float>();
    }
    return scene.add_material(static_cast<MaterialType>(type), offset, scalars);
}

template <typename Scene>
void bind_scene_upload_spectral_params(Scene& scene, const FloatArray& parameters) {
    scene_bodies::upload_spectral_params(scene, parameters);
}

template std::int32_t bind_scene_add_mesh<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& vertices, const FloatArray& normals,
                                  const Int32Array& indices, std::int32_t material_id);
template std::int32_t bind_scene_add_mesh<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& vertices, const FloatArray& normals,
                                  const Int32Array& indices, std::int32_t material_id);
template std::int32_t bind_scene_add_instance<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t mesh_id, float x, float y, float z,
                                      float scale);
template std::int32_t bind_scene_add_instance<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t mesh_id, float x, float y, float z,
                                      float scale);
template std::int32_t bind_scene_add_instance_xform<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t mesh_id, const FloatArray& xform);
template std::int32_t bind_scene_add_instance_xform<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t mesh_id, const FloatArray& xform);
template std::int32_t bind_scene_add_instances_xform<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t mesh_id,
                                             const FloatArray& xforms);
template std::int32_t bind_scene_add_instances_xform<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t mesh_id,
                                             const FloatArray& xforms);
template void bind_scene_update_instance_transform<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t id, const FloatArray& xform);
template void bind_scene_update_instance_transform<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t id, const FloatArray& xform);
template std::int32_t bind_scene_add_material<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t type, std::int32_t offset,
                                      const py::list& scalar_params);
template std::int32_t bind_scene_add_material<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t type, std::int32_t offset,
                                      const py::list& scalar_params);
template void bind_scene_upload_spectral_params<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& parameters);
template void bind_scene_upload_spectral_params<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& parameters);

}  // namespace vora

#include <array>
#include <stdexcept>
#include <vector>

#include "bindings/embree_scene_bindings.h"

namespace py = pybind11;

namespace vora {
namespace {

bool has_rows_of_three(const py::array& array) { return array.ndim() == 2 && array.shape(1) == 3; }

template <typename Record, typename Array>
std::vector<Record> rows_of_three(const Array& array) {
    const auto rows = static_cast<std::size_t>(array.shape(0));
    std::vector<Record> records(rows);
    const auto* values = array.data();
    for (std::size_t i = 0; i < rows; ++i) {
        records[i] = Record{values[3 * i], values[3 * i + 1], values[3 * i + 2]};
    }
    return records;
}

void check_single_transform(const FloatArray& xform) {
    if (xform.ndim() != 1 || xform.shape(0) != 12) {
        throw py::value_error("xform must have shape (12,)");
    }
}

}  // namespace

template <typename Scene>
std::int32_t bind_scene_add_mesh(Scene& scene, const FloatArray& vertices, const FloatArray& normals,
                                  const Int32Array& indices, std::int32_t material_id) {
    if (!has_rows_of_three(vertices) || !has_rows_of_three(normals) || !has_rows_of_three(indices)) {
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    }
    return scene.add_mesh(rows_of_three<float3>(vertices), rows_of_three<float3>(normals),
                          rows_of_three<int3>(indices), material_id);
}

template <typename Scene>
std::int32_t bind_scene_add_instance(Scene& scene, std::int32_t mesh_id, float x, float y, float z,
                                      float scale) {
    return scene.add_instance(mesh_id, x, y, z, scale);
}

template <typename Scene>
std::int32_t bind_scene_add_instance_xform(Scene& scene, std::int32_t mesh_id, const FloatArray& xform) {
    check_single_transform(xform);
    return scene.add_instance(mesh_id, xform.data());
}

template <typename Scene>
std::int32_t bind_scene_add_instances_xform(Scene& scene, std::int32_t mesh_id,
                                             const FloatArray& xforms) {
    if (xforms.ndim() != 2 || xforms.shape(1) != 12) {
        throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
    }
    return scene.add_instances_xform(mesh_id, xforms.data(), static_cast<std::size_t>(xforms.shape(0)));
}

template <typename Scene>
void bind_scene_update_instance_transform(Scene& scene, std::int32_t id, const FloatArray& xform) {
    check_single_transform(xform);
    scene.update_instance_transform(id, xform.data());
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
    const auto values = parameters.unchecked<1>();
    scene.upload_spectral_params(std::vector<float>(parameters.data(), parameters.data() + values.shape(0)));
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

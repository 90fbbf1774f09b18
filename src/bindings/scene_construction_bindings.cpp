#include <array>
#include <stdexcept>
#include <vector>

#include "bindings/embree_scene_bindings.h"
#include "bindings/scene_binding_bodies.h"

namespace py = pybind11;

namespace vora {
std::int32_t bind_embree_add_mesh(EmbreeSceneManager& scene, const FloatArray& vertices, const FloatArray& normals,
                                  const Int32Array& indices, std::int32_t material_id) {
    return scene_bodies::add_mesh(scene, vertices, normals, indices, material_id);
}

std::int32_t bind_embree_add_instance(EmbreeSceneManager& scene, std::int32_t mesh_id, float x, float y, float z,
                                      float scale) {
    return scene_bodies::add_instance(scene, mesh_id, x, y, z, scale);
}

std::int32_t bind_embree_add_instance_xform(EmbreeSceneManager& scene, std::int32_t mesh_id, const FloatArray& xform) {
    return scene_bodies::add_instance_xform(scene, mesh_id, xform);
}

std::int32_t bind_embree_add_instances_xform(EmbreeSceneManager& scene, std::int32_t mesh_id,
                                             const FloatArray& xforms) {
    return scene_bodies::add_instances_xform(scene, mesh_id, xforms);
}

void bind_embree_update_instance_transform(EmbreeSceneManager& scene, std::int32_t id, const FloatArray& xform) {
    scene_bodies::update_instance_transform(scene, id, xform);
}

std::int32_t bind_embree_add_material(EmbreeSceneManager& scene, std::int32_t type, std::int32_t offset,
                                      const py::list& scalar_params) {
    // Every scalar is converted before the material is appended, so a value
    // that does not convert leaves the material list unchanged.
    std::array<float, 8> scalars{};
    for (std::size_t i = 0; i < scalars.size() && i < py::len(scalar_params); ++i) {
        scalars[i] = scalar_params[i].cast<float>();
    }
    return scene.add_material(static_cast<MaterialType>(type), offset, scalars);
}

void bind_embree_upload_spectral_params(EmbreeSceneManager& scene, const FloatArray& parameters) {
    scene_bodies::upload_spectral_params(scene, parameters);
}

}  // namespace vora

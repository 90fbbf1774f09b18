#include <array>

#include "python/scene/embree_scene_bindings.h"
#include "python/scene/scene_value_checks.h"

namespace py = pybind11;

namespace vora {

template <typename Scene>
std::int32_t bind_scene_add_material(Scene& scene, std::int32_t type, std::int32_t offset,
                                      const py::list& scalar_params) {
    // Every scalar is converted before the material is appended, so a value
    // that does not convert leaves the material list unchanged.
    std::array<float, 8> scalars{};
    for (std::size_t i = 0; i < scalars.size() && i < py::len(scalar_params); ++i) {
        scalars[i] = scalar_params[i].cast<float>();
    }
    check_material_scalars(static_cast<MaterialType>(type), scalars);
    return scene.add_material(static_cast<MaterialType>(type), offset, scalars);
}

template std::int32_t bind_scene_add_material<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t type, std::int32_t offset,
                                      const py::list& scalar_params);
template std::int32_t bind_scene_add_material<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t type, std::int32_t offset,
                                      const py::list& scalar_params);

}  // namespace vora

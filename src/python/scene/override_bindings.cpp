#include <vector>

#include "python/scene/embree_scene_bindings.h"
#include "python/scene/scene_value_checks.h"

namespace py = pybind11;

namespace vora {
namespace {

std::vector<float> one_dimensional_values(const FloatArray& array, const char* message) {
    if (array.ndim() != 1) {
        throw py::value_error(message);
    }
    return flatten_float_array(array);
}

}  // namespace

template <typename Scene>
void bind_scene_set_primitive_emissivities(Scene& scene, const FloatArray& emissivities) {
    std::vector<float> values = one_dimensional_values(emissivities, "emissivities must be 1D");
    check_primitive_emissivities(values);
    scene.set_primitive_emissivities(values);
}

template <typename Scene>
void bind_scene_set_primitive_temperatures(Scene& scene, const FloatArray& temperatures) {
    std::vector<float> values = one_dimensional_values(temperatures, "temperatures must be 1D");
    check_primitive_temperatures(values);
    scene.set_primitive_temperatures(values);
}

template void bind_scene_set_primitive_emissivities<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& emissivities);
template void bind_scene_set_primitive_emissivities<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& emissivities);
template void bind_scene_set_primitive_temperatures<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& temperatures);
template void bind_scene_set_primitive_temperatures<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& temperatures);

}  // namespace vora

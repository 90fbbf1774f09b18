/*
 * Setter bodies for per-primitive emissivities and temperatures, written once as templates for any
 * scene manager. Each shapes the argument into a vector and checks every value before it stores
 * the table, so a refused table changes nothing. The explicit instantiations at the end emit the
 * Embree and Vulkan versions in this file.
 */
#include <vector>

#include "python/scene/embree_scene_bindings.h"
#include "python/scene/scene_value_checks.h"

namespace py = pybind11;

namespace vora {

template <typename Scene>
void bind_scene_set_primitive_emissivities(Scene& scene, const ArrayArgument<float>& emissivities) {
    std::vector<float> values = scene_bodies::primitive_table_values(scene, PrimitiveTable::emissivities,
                                                                     emissivities, "emissivities must be 1D");
    check_primitive_emissivities(values);
    scene.set_primitive_emissivities(values);
}

template <typename Scene>
void bind_scene_set_primitive_temperatures(Scene& scene, const ArrayArgument<float>& temperatures) {
    std::vector<float> values = scene_bodies::primitive_table_values(scene, PrimitiveTable::temperatures,
                                                                     temperatures, "temperatures must be 1D");
    check_primitive_temperatures(values);
    scene.set_primitive_temperatures(values);
}

// The template bodies are visible only in this file, so these lines emit each manager's version
// here for the binding code to link against.
template void bind_scene_set_primitive_emissivities<EmbreeSceneManager>(EmbreeSceneManager& scene, const ArrayArgument<float>& emissivities);
template void bind_scene_set_primitive_emissivities<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const ArrayArgument<float>& emissivities);
template void bind_scene_set_primitive_temperatures<EmbreeSceneManager>(EmbreeSceneManager& scene, const ArrayArgument<float>& temperatures);
template void bind_scene_set_primitive_temperatures<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const ArrayArgument<float>& temperatures);

}  // namespace vora

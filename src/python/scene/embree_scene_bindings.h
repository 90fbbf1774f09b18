#pragma once

// Binding bodies of the scene-manager methods, shared by the CPU and Vulkan
// scenes: argument checks, array conversion into native vectors and records,
// and result objects. The aabb bodies are per backend.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "cpu/embree_scene_manager.h"
#include "python/module/numpy_helpers.h"
#include "python/module/self_reference.h"
#include "python/scene/scene_binding_bodies.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora {

using embree::EmbreeSceneManager;

// Scene construction.
template <typename Scene>
std::int32_t bind_scene_add_material(Scene& scene, std::int32_t type, std::int32_t offset,
                                      const pybind11::list& scalar_params);

// Illumination and sensor.

// Thermal and SIF overrides.
template <typename Scene>
void bind_scene_set_primitive_emissivities(Scene& scene, const ArrayArgument<float>& emissivities);
template <typename Scene>
void bind_scene_set_primitive_temperatures(Scene& scene, const ArrayArgument<float>& temperatures);

// Scene arrays and settings read back.
pybind11::tuple bind_embree_aabb(const EmbreeSceneManager& scene);
pybind11::tuple bind_vulkan_aabb(const vulkan::VulkanSceneManager& scene);
template <typename Scene>
pybind11::tuple bind_scene_repetitive_config(const Scene& scene);
template <typename Scene>
pybind11::array bind_scene_get_primitive_mat_ids(const Scene& scene);
template <typename Scene>
pybind11::array bind_scene_get_primitive_areas(const Scene& scene);
template <typename Scene>
pybind11::array bind_scene_get_primitive_normals(const Scene& scene);
template <typename Scene>
pybind11::array bind_scene_get_primitive_emissivities(const Scene& scene);
template <typename Scene>
pybind11::array bind_scene_get_primitive_temperatures(const Scene& scene);

// Ray queries and scene inspection.
template <typename Scene>
pybind11::dict bind_scene_trace_closest(Scene& scene, const ArrayArgument<float>& origins,
                                         const ArrayArgument<float>& directions, float t_min, float t_max);
template <typename Scene>
pybind11::dict bind_scene_primitive_geometry(const Scene& scene);
template <typename Scene>
pybind11::dict bind_scene_sensor_config(const Scene& scene);

// Registers the per-primitive temperature and SIF overrides and the
// per-instance turbid thermal and SIF overrides, in their documented order.
template <typename Scene>
void register_thermal_override_methods(pybind11::class_<Scene>& cls) {
    namespace py = pybind11;
    cls.def("set_primitive_temperatures", &bind_scene_set_primitive_temperatures<Scene>, py::arg("temperatures"));
    cls.def("clear_primitive_temperatures", self_ref<Scene>(&Scene::clear_primitive_temperatures));
    cls.def("get_primitive_temperatures", &bind_scene_get_primitive_temperatures<Scene>);
    cls.def("set_primitive_sif_spectra", &scene_bodies::set_primitive_sif_spectra<Scene>, py::arg("spectra"),
            py::arg("n_sif_bands"));
    cls.def("clear_primitive_sif_spectra", self_ref<Scene>(&Scene::clear_primitive_sif_spectra));
    cls.def("set_instance_turbid_thermal_state", &scene_bodies::set_instance_turbid_thermal_state<Scene>,
            py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"),
            py::arg("emissivity"));
    cls.def("clear_instance_turbid_thermal_state", self_ref<Scene>(&Scene::clear_instance_turbid_thermal_state));
    cls.def("set_instance_sif_spectra", &scene_bodies::set_instance_sif_spectra<Scene>, py::arg("spectra"),
            py::arg("n_sif_bands"));
    cls.def("clear_instance_sif_spectra", self_ref<Scene>(&Scene::clear_instance_sif_spectra));
}

}  // namespace vora

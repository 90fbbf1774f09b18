#pragma once

// Binding bodies of the scene-manager methods, shared by the CPU and Vulkan
// scenes: argument checks, array conversion into native vectors and records,
// and result objects. The aabb bodies are per backend.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "cpu/embree_scene_manager.h"
#include "python/module/numpy_helpers.h"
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
void bind_scene_set_primitive_emissivities(Scene& scene, const FloatArray& emissivities);
template <typename Scene>
void bind_scene_set_primitive_temperatures(Scene& scene, const FloatArray& temperatures);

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
pybind11::dict bind_scene_trace_closest(Scene& scene, const FloatArray& origins,
                                         const FloatArray& directions, float t_min, float t_max);
template <typename Scene>
pybind11::dict bind_scene_primitive_geometry(const Scene& scene);
template <typename Scene>
pybind11::dict bind_scene_sensor_config(const Scene& scene);

}  // namespace vora

/*
 * Each function takes the SceneManager or Simulator as its first parameter, so it can be bound as
 * a Python method; NumPy inputs arrive as FloatArray or ArrayArgument wrappers.
 */
#pragma once

// Binding bodies of the OptiX SceneManager and Simulator methods that differ
// from the CPU scene's; the shared ones are in scene_binding_bodies.h.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "optix/scene_manager.h"
#include "optix/simulator.h"
#include "python/module/numpy_helpers.h"

namespace vora {

// scalar_params is a plain Python list; at most its first eight items are used.
std::int32_t bind_optix_add_material(SceneManager& scene, std::int32_t type, std::int32_t offset,
                                     const pybind11::list& scalar_params);
void bind_optix_update_spectral_params(SceneManager& scene, std::int32_t offset, const FloatArray& parameters);
void bind_optix_set_primitive_temperatures(SceneManager& scene, const ArrayArgument<float>& temperatures);
void bind_optix_set_primitive_emissivities(SceneManager& scene, const ArrayArgument<float>& emissivities);
pybind11::tuple bind_optix_aabb(const SceneManager& scene);
pybind11::array bind_optix_get_instance_primitive_offsets(const SceneManager& scene);
pybind11::array bind_optix_get_primitive_areas(const SceneManager& scene);
pybind11::array bind_optix_get_primitive_normals(const SceneManager& scene);
pybind11::array bind_optix_get_primitive_mat_ids(const SceneManager& scene);
pybind11::array bind_optix_get_primitive_temperatures(const SceneManager& scene);
pybind11::dict bind_optix_simulate(Simulator& simulator, SceneManager& scene, std::int32_t spp,
                                   std::int32_t max_depth, pybind11::object progress,
                                   const pybind11::iterable& outputs, std::int32_t max_output_order);

}  // namespace vora

#pragma once

// Binding bodies of the scene-manager methods, shared by the CPU and Vulkan
// scenes: argument checks, array conversion into native vectors and records,
// and result objects. The aabb bodies are per backend.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "cpu/embree_scene_manager.h"
#include "vulkan/vulkan_scene_manager.h"
#include "module/numpy_helpers.h"

namespace vora {

using embree::EmbreeSceneManager;

// Scene construction.
template <typename Scene>
std::int32_t bind_scene_add_mesh(Scene& scene, const FloatArray& vertices, const FloatArray& normals,
                                  const Int32Array& indices, std::int32_t material_id);
template <typename Scene>
std::int32_t bind_scene_add_instance(Scene& scene, std::int32_t mesh_id, float x, float y, float z,
                                      float scale);
template <typename Scene>
std::int32_t bind_scene_add_instance_xform(Scene& scene, std::int32_t mesh_id, const FloatArray& xform);
template <typename Scene>
std::int32_t bind_scene_add_instances_xform(Scene& scene, std::int32_t mesh_id,
                                             const FloatArray& xforms);
template <typename Scene>
void bind_scene_update_instance_transform(Scene& scene, std::int32_t id, const FloatArray& xform);
template <typename Scene>
std::int32_t bind_scene_add_material(Scene& scene, std::int32_t type, std::int32_t offset,
                                      const pybind11::list& scalar_params);
template <typename Scene>
void bind_scene_upload_spectral_params(Scene& scene, const FloatArray& parameters);

// Illumination and sensor.
template <typename Scene>
void bind_scene_set_emitter(Scene& scene, std::int32_t type, const FloatArray& direction,
                             std::int32_t spectral_offset);
template <typename Scene>
void bind_scene_update_emitter_direction(Scene& scene, const FloatArray& direction);
template <typename Scene>
void bind_scene_set_sensor(Scene& scene, std::int32_t type, std::int32_t width, std::int32_t height,
                            float ortho_w, float ortho_h, const FloatArray& cam_xform, float fov,
                            std::int32_t projection_type, bool terrain_following);
template <typename Scene>
void bind_scene_set_hw_sky(Scene& scene, std::int32_t spectral_offset, float sun_x, float sun_y,
                            float sun_z);

// Thermal and SIF overrides.
template <typename Scene>
void bind_scene_set_thermal_mode(Scene& scene, bool enabled, const pybind11::list& wavelengths);
template <typename Scene>
void bind_scene_set_primitive_emissivities(Scene& scene, const FloatArray& emissivities);
template <typename Scene>
void bind_scene_set_primitive_temperatures(Scene& scene, const FloatArray& temperatures);
template <typename Scene>
void bind_scene_set_primitive_sif_spectra(Scene& scene, const FloatArray& spectra,
                                           std::int32_t n_sif_bands);
template <typename Scene>
void bind_scene_set_instance_sif_spectra(Scene& scene, const FloatArray& spectra,
                                          std::int32_t n_sif_bands);
template <typename Scene>
void bind_scene_set_instance_turbid_thermal_state(Scene& scene, const FloatArray& temperature_sunlit,
                                                   const FloatArray& temperature_shaded,
                                                   const FloatArray& sunlit_fraction, const FloatArray& emissivity);
template <typename Scene>
void bind_scene_set_instance_sif_source_fields(Scene& scene, const FloatArray& spatial_spectra,
                                                const FloatArray& orientation_spectra, const FloatArray& joint_spectra,
                                                const FloatArray& direct_joint_spectra, const FloatArray& bounds_min,
                                                const FloatArray& bounds_max, const Int32Array& grid_dims,
                                                std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
                                                std::int32_t orientation_theta_bins,
                                                std::int32_t orientation_phi_bins);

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

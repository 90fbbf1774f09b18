#pragma once

// Binding bodies of the EmbreeSceneManager methods: argument checks, array
// conversion into native vectors and records, and result objects.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "cpu/embree_scene_manager.h"
#include "module/numpy_helpers.h"

namespace vora {

using embree::EmbreeSceneManager;

// Scene construction.
std::int32_t bind_embree_add_mesh(EmbreeSceneManager& scene, const FloatArray& vertices, const FloatArray& normals,
                                  const Int32Array& indices, std::int32_t material_id);
std::int32_t bind_embree_add_instance(EmbreeSceneManager& scene, std::int32_t mesh_id, float x, float y, float z,
                                      float scale);
std::int32_t bind_embree_add_instance_xform(EmbreeSceneManager& scene, std::int32_t mesh_id, const FloatArray& xform);
std::int32_t bind_embree_add_instances_xform(EmbreeSceneManager& scene, std::int32_t mesh_id,
                                             const FloatArray& xforms);
void bind_embree_update_instance_transform(EmbreeSceneManager& scene, std::int32_t id, const FloatArray& xform);
std::int32_t bind_embree_add_material(EmbreeSceneManager& scene, std::int32_t type, std::int32_t offset,
                                      const pybind11::list& scalar_params);
void bind_embree_upload_spectral_params(EmbreeSceneManager& scene, const FloatArray& parameters);

// Illumination and sensor.
void bind_embree_set_emitter(EmbreeSceneManager& scene, std::int32_t type, const FloatArray& direction,
                             std::int32_t spectral_offset);
void bind_embree_update_emitter_direction(EmbreeSceneManager& scene, const FloatArray& direction);
void bind_embree_set_sensor(EmbreeSceneManager& scene, std::int32_t type, std::int32_t width, std::int32_t height,
                            float ortho_w, float ortho_h, const FloatArray& cam_xform, float fov,
                            std::int32_t projection_type, bool terrain_following);
void bind_embree_set_hw_sky(EmbreeSceneManager& scene, std::int32_t spectral_offset, float sun_x, float sun_y,
                            float sun_z);

// Thermal and SIF overrides.
void bind_embree_set_thermal_mode(EmbreeSceneManager& scene, bool enabled, const pybind11::list& wavelengths);
void bind_embree_set_primitive_emissivities(EmbreeSceneManager& scene, const FloatArray& emissivities);
void bind_embree_set_primitive_temperatures(EmbreeSceneManager& scene, const FloatArray& temperatures);
void bind_embree_set_primitive_sif_spectra(EmbreeSceneManager& scene, const FloatArray& spectra,
                                           std::int32_t n_sif_bands);
void bind_embree_set_instance_sif_spectra(EmbreeSceneManager& scene, const FloatArray& spectra,
                                          std::int32_t n_sif_bands);
void bind_embree_set_instance_turbid_thermal_state(EmbreeSceneManager& scene, const FloatArray& temperature_sunlit,
                                                   const FloatArray& temperature_shaded,
                                                   const FloatArray& sunlit_fraction, const FloatArray& emissivity);
void bind_embree_set_instance_sif_source_fields(EmbreeSceneManager& scene, const FloatArray& spatial_spectra,
                                                const FloatArray& orientation_spectra, const FloatArray& joint_spectra,
                                                const FloatArray& direct_joint_spectra, const FloatArray& bounds_min,
                                                const FloatArray& bounds_max, const Int32Array& grid_dims,
                                                std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
                                                std::int32_t orientation_theta_bins,
                                                std::int32_t orientation_phi_bins);

// Scene arrays and settings read back.
pybind11::tuple bind_embree_aabb(const EmbreeSceneManager& scene);
pybind11::tuple bind_embree_repetitive_config(const EmbreeSceneManager& scene);
pybind11::array bind_embree_get_primitive_mat_ids(const EmbreeSceneManager& scene);
pybind11::array bind_embree_get_primitive_areas(const EmbreeSceneManager& scene);
pybind11::array bind_embree_get_primitive_normals(const EmbreeSceneManager& scene);
pybind11::array bind_embree_get_primitive_emissivities(const EmbreeSceneManager& scene);
pybind11::array bind_embree_get_primitive_temperatures(const EmbreeSceneManager& scene);

// Ray queries and scene inspection.
pybind11::dict bind_embree_trace_closest(const EmbreeSceneManager& scene, const FloatArray& origins,
                                         const FloatArray& directions, float t_min, float t_max);
pybind11::dict bind_embree_primitive_geometry(const EmbreeSceneManager& scene);
pybind11::dict bind_embree_sensor_config(const EmbreeSceneManager& scene);

}  // namespace vora

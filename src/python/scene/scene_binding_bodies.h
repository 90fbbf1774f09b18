#pragma once

// Binding bodies that the CPU, OptiX and Vulkan scene classes share: one
// template per method over the scene manager it fills. Where the Vulkan class
// has another rule (transforms of any shape with 12 values,
// spectral arrays of any shape), the Vulkan form is its own template here.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/number_text.h"
#include "core/primitive_tables.h"
#include "physics/scene_records.h"
#include "python/module/numpy_helpers.h"

namespace vora::scene_bodies {

template <typename Array>
bool has_rows_of_three(const Array& array) {
    return array.ndim() == 2 && array.shape(1) == 3;
}

// The values are converted first: a copy NumPy cannot allocate is its
// MemoryError, before the records ask for as much again.
template <typename Record, typename Array>
std::vector<Record> rows_of_three(const Array& array) {
    const auto* values = array.data();
    const auto rows = static_cast<std::size_t>(array.shape(0));
    std::vector<Record> records(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        records[i] = Record{values[3 * i], values[3 * i + 1], values[3 * i + 2]};
    }
    return records;
}

inline void check_single_transform(const ArrayArgument<float>& xform) {
    if (xform.ndim() != 1 || xform.shape(0) != 12) {
        throw pybind11::value_error("xform must have shape (12,)");
    }
}

// Vulkan: any shape holding exactly 12 values, read in C order.
inline void check_transform_values(const ArrayArgument<float>& transform) {
    if (transform.size() != 12) {
        throw pybind11::value_error("transform must contain 12 floats");
    }
}

// The three values of a one-dimensional direction array.
inline float3 direction_of(const FloatArray& direction) {
    const auto values = direction.unchecked<1>();
    if (values.shape(0) < 3) {
        throw pybind11::value_error("direction must contain at least three values");
    }
    if (values.shape(0) != 3) {
        throw pybind11::value_error("direction must hold three values (x, y, z towards the sun), not " +
                                    std::to_string(values.shape(0)));
    }
    return float3{values(0), values(1), values(2)};
}

// The shapes are checked before any array is copied; the scene checks the values.
template <typename Scene>
std::int32_t add_mesh(Scene& scene, const ArrayArgument<float>& vertices, const ArrayArgument<float>& normals,
                      const ArrayArgument<std::int32_t>& indices, std::int32_t material_id) {
    if (!has_rows_of_three(vertices) || !has_rows_of_three(normals) || !has_rows_of_three(indices)) {
        throw pybind11::value_error("vertices, normals, and indices must have shape (N, 3)");
    }
    if (normals.shape(0) != 0 && normals.shape(0) != vertices.shape(0)) {
        throw pybind11::value_error("mesh normals must be empty or have one entry per vertex");
    }
    return scene.add_mesh(rows_of_three<float3>(vertices), rows_of_three<float3>(normals),
                          rows_of_three<int3>(indices), material_id);
}

template <typename Scene>
std::int32_t add_instance(Scene& scene, std::int32_t mesh_id, float x, float y, float z, float scale) {
    return scene.add_instance(mesh_id, x, y, z, scale);
}

template <typename Scene>
std::int32_t add_instance_xform(Scene& scene, std::int32_t mesh_id, const ArrayArgument<float>& xform) {
    check_single_transform(xform);
    return scene.add_instance(mesh_id, xform.data());
}

template <typename Scene>
std::int32_t add_instances_xform(Scene& scene, std::int32_t mesh_id, const FloatArray& xforms) {
    if (xforms.ndim() != 2 || xforms.shape(1) != 12) {
        throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
    }
    return scene.add_instances_xform(mesh_id, xforms.data(), static_cast<std::size_t>(xforms.shape(0)));
}

template <typename Scene>
void update_instance_transform(Scene& scene, std::int32_t id, const ArrayArgument<float>& xform) {
    check_single_transform(xform);
    scene.update_instance_transform(id, xform.data());
}

// The Vulkan forms of the three transform methods.
template <typename Scene>
std::int32_t add_instance_transform_values(Scene& scene, std::int32_t mesh_id,
                                           const ArrayArgument<float>& transform) {
    check_transform_values(transform);
    return scene.add_instance(mesh_id, transform.data());
}

template <typename Scene>
std::int32_t add_instances_transform_rows(Scene& scene, std::int32_t mesh_id, const FloatArray& transforms) {
    if (transforms.ndim() != 2 || transforms.shape(1) != 12) {
        throw pybind11::value_error("transforms must have shape (N, 12)");
    }
    return scene.add_instances_xform(mesh_id, transforms.data(), static_cast<std::size_t>(transforms.shape(0)));
}

template <typename Scene>
void update_instance_transform_values(Scene& scene, std::int32_t instance_id, const ArrayArgument<float>& transform) {
    check_transform_values(transform);
    scene.update_instance_transform(instance_id, transform.data());
}

inline std::vector<float> one_dimensional_values(const FloatArray& parameters) {
    const auto values = parameters.unchecked<1>();
    return std::vector<float>(parameters.data(), parameters.data() + values.shape(0));
}

template <typename Scene>
void upload_spectral_params(Scene& scene, const FloatArray& parameters) {
    scene.upload_spectral_params(one_dimensional_values(parameters));
}

// Vulkan: every value of an array of any shape, in C order.
template <typename Scene>
void upload_flattened_spectral_params(Scene& scene, const FloatArray& parameters) {
    scene.upload_spectral_params(flatten_float_array(parameters));
}

template <typename Scene>
void update_flattened_spectral_params(Scene& scene, std::int32_t offset, const FloatArray& parameters) {
    scene.update_spectral_params(offset, flatten_float_array(parameters));
}

template <typename Scene>
void set_emitter(Scene& scene, std::int32_t type, const FloatArray& direction, std::int32_t spectral_offset) {
    scene.set_emitter(type, direction_of(direction), spectral_offset);
}

template <typename Scene>
void update_emitter_direction(Scene& scene, const FloatArray& direction) {
    scene.update_emitter_direction(direction_of(direction));
}

// Degrees to radians as the OptiX and CPU bodies convert the field of view,
// and as the Vulkan body does; the two may differ in the last bit.
inline float fov_radians_by_pi_over_180(float degrees) { return degrees * 3.1415927f / 180.0f; }
inline float fov_radians_by_factor(float degrees) { return degrees * 0.017453292f; }

inline constexpr char cam_xform_argument[] = "cam_xform";
inline constexpr char camera_transform_argument[] = "camera_transform";

// The camera array holds the 16 values of the row-major 4 x 4 camera-to-world
// matrix, whose bottom row is 0, 0, 0, 1 (a column-major matrix has its
// translation there); an empty array gives the zero matrix, which the
// renderers treat as a degenerate camera that makes no ray. Another rank
// raises the binding library's dimension error naming the argument.
template <typename Scene, float (*fov_radians)(float) = fov_radians_by_pi_over_180,
          const char* camera_argument = cam_xform_argument>
void set_sensor(Scene& scene, std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w,
                float ortho_h, const FloatArray& cam_xform, float fov, std::int32_t projection_type,
                bool terrain_following) {
    if (cam_xform.ndim() != 1) {
        throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(cam_xform.ndim()) +
                                "; expected 1 (" + camera_argument +
                                ": the 4 x 4 camera-to-world matrix as 16 values in row-major order, "
                                "a flat array such as matrix.ravel())");
    }
    const auto matrix = cam_xform.unchecked<1>();
    const pybind11::ssize_t count = matrix.shape(0);
    if (count != 0 && count != 16) {
        throw pybind11::value_error(std::string(camera_argument) +
                                    " must hold the 4 x 4 camera-to-world matrix as 16 values in row-major order, "
                                    "not " + std::to_string(count));
    }
    if (count == 16 && (matrix(12) != 0.0f || matrix(13) != 0.0f || matrix(14) != 0.0f || matrix(15) != 1.0f)) {
        throw pybind11::value_error(std::string(camera_argument) +
                                    ": an affine matrix's bottom row is 0, 0, 0, 1, not " + number_text(matrix(12)) +
                                    ", " + number_text(matrix(13)) + ", " + number_text(matrix(14)) + ", " +
                                    number_text(matrix(15)) +
                                    " (row-major order: the translation is values 3, 7 and 11)");
    }
    SensorData sensor{};
    sensor.type = type;
    sensor.width = width;
    sensor.height = height;
    for (pybind11::ssize_t i = 0; i < count; ++i) {
        sensor.cam_xform[i] = matrix(i);
    }
    sensor.fov = fov_radians(fov);
    sensor.ortho_w = ortho_w;
    sensor.ortho_h = ortho_h;
    sensor.projection_type = projection_type;
    scene.set_sensor(sensor);
    scene.set_terrain_following(terrain_following);
}

template <typename Scene>
void set_hw_sky(Scene& scene, std::int32_t spectral_offset, float sun_x, float sun_y, float sun_z) {
    scene.set_hw_sky(spectral_offset, float3{sun_x, sun_y, sun_z});
}

template <typename Scene>
void set_thermal_mode(Scene& scene, bool enabled, const pybind11::list& wavelengths) {
    // A tuple keeps every item alive while a conversion runs Python code that
    // could change the list.
    const pybind11::tuple items(wavelengths);
    std::vector<double> given;
    given.reserve(items.size());
    for (const pybind11::handle item : items) {
        given.push_back(item.cast<double>());
    }
    // Planck radiance takes nanometres: a value in micrometres (10.0) would
    // give a black image. A refusal shows the value as given.
    std::vector<float> values(given.begin(), given.end());
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (!(values[k] >= 100.0f) || !std::isfinite(values[k])) {
            throw std::invalid_argument(
                "set_thermal_mode: wavelengths are band centres in nm, each at least 100 nm (thermal infrared "
                "3000-15000 nm); wavelengths[" +
                std::to_string(k) + "] is " + number_text(given[k]));
        }
    }
    scene.set_thermal_mode(enabled, values);
}

// The values of a one-dimensional per-primitive table (ValueError `not_flat`
// otherwise), its length checked by the scene before they are copied.
template <typename Scene>
std::vector<float> primitive_table_values(const Scene& scene, PrimitiveTable table, const ArrayArgument<float>& values,
                                          const char* not_flat) {
    if (values.ndim() != 1) {
        throw pybind11::value_error(not_flat);
    }
    scene.check_primitive_table_length(table, static_cast<std::uint64_t>(values.size()), 1);
    return flatten_float_array(values.values());
}

template <typename Scene>
void set_primitive_sif_spectra(Scene& scene, const ArrayArgument<float>& spectra, std::int32_t n_sif_bands) {
    scene.check_primitive_table_length(PrimitiveTable::sif_spectra, static_cast<std::uint64_t>(spectra.size()),
                                       n_sif_bands);
    scene.set_primitive_sif_spectra(flatten_float_array(spectra.values()), n_sif_bands);
}

template <typename Scene>
void set_instance_sif_spectra(Scene& scene, const FloatArray& spectra, std::int32_t n_sif_bands) {
    scene.set_instance_sif_spectra(flatten_float_array(spectra), n_sif_bands);
}

template <typename Scene>
void set_instance_turbid_thermal_state(Scene& scene, const FloatArray& temperature_sunlit,
                                       const FloatArray& temperature_shaded, const FloatArray& sunlit_fraction,
                                       const FloatArray& emissivity) {
    scene.set_instance_turbid_thermal_state(flatten_float_array(temperature_sunlit),
                                            flatten_float_array(temperature_shaded),
                                            flatten_float_array(sunlit_fraction), flatten_float_array(emissivity));
}

template <typename Scene>
void set_instance_sif_source_fields(Scene& scene, const FloatArray& spatial_spectra,
                                    const FloatArray& orientation_spectra, const FloatArray& joint_spectra,
                                    const FloatArray& direct_joint_spectra, const FloatArray& bounds_min,
                                    const FloatArray& bounds_max, const Int32Array& grid_dims,
                                    std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
                                    std::int32_t orientation_theta_bins, std::int32_t orientation_phi_bins) {
    scene.set_instance_sif_source_fields(
        flatten_float_array(spatial_spectra), flatten_float_array(orientation_spectra),
        flatten_float_array(joint_spectra), flatten_float_array(direct_joint_spectra), flatten_float_array(bounds_min),
        flatten_float_array(bounds_max), flatten_int32_array(grid_dims), n_sif_bands, spatial_cell_stride,
        orientation_theta_bins, orientation_phi_bins);
}

}  // namespace vora::scene_bodies

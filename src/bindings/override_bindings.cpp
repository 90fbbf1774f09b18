#include <vector>

#include "bindings/embree_scene_bindings.h"
#include "bindings/scene_binding_bodies.h"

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
void bind_scene_set_thermal_mode(Scene& scene, bool enabled, const py::list& wavelengths) {
    scene_bodies::set_thermal_mode(scene, enabled, wavelengths);
}

template <typename Scene>
void bind_scene_set_primitive_emissivities(Scene& scene, const FloatArray& emissivities) {
    scene.set_primitive_emissivities(one_dimensional_values(emissivities, "emissivities must be 1D"));
}

template <typename Scene>
void bind_scene_set_primitive_temperatures(Scene& scene, const FloatArray& temperatures) {
    scene.set_primitive_temperatures(one_dimensional_values(temperatures, "temperatures must be 1D"));
}

template <typename Scene>
void bind_scene_set_primitive_sif_spectra(Scene& scene, const FloatArray& spectra,
                                           std::int32_t n_sif_bands) {
    scene_bodies::set_primitive_sif_spectra(scene, spectra, n_sif_bands);
}

template <typename Scene>
void bind_scene_set_instance_sif_spectra(Scene& scene, const FloatArray& spectra,
                                          std::int32_t n_sif_bands) {
    scene_bodies::set_instance_sif_spectra(scene, spectra, n_sif_bands);
}

template <typename Scene>
void bind_scene_set_instance_turbid_thermal_state(Scene& scene, const FloatArray& temperature_sunlit,
                                                   const FloatArray& temperature_shaded,
                                                   const FloatArray& sunlit_fraction, const FloatArray& emissivity) {
    scene_bodies::set_instance_turbid_thermal_state(scene, temperature_sunlit, temperature_shaded, sunlit_fraction,
                                                    emissivity);
}

template <typename Scene>
void bind_scene_set_instance_sif_source_fields(Scene& scene, const FloatArray& spatial_spectra,
                                                const FloatArray& orientation_spectra, const FloatArray& joint_spectra,
                                                const FloatArray& direct_joint_spectra, const FloatArray& bounds_min,
                                                const FloatArray& bounds_max, const Int32Array& grid_dims,
                                                std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
                                                std::int32_t orientation_theta_bins,
                                                std::int32_t orientation_phi_bins) {
    scene_bodies::set_instance_sif_source_fields(scene, spatial_spectra, orientation_spectra, joint_spectra,
                                                 direct_joint_spectra, bounds_min, bounds_max, grid_dims, n_sif_bands,
                                                 spatial_cell_stride, orientation_theta_bins, orientation_phi_bins);
}

template void bind_scene_set_thermal_mode<EmbreeSceneManager>(EmbreeSceneManager& scene, bool enabled, const py::list& wavelengths);
template void bind_scene_set_thermal_mode<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, bool enabled, const py::list& wavelengths);
template void bind_scene_set_primitive_emissivities<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& emissivities);
template void bind_scene_set_primitive_emissivities<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& emissivities);
template void bind_scene_set_primitive_temperatures<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& temperatures);
template void bind_scene_set_primitive_temperatures<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& temperatures);
template void bind_scene_set_primitive_sif_spectra<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& spectra,
                                           std::int32_t n_sif_bands);
template void bind_scene_set_primitive_sif_spectra<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& spectra,
                                           std::int32_t n_sif_bands);
template void bind_scene_set_instance_sif_spectra<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& spectra,
                                          std::int32_t n_sif_bands);
template void bind_scene_set_instance_sif_spectra<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& spectra,
                                          std::int32_t n_sif_bands);
template void bind_scene_set_instance_turbid_thermal_state<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& temperature_sunlit,
                                                   const FloatArray& temperature_shaded,
                                                   const FloatArray& sunlit_fraction, const FloatArray& emissivity);
template void bind_scene_set_instance_turbid_thermal_state<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& temperature_sunlit,
                                                   const FloatArray& temperature_shaded,
                                                   const FloatArray& sunlit_fraction, const FloatArray& emissivity);
template void bind_scene_set_instance_sif_source_fields<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& spatial_spectra,
                                                const FloatArray& orientation_spectra, const FloatArray& joint_spectra,
                                                const FloatArray& direct_joint_spectra, const FloatArray& bounds_min,
                                                const FloatArray& bounds_max, const Int32Array& grid_dims,
                                                std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
                                                std::int32_t orientation_theta_bins,
                                                std::int32_t orientation_phi_bins);
template void bind_scene_set_instance_sif_source_fields<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& spatial_spectra,
                                                const FloatArray& orientation_spectra, const FloatArray& joint_spectra,
                                                const FloatArray& direct_joint_spectra, const FloatArray& bounds_min,
                                                const FloatArray& bounds_max, const Int32Array& grid_dims,
                                                std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
                                                std::int32_t orientation_theta_bins,
                                                std::int32_t orientation_phi_bins);

}  // namespace vora

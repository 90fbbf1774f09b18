"""The module registers its classes, their methods and its functions in the documented order,
which is the order help(vora_gpu) and vora_gpu.__dict__ show them in."""

import inspect

import pytest

BACKENDS = ("embree", "optix", "vulkan")


def per_backend(*stems):
    """Each backend's group of functions, backends in the documented order."""
    return [f"{stem}_{backend}" for backend in BACKENDS for stem in stems]


MODULE = [
    "_test_turbid_domain_id_exhaustion",
    *per_backend("_preflight_turbid_sampling", "_set_turbid_commit_failure", "_debug_turbid_residency",
                 "_build_turbid_domains", "_build_turbid_domain", "_extend_turbid_samples",
                 "_turbid_domain_revisions", "_debug_turbid_domain_samples", "_debug_turbid_scene_relations"),
    *per_backend("_build_turbid_state", "_aggregate_turbid_state", "_debug_turbid_state_residency",
                 "_test_turbid_weighted_reduction"),
    *per_backend("_build_turbid_field", "_lookup_turbid_field", "_debug_turbid_field",
                 "_debug_turbid_field_residency", "_build_turbid_thermal_source", "_build_turbid_sif_source"),
    *per_backend("_test_passive_source_contract", "_execute_turbid_radiation_field",
                 "_execute_turbid_static_physiology", "_execute_turbid_energy_balance"),
    *per_backend("_execute_joint_thermo_physiology"),
    "_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity", "_evaluate_microwave_trunk_ground",
    "_evaluate_microwave_trunk",
    # Vulkan
    "VulkanContext", "VulkanSceneManager",
    "solve_physiology_vulkan", "execute_photosynthesis_process_static_vulkan",
    "execute_photosynthesis_process_dynamic_vulkan", "execute_energy_balance_process_vulkan",
    "finalize_sif_process_vulkan", "assemble_sif_source_vulkan", "_debug_turbid_samples_vulkan",
    "list_vulkan_devices",
    # OptiX
    "OptiXContext", "SceneManager", "Simulator",
    "solve_physiology_optix", "execute_photosynthesis_process_static_optix",
    "execute_photosynthesis_process_dynamic_optix", "execute_energy_balance_process_optix",
    "finalize_sif_process_optix", "assemble_sif_source_optix", "_debug_turbid_samples_optix", "device_info",
    "make_ground_plane", "make_sphere", "make_cylinder",
    # CPU
    "EmbreeSceneManager",
    "simulate_cpu", "simulate_brf_cpu", "simulate_forward_cpu", "simulate_flux_cpu",
    "run_energy_balance_multiband_cpu", "run_energy_balance_cpu", "run_turbid_leaf_rrt_cpu",
    "solve_physiology_cpu", "execute_photosynthesis_process_static_cpu",
    "execute_photosynthesis_process_dynamic_cpu", "execute_energy_balance_process_cpu",
    "finalize_sif_process_cpu", "assemble_sif_source_cpu", "simulate_lidar_cpu", "_debug_turbid_samples_embree",
]

# Methods of each class in registration order. pybind11 puts __init__ first in the class dict
# when it creates the type; its own _pybind11_conduit_v1_ is left out.
VULKAN_CONTEXT = [
    "__init__", "device_name", "device_index", "physical_device_index", "total_vram_mb", "api_version",
    "queue_family_index",
]

VULKAN_SCENE_MANAGER = [
    "__init__", "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform",
    "update_instance_transform", "refit_ias", "refit_instances", "set_num_bands", "add_material",
    "upload_spectral_params", "update_spectral_params", "set_optical_turbid_media",
    "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium", "sample_combined_free_path",
    "conditional_hotspot_transmittance", "geometry_build_revision", "set_emitter", "update_emitter_direction",
    "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_repetitive", "set_thermal_mode",
    "thermal_mode", "band_wavelengths", "n_primitives", "instance_triangle_counts",
    "get_instance_primitive_offsets", "is_populate_primitive_soa", "set_populate_primitive_soa",
    "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals", "primitive_geometry",
    "set_primitive_emissivities", "get_primitive_emissivities", "repetitive_config",
    "set_primitive_temperatures", "clear_primitive_temperatures", "get_primitive_temperatures",
    "set_primitive_sif_spectra", "clear_primitive_sif_spectra", "set_instance_turbid_thermal_state",
    "clear_instance_turbid_thermal_state", "set_instance_sif_spectra", "clear_instance_sif_spectra",
    "set_instance_sif_source_fields", "clear_instance_sif_source_fields", "set_sif_only_mode",
    "set_measurement_plane", "clear_for_reuse", "build_reuse_geometry", "build_reuse_gas", "build",
    "is_built", "has_meshes", "has_gpu_meshes", "num_instances", "total_triangles", "max_height",
    "min_height", "aabb", "sensor_config", "trace_closest", "simulate_backward", "simulate_flux",
    "simulate_forward_radiation", "simulate_brf", "run_energy_balance_gpu",
    "run_energy_balance_multiband_gpu", "run_microwave_wavefront", "run_turbid_leaf_rrt_gpu", "simulate_lidar",
]

OPTIX_CONTEXT = [
    "__init__", "device_name", "total_vram_mb", "free_vram_mb",
]

SCENE_MANAGER = [
    "__init__", "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform",
    "update_instance_transform", "refit_ias", "refit_instances", "set_num_bands", "clear_for_reuse",
    "build_reuse_gas", "build_reuse_geometry", "has_gpu_meshes", "has_meshes", "add_material",
    "upload_spectral_params", "update_spectral_params", "set_optical_turbid_media",
    "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium", "sample_combined_free_path",
    "conditional_hotspot_transmittance", "geometry_build_revision", "set_emitter", "update_emitter_direction",
    "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_repetitive", "build", "is_built",
    "total_triangles", "num_instances", "max_height", "min_height", "aabb", "set_measurement_plane",
    "set_thermal_mode", "thermal_mode", "band_wavelengths", "num_emitters", "set_populate_primitive_soa",
    "is_populate_primitive_soa", "n_primitives", "get_instance_primitive_offsets", "get_primitive_areas",
    "get_primitive_normals", "get_primitive_mat_ids", "set_primitive_temperatures",
    "clear_primitive_temperatures", "get_primitive_temperatures", "set_primitive_emissivities",
    "clear_primitive_emissivities", "set_instance_turbid_thermal_state",
    "clear_instance_turbid_thermal_state", "set_primitive_sif_spectra", "clear_primitive_sif_spectra",
    "set_instance_sif_spectra", "clear_instance_sif_spectra", "set_instance_sif_source_fields",
    "clear_instance_sif_source_fields", "instance_triangle_counts", "set_sif_only_mode",
]

SIMULATOR = [
    "__init__", "init", "simulate", "simulate_forward", "simulate_flux", "run_energy_balance",
    "run_energy_balance_multiband", "run_turbid_leaf_rrt", "simulate_lidar", "simulate_microwave",
    "simulate_active_microwave",
]

EMBREE_SCENE_MANAGER = [
    "__init__", "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform",
    "update_instance_transform", "refit_ias", "refit_instances", "set_num_bands", "add_material",
    "upload_spectral_params", "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids",
    "optical_turbid_medium", "sample_combined_free_path", "conditional_hotspot_transmittance",
    "geometry_build_revision", "set_emitter", "update_emitter_direction", "set_sensor", "set_sky",
    "set_directional_sky", "set_hw_sky", "set_thermal_mode", "thermal_mode", "band_wavelengths",
    "set_repetitive", "build", "is_built", "has_gpu_meshes", "has_meshes", "clear_for_reuse",
    "build_reuse_gas", "build_reuse_geometry", "total_triangles", "num_instances", "max_height", "min_height",
    "aabb", "set_measurement_plane", "n_primitives", "is_populate_primitive_soa",
    "set_populate_primitive_soa", "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
    "primitive_geometry", "instance_triangle_counts", "get_instance_primitive_offsets",
    "set_primitive_emissivities", "get_primitive_emissivities", "set_primitive_temperatures",
    "clear_primitive_temperatures", "get_primitive_temperatures", "set_primitive_sif_spectra",
    "clear_primitive_sif_spectra", "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state",
    "set_instance_sif_spectra", "clear_instance_sif_spectra", "set_instance_sif_source_fields",
    "clear_instance_sif_source_fields", "set_sif_only_mode", "repetitive_config", "sensor_config",
    "trace_closest",
]


CLASSES = {
    "VulkanContext": VULKAN_CONTEXT,
    "VulkanSceneManager": VULKAN_SCENE_MANAGER,
    "OptiXContext": OPTIX_CONTEXT,
    "SceneManager": SCENE_MANAGER,
    "Simulator": SIMULATOR,
    "EmbreeSceneManager": EMBREE_SCENE_MANAGER,
}


def test_module_functions_and_classes_in_order(vora):
    registered = [name for name, value in vars(vora).items()
                  if inspect.isclass(value) or inspect.isbuiltin(value)]
    assert registered == MODULE


@pytest.mark.parametrize("name", CLASSES)
def test_class_methods_in_order(vora, name):
    methods = [key for key, value in vars(getattr(vora, name)).items()
               if callable(value) and key != "_pybind11_conduit_v1_"]
    assert methods == CLASSES[name]


"""The OptiX classes as registered: names, positional parameters, defaults and keep-alive."""

import gc

import numpy as np
import pytest

SCENE_METHODS = """add_mesh add_instance add_instance_xform add_instances_xform update_instance_transform refit_ias
refit_instances set_num_bands clear_for_reuse build_reuse_gas build_reuse_geometry has_gpu_meshes has_meshes
add_material upload_spectral_params update_spectral_params set_optical_turbid_media num_optical_turbid_media
material_medium_ids optical_turbid_medium sample_combined_free_path conditional_hotspot_transmittance
geometry_build_revision set_emitter update_emitter_direction set_sensor set_sky set_directional_sky set_hw_sky
set_repetitive build is_built total_triangles num_instances max_height min_height aabb set_measurement_plane
set_thermal_mode thermal_mode band_wavelengths num_emitters set_populate_primitive_soa is_populate_primitive_soa
n_primitives get_instance_primitive_offsets get_primitive_areas get_primitive_normals get_primitive_mat_ids
set_primitive_temperatures clear_primitive_temperatures get_primitive_temperatures set_primitive_emissivities
clear_primitive_emissivities set_instance_turbid_thermal_state clear_instance_turbid_thermal_state
set_primitive_sif_spectra clear_primitive_sif_spectra set_instance_sif_spectra clear_instance_sif_spectra
set_instance_sif_source_fields clear_instance_sif_source_fields instance_triangle_counts set_sif_only_mode""".split()


def own_names(cls):
    return {name for name in vars(cls) if not name.startswith("__") and name != "_pybind11_conduit_v1_"}


def test_the_optix_classes_and_their_methods(vora):
    assert vora.HAS_OPTIX is True
    assert len(SCENE_METHODS) == 64
    assert own_names(vora.SceneManager) == set(SCENE_METHODS)
    assert own_names(vora.OptiXContext) == {"device_name", "total_vram_mb", "free_vram_mb"}


def test_positional_only_methods_refuse_keywords(vora):
    scene = vora.SceneManager(vora.OptiXContext())
    scene.set_num_bands(3)
    for call in (lambda: scene.set_num_bands(num_bands=3),
                 lambda: scene.upload_spectral_params(parameters=np.float32([1])),
                 lambda: vora.SceneManager(context=vora.OptiXContext())):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        scene.set_num_bands(2.0)
    scene.set_measurement_plane(2)


def test_defaults_of_scene_methods(vora):
    scene = vora.SceneManager(vora.OptiXContext())
    scene.add_mesh(np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), np.zeros((0, 3), np.float32), np.int32([[0, 1, 2]]))
    m = scene.add_material(0, 0)
    assert m == 0
    scene.add_instance(0)
    scene.add_instance(0, 1.5)
    scene.build()
    assert scene.aabb() == ((0.0, 0.0, 0.0), (2.5, 1.0, 0.0))
    assert scene.material_medium_ids() == [] and scene.band_wavelengths() == []


def test_a_scene_keeps_its_context_alive(vora, scenes):
    context = vora.OptiXContext()
    scene = vora.SceneManager(context)
    del context
    gc.collect()
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    assert scene.is_built()

import numpy as np
import pytest

METHODS = """add_mesh add_instance add_instance_xform add_instances_xform update_instance_transform refit_ias
refit_instances set_num_bands add_material upload_spectral_params set_optical_turbid_media num_optical_turbid_media
material_medium_ids optical_turbid_medium sample_combined_free_path conditional_hotspot_transmittance
geometry_build_revision set_emitter update_emitter_direction set_sensor set_sky set_directional_sky set_hw_sky
set_thermal_mode thermal_mode band_wavelengths set_repetitive build is_built has_gpu_meshes has_meshes
clear_for_reuse build_reuse_gas build_reuse_geometry total_triangles num_instances max_height min_height aabb
set_measurement_plane n_primitives is_populate_primitive_soa set_populate_primitive_soa get_primitive_mat_ids
get_primitive_areas get_primitive_normals primitive_geometry instance_triangle_counts get_instance_primitive_offsets
set_primitive_emissivities get_primitive_emissivities set_primitive_temperatures clear_primitive_temperatures
get_primitive_temperatures set_primitive_sif_spectra clear_primitive_sif_spectra set_instance_turbid_thermal_state
clear_instance_turbid_thermal_state set_instance_sif_spectra clear_instance_sif_spectra
set_instance_sif_source_fields clear_instance_sif_source_fields set_sif_only_mode repetitive_config sensor_config
trace_closest""".split()


def test_class_surface(vora):
    assert len(METHODS) == 66
    public = {name for name in vars(vora.EmbreeSceneManager) if not name.startswith("_")}
    assert public == set(METHODS)
    assert vora.EmbreeSceneManager.add_instances_xform.__doc__.splitlines()[-1] == (
        "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. "
        "Returns the index of the FIRST added instance.")
    with pytest.raises(TypeError):
        vora.EmbreeSceneManager(1)


def test_whole_scene_from_python(vora, geo):
    """A scene described end to end from Python builds and answers queries."""
    s = vora.EmbreeSceneManager()
    s.set_num_bands(2)
    s.upload_spectral_params(np.float32([0.1, 0.2, 0.4, 0.5, 1.0, 1.0, 0.3, 0.3]))
    ground = s.add_material(0, 0)
    leaf = s.add_material(13, 2, [0.45, 0.05])
    s.add_mesh(geo.SQUARE_VERTICES * 10, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, ground)
    s.add_mesh(geo.SQUARE_VERTICES, np.tile(np.float32([0, 0, 1]), (4, 1)), geo.SQUARE_TRIANGLES, leaf)
    s.add_instance(0)
    s.add_instances_xform(1, np.stack([geo.affine(translation=(x, 4, 2)) for x in (1, 3, 5)]))
    s.set_optical_turbid_media([0.5], [0], [1], [0.05], [-1, 0])
    s.set_emitter(0, np.float32([0.2, 0, -1]), 4)
    s.set_hw_sky(6, 0, 0, 1)
    s.set_sensor(0, 16, 16, 10, 10, np.eye(4, dtype=np.float32).reshape(16))
    s.set_repetitive(1, 10, 10)
    s.set_thermal_mode(False, [])
    s.build()
    s.set_primitive_temperatures(np.full(s.n_primitives(), 300, np.float32))
    s.set_primitive_emissivities(np.full(s.n_primitives(), 0.97, np.float32))
    hits = s.trace_closest(np.float32([[3.5, 4.5, 5], [8, 8, 5]]), np.float32([[0, 0, -1]] * 2))
    assert hits["material_id"].tolist() == [leaf, ground]
    assert hits["instance_id"].tolist() == [2, 0]
    assert hits["global_primitive_id"][0] in (4, 5)
    assert s.get_instance_primitive_offsets() == [0, 2, 4, 6, 8]
    assert s.aabb() == ((0.0, 0.0, 0.0), (10.0, 10.0, 2.0))

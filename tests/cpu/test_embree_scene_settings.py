import numpy as np
import pytest


def test_materials_and_spectra(scene, hooks):
    assert scene.add_material(13, 4, [0.1, 0.2, 3, 4, 5, 6, 7, 8, 9, 10]) == 0
    assert scene.add_material(type=5, offset=0) == 1
    scene.upload_spectral_params(np.arange(6, dtype=np.float64))
    scene.set_num_bands(3)
    settings = hooks.scene_settings(scene)
    assert settings["materials"][0][:2] == (13, 4)
    np.testing.assert_allclose(settings["materials"][0][2], [0.1, 0.2, 3, 4, 5, 6, 7, 8], rtol=1e-7)
    assert settings["materials"][1] == (5, 0, [0.0] * 8)
    assert settings["spectral_params"] == [0, 1, 2, 3, 4, 5] and settings["num_bands"] == 3


def test_add_material_with_an_unconvertible_scalar_appends_nothing(scene, hooks):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        scene.add_material(0, 0, [0.5, "dark"])
    assert hooks.scene_settings(scene)["materials"] == []
    assert scene.add_material(0, 0, [0.5]) == 0


def test_spectral_upload_takes_one_dimension(scene):
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        scene.upload_spectral_params(np.zeros((2, 2)))
    with pytest.raises(TypeError):
        scene.upload_spectral_params(parameters=np.zeros(2))


def test_emitter_direction_is_stored_normalised(scene, hooks):
    scene.set_emitter(3, np.float32([0, 3, -4]), 2)
    assert hooks.scene_settings(scene)["emitter"] == (3, (0.0, pytest.approx(0.6), pytest.approx(-0.8)), 2)
    scene.update_emitter_direction(np.float32([0, 0, 2]))
    assert hooks.scene_settings(scene)["emitter"] == (3, (0.0, 0.0, 1.0), 2)
    # A strided view is read by index, not as if it were contiguous.
    scene.update_emitter_direction(np.float32([4, 9, 0, 9, -3, 9])[::2])
    assert hooks.scene_settings(scene)["emitter"][1] == (pytest.approx(0.8), 0.0, pytest.approx(-0.6))


@pytest.mark.parametrize("direction,error,message", [
    (np.zeros(3), ValueError, "emitter direction must be finite and non-zero"),
    (np.float32([np.nan, 0, 1]), ValueError, "emitter direction must be finite and non-zero"),
    (np.float32([np.inf, 0, 1]), ValueError, "emitter direction must be finite and non-zero"),
    (np.float32([0, 1]), ValueError, "direction must contain at least three values"),
    (np.float32([0, 0, 2, 99]), ValueError, r"direction must hold three values \(x, y, z towards the sun\), not 4"),
    (np.float32([[0, 0, 1]]), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
])
@pytest.mark.parametrize("setter", ["set_emitter", "update_emitter_direction"])
def test_emitter_refusals_keep_the_emitter(scene, hooks, setter, direction, error, message):
    scene.set_emitter(1, np.float32([0, 0, -1]), 5)
    call = (lambda: scene.set_emitter(2, direction, 6)) if setter == "set_emitter" else (
        lambda: scene.update_emitter_direction(direction))
    with pytest.raises(error, match=f"^{message}$"):
        call()
    assert hooks.scene_settings(scene)["emitter"] == (1, (0.0, 0.0, -1.0), 5)


def test_positional_only_setters(scene):
    scene.set_emitter(0, np.float32([0, 0, 1]), 0)
    for call in (lambda: scene.set_emitter(type=0, direction=np.float32([0, 0, 1]), spectral_offset=0),
                 lambda: scene.set_num_bands(bands=2), lambda: scene.set_populate_primitive_soa(flag=False),
                 lambda: scene.set_num_bands(3.0)):
        with pytest.raises(TypeError):
            call()


def test_sensor(scene):
    matrix = np.float32([*range(12), 0, 0, 0, 1])
    scene.set_sensor(4, 64, 32, 2.0, 3.0, matrix, projection_type=2, terrain_following=True)
    config = scene.sensor_config()
    assert list(config) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                            "camera_to_world"]
    assert (config["type"], config["width"], config["height"], config["projection_type"]) == (4, 64, 32, 2)
    assert (config["ortho_width"], config["ortho_height"]) == (2.0, 3.0)
    assert config["fov"] == pytest.approx(np.pi / 3, rel=1e-6)
    assert config["camera_to_world"].dtype == np.float32 and config["camera_to_world"].shape == (16,)
    np.testing.assert_array_equal(config["camera_to_world"], matrix)
    scene.set_sensor(type=1, width=1, height=1, ortho_w=0, ortho_h=0, cam_xform=matrix, fov=90)
    assert scene.sensor_config()["fov"] == pytest.approx(np.pi / 2, rel=1e-6)


@pytest.mark.parametrize("count", [0, 5, 11, 12, 16, 20])
def test_sensor_matrix_lengths(scene, count):
    # 16 values, or none: an empty array gives the zero matrix, which the
    # renderers take for a camera without rays; another length is refused.
    values = np.float32([*range(1, 13), 0, 0, 0, 1, 7, 7, 7, 7][:count])
    if count not in (0, 16):
        with pytest.raises(ValueError, match=rf"^cam_xform must hold the 4 x 4 camera-to-world matrix as 16 values "
                                             rf"in row-major order, not {count}$"):
            scene.set_sensor(0, 8, 8, 1.0, 1.0, values)
        return
    scene.set_sensor(0, 8, 8, 1.0, 1.0, values)
    expected = np.zeros(16, np.float32)
    expected[:count] = values
    np.testing.assert_array_equal(scene.sensor_config()["camera_to_world"], expected)


CAMERA_RANK = (r" \(cam_xform: the 4 x 4 camera-to-world matrix as 16 values in row-major order, a flat array such "
               r"as matrix\.ravel\(\)\)")


@pytest.mark.parametrize("matrix,message", [
    (np.zeros((4, 4), np.float32), "array has incorrect number of dimensions: 2; expected 1" + CAMERA_RANK),
    (np.zeros((1, 12), np.float32), "array has incorrect number of dimensions: 2; expected 1" + CAMERA_RANK),
])
def test_sensor_refusals_keep_the_sensor(scene, matrix, message):
    scene.set_sensor(0, 8, 8, 1.0, 1.0, np.eye(4, dtype=np.float32).reshape(16))
    with pytest.raises(ValueError, match=f"^{message}$"):
        scene.set_sensor(1, 2, 2, 1.0, 1.0, matrix)
    assert scene.sensor_config()["width"] == 8


def test_sky_selection(scene, hooks):
    scene.set_sky(3)
    scene.set_directional_sky(7)
    assert hooks.scene_settings(scene)["sky_offsets"] == (3, 7, -1)
    scene.set_hw_sky(9, 0.0, 1.0, 2.0)
    assert hooks.scene_settings(scene)["sky_offsets"] == (-1, -1, 9)
    assert hooks.scene_settings(scene)["hw_sky_sun"] == (0.0, 1.0, 2.0)
    scene.set_sky(spectral_offset=1)
    assert hooks.scene_settings(scene)["sky_offsets"] == (1, -1, -1)


def test_tiling_and_measurement_plane(scene, hooks):
    assert scene.repetitive_config() == (0, 0.0, 0.0)
    scene.set_repetitive(2, 10, 12.5)
    assert scene.repetitive_config() == (2, 10.0, 12.5)
    scene.set_measurement_plane(height=4.5)
    assert hooks.scene_settings(scene)["measurement_plane"] == 4.5


@pytest.mark.parametrize("steps,mode", [
    ([("thermal", True)], 1),
    ([("sif", True), ("thermal", True)], 2),
    ([("sif", True), ("thermal", True), ("sif", False)], 1),
    ([("thermal", True), ("sif", True), ("thermal", False)], 2),
    ([("thermal", True), ("sif", True), ("thermal", False), ("sif", False)], 0),
])
def test_render_mode(scene, hooks, steps, mode):
    for kind, enabled in steps:
        if kind == "thermal":
            scene.set_thermal_mode(enabled, [])
        else:
            scene.set_sif_only_mode(enabled)
    assert hooks.scene_settings(scene)["render_mode"] == mode


def test_thermal_mode_wavelengths(scene):
    scene.set_thermal_mode(True, [10000, 10500.1])
    assert scene.thermal_mode() and scene.band_wavelengths() == [10000.0, float(np.float32(10500.1))]
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        scene.set_thermal_mode(False, [1.0, "x"])
    assert scene.thermal_mode() and len(scene.band_wavelengths()) == 2
    with pytest.raises(TypeError):
        scene.set_thermal_mode(True, (1.0,))


def test_clear_for_reuse_resets_settings_and_keeps_the_rest(square_scene, hooks):
    s = square_scene
    s.add_material(0, 0)
    s.upload_spectral_params(np.ones(4, np.float32))
    s.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    s.set_emitter(1, np.float32([0, 0, -1]), 2)
    s.set_hw_sky(3, 1, 0, 0)
    s.set_thermal_mode(True, [10000.0])
    s.set_sif_only_mode(True)
    s.set_repetitive(2, 5, 5)
    s.set_sensor(1, 4, 4, 1, 1, np.eye(4, dtype=np.float32).reshape(16))
    s.set_primitive_temperatures(np.float32([300, 301]))
    s.clear_for_reuse()
    settings = hooks.scene_settings(s)
    assert settings["materials"] == [] and settings["spectral_params"] == [] and settings["num_bands"] == 0
    assert s.num_optical_turbid_media() == 0 and s.material_medium_ids() == []
    assert settings["emitter"] == (0, (0.0, 0.0, 0.0), 0)
    assert settings["sky_offsets"] == (-1, -1, -1) and settings["hw_sky_sun"] == (0.0, 0.0, 1.0)
    assert settings["render_mode"] == 0 and not settings["sif_only"] and not s.thermal_mode()
    assert s.band_wavelengths() == []
    assert s.repetitive_config() == (2, 5.0, 5.0) and s.sensor_config()["width"] == 4
    assert s.get_primitive_temperatures().tolist() == [300, 301] and not s.is_built()


OVERRIDE_REFUSALS = [
    ("set_primitive_temperatures", (np.zeros(3),), r"Embree primitive temperature count must equal n_primitives\(\) \(4\), not 3"),
    ("set_primitive_temperatures", (np.zeros((1, 2)),), "temperatures must be 1D"),
    ("set_primitive_emissivities", (np.zeros(1),), r"Embree primitive emissivity count must equal n_primitives\(\) \(4\), not 1"),
    ("set_primitive_emissivities", (np.zeros((2, 1)),), "emissivities must be 1D"),
    ("set_primitive_sif_spectra", (np.zeros(0), 0), "Embree SIF band count must be positive"),
    ("set_primitive_sif_spectra", (np.zeros(5), 2),
     r"Embree primitive SIF spectrum size must equal bands \* n_primitives\(\) \(2 \* 4\), not 5"),
    ("set_instance_sif_spectra", (np.zeros(1), 0), "Embree instance SIF band count must be positive"),
    ("set_instance_sif_spectra", (np.zeros(3), 2),
     r"Embree instance SIF spectrum size must equal bands \* num_instances\(\)"),
    ("set_instance_turbid_thermal_state", (np.zeros(2), np.zeros(2), np.zeros(1), np.zeros(2)),
     r"Embree instance turbid thermal state: every array length must equal num_instances\(\)"),
]


@pytest.fixture
def two_instances(scene, geo):
    """Two instances of the unit square: 4 primitives."""
    scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES)
    scene.add_instance(0)
    scene.add_instance(0, 2, 0, 0)
    return scene


@pytest.mark.parametrize("method,args,message", OVERRIDE_REFUSALS)
def test_override_refusals_keep_the_previous_values(two_instances, hooks, method, args, message):
    s = two_instances
    s.set_primitive_temperatures(np.float32([301, 302, 303, 304]))
    s.set_primitive_emissivities(np.float32([0.9] * 4))
    s.set_primitive_sif_spectra(np.zeros(4), 1)
    s.set_instance_sif_spectra(np.zeros(6), 3)
    s.set_instance_turbid_thermal_state([1, 2], [3, 4], [0.5, 0.5], [0.9, 0.9])
    before = (s.get_primitive_temperatures().tolist(), s.get_primitive_emissivities().tolist(),
              hooks.scene_settings(s))
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(s, method)(*args)
    after = (s.get_primitive_temperatures().tolist(), s.get_primitive_emissivities().tolist(),
             hooks.scene_settings(s))
    assert after == before


def test_overrides_are_stored_and_cleared(two_instances, hooks):
    s = two_instances
    s.set_primitive_temperatures(np.float64([300, 301, 302, 303]))
    s.set_primitive_emissivities(np.float32([0.9, 0.91, 0.92, 0.93]))
    returned = s.get_primitive_temperatures()
    returned[0] = 0
    assert s.get_primitive_temperatures()[0] == 300
    np.testing.assert_allclose(s.get_primitive_emissivities(), [0.9, 0.91, 0.92, 0.93], rtol=1e-7)
    s.set_primitive_sif_spectra(np.zeros((3, 4)), 3)   # (bands, primitives), flattened band-major
    s.set_instance_turbid_thermal_state(*(np.ones((2, 1)) * k for k in range(4)))
    assert hooks.scene_settings(s)["instance_thermal"] == ([0, 0], [1, 1], [2, 2], [3, 3])
    s.clear_primitive_temperatures()
    s.clear_primitive_sif_spectra()
    s.clear_instance_turbid_thermal_state()
    assert s.get_primitive_temperatures().shape == (0,)
    assert hooks.scene_settings(s)["primitive_sif"] == (0, 0)
    assert hooks.scene_settings(s)["instance_thermal"] == ([], [], [], [])
    assert not hasattr(s, "clear_primitive_emissivities")


def test_primitive_and_instance_sif_spectra_keep_their_own_band_counts(two_instances, hooks):
    s = two_instances
    s.set_primitive_sif_spectra(np.ones(2 * 4), 2)
    s.set_instance_sif_spectra(np.ones(5 * 2), 5)
    settings = hooks.scene_settings(s)
    # Each table's length is its own band count times its own element count.
    assert settings["primitive_sif"] == (8, 2) and settings["instance_sif"] == (10, 5)
    s.clear_instance_sif_spectra()
    assert hooks.scene_settings(s)["primitive_sif"] == (8, 2)
    assert hooks.scene_settings(s)["instance_sif"] == (0, 0)


def source_fields(instances=2, bands=2, stride=8, theta=3, phi=2, grids=None):
    grids = np.int32(grids if grids is not None else [[2, 2, 2]] * instances).reshape(-1)
    return dict(spatial_spectra=np.zeros(bands * instances * stride),
                orientation_spectra=np.zeros(bands * instances * phi * theta),
                joint_spectra=np.zeros(bands * instances * stride * phi * theta),
                direct_joint_spectra=np.zeros(bands * instances * stride * phi * theta),
                bounds_min=np.zeros(3 * instances), bounds_max=np.ones(3 * instances), grid_dims=grids,
                n_sif_bands=bands, spatial_cell_stride=stride, orientation_theta_bins=theta,
                orientation_phi_bins=phi)


@pytest.mark.parametrize("change,message", [
    (dict(spatial_cell_stride=0), "dimensions must be positive"),
    (dict(n_sif_bands=-1), "dimensions must be positive"),
    (dict(orientation_phi_bins=0), "dimensions must be positive"),
    (dict(spatial_spectra=np.zeros(31)), "array length mismatch"),
    (dict(orientation_spectra=np.zeros(25)), "array length mismatch"),
    (dict(direct_joint_spectra=np.zeros(1)), "array length mismatch"),
    (dict(bounds_max=np.zeros(3)), "array length mismatch"),
    (dict(grid_dims=np.int32([2, 2, 2])), "array length mismatch"),
    (dict(grid_dims=np.int32([2, 2, 2, 2, 0, 2])), "invalid instance grid"),
    (dict(grid_dims=np.int32([2, 2, 2, 3, 3, 1])), "invalid instance grid"),
    (dict(grid_dims=np.int32([2, 2, 2, 2**20, 2**20, 2**20])), "invalid instance grid"),
])
def test_source_field_refusals(two_instances, hooks, change, message):
    two_instances.set_instance_sif_source_fields(**source_fields())
    before = hooks.scene_settings(two_instances)["source_fields"]
    with pytest.raises(ValueError, match=f"^Embree instance SIF source fields: {message}$"):
        two_instances.set_instance_sif_source_fields(**{**source_fields(), **change})
    assert hooks.scene_settings(two_instances)["source_fields"] == before


def test_source_fields_stored_and_cleared(two_instances, hooks):
    two_instances.set_instance_sif_source_fields(**source_fields(stride=7, grids=[[1, 7, 1], [2, 3, 1]]))
    assert hooks.scene_settings(two_instances)["source_fields"] == (28, [1, 7, 1, 2, 3, 1], 7, 3, 2)
    two_instances.clear_instance_sif_source_fields()
    assert hooks.scene_settings(two_instances)["source_fields"] == (0, [], 0, 0, 0)


def test_accessors_of_a_new_manager(scene, hooks):
    assert not scene.has_gpu_meshes() and not scene.has_meshes() and not scene.thermal_mode()
    assert scene.is_populate_primitive_soa()
    scene.set_populate_primitive_soa(False)
    assert scene.is_populate_primitive_soa()
    assert scene.num_instances() == 0 and scene.max_height() == 0 and scene.min_height() == 0
    settings = hooks.scene_settings(scene)
    assert settings["num_bands"] == 1 and settings["sky_offsets"] == (-1, -1, -1)
    assert settings["turbid_tables"] == (0, 0, 0, 0, 0, 0)


def test_armed_turbid_commit_failure_fires_once(scene, hooks):
    hooks.scene_fail_turbid_commit_if(scene, "swap")
    hooks.scene_arm_turbid_commit_failure(scene, "swap")
    hooks.scene_fail_turbid_commit_if(scene, "stage")
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: swap$"):
        hooks.scene_fail_turbid_commit_if(scene, "swap")
    hooks.scene_fail_turbid_commit_if(scene, "swap")

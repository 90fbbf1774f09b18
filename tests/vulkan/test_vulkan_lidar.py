import numpy as np
import pytest

THIN_LEAF = 13


def plate_scene(scene, heights, reflectance=(0.4,), size=50.0):
    """Horizontal plates of one diffuse material at the given heights, normals up."""
    scene.set_num_bands(len(reflectance))
    scene.upload_spectral_params(np.float32(reflectance))
    scene.add_material(0, 0)
    h = size / 2
    for z in heights:
        v = np.float32([[-h, -h, z], [h, -h, z], [h, h, z], [-h, h, z]])
        mesh = scene.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
        scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.build()
    return scene


def nadir_pulses(n, height, spread=5.0, length=1.0):
    xs = np.linspace(-spread, spread, n, dtype=np.float32)
    origins = np.float32([[x, 0.3 * x, height] for x in xs]).ravel()
    directions = np.tile(np.float32([0, 0, -length]), n)
    return origins, directions


@pytest.mark.parametrize("distance", [7.3, 20.0])
def test_plane_returns_its_peak_at_its_distance(vk_scene, distance):
    vk = plate_scene(vk_scene, [0.0])
    origins, directions = nadir_pulses(3, distance)
    out = vk.simulate_lidar(origins, directions, 3, beam_samples_per_dim=4, range_resolution=0.1, max_range=40.0)
    assert out["waveform"].shape == (3, out["num_bins"], 1)
    assert out["num_returns"] == 3
    points = out["points"]
    assert np.all(np.abs(points[:, 6] - distance) < 0.1)
    np.testing.assert_array_equal(points[:, 7], [0, 1, 2])
    np.testing.assert_array_equal(points[:, 4:6], np.ones((3, 2)))
    assert out["_execution"]["executor"] == "vulkan.ray_query.lidar_waveform"


def test_direct_points_lie_on_the_plane_along_unit_directions(vk_scene):
    vk = plate_scene(vk_scene, [1.0])
    # Directions five times unit length: the points are still at the true range.
    origins, directions = nadir_pulses(4, 11.0, length=5.0)
    out = vk.simulate_lidar(origins, directions, 4, direct_mode=True, sensor_area=0.2, pulse_energy=2.0)
    points = out["points"]
    assert points.shape == (4, 8)
    np.testing.assert_allclose(points[:, 2], 1.0, atol=1e-4)
    np.testing.assert_allclose(points[:, 6], 10.0, rtol=1e-5)
    np.testing.assert_array_equal(points[:, 7], [0, 1, 2, 3])
    # Lambertian plane at normal incidence: rho E A / (pi r^2).
    np.testing.assert_allclose(points[:, 3], 0.4 * 2.0 * 0.2 / (np.pi * 100.0), rtol=1e-4)
    assert out["_execution"]["executor"] == "vulkan.ray_query.lidar_point_cloud"


@pytest.mark.parametrize("k, count", [(1, 1), (2, 5), (4, 13)])
def test_footprint_sample_counts(hooks, k, count):
    assert hooks.lidar_beam_sample_count(k) == count


@pytest.mark.parametrize("direct", [False, True])
def test_waveforms_and_points_agree_with_the_cpu_lidar(vora, vk_scene, direct):
    # Two layers of thin leaves, each seen from both sides, over a ground.
    scenes = []
    for scene in (vora.EmbreeSceneManager(), vk_scene):
        scene.set_num_bands(2)
        scene.upload_spectral_params(np.float32([0.3, 0.5, 0.45, 0.2, 0.1, 0.1, 0.25, 0.35]))
        scene.add_material(THIN_LEAF, 0, [0.4, 0.1])
        scene.add_material(0, 6)
        for z, half, material in ((0.0, 30.0, 1), (4.0, 2.0, 0), (6.5, 1.5, 0)):
            v = np.float32([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]])
            mesh = scene.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                  material)
            scene.add_instance(mesh, 0.0, 0.0, 0.0)
        scene.build()
        scenes.append(scene)
    origins, directions = nadir_pulses(9, 15.0, spread=3.0)
    directions = directions.reshape(-1, 3)
    directions[:, 0] = 0.05
    directions = directions.ravel()
    kw = dict(beam_half_angle_rad=0.05, beam_samples_per_dim=6, range_resolution=0.2, max_range=30.0,
              num_wavelengths=2, direct_mode=direct)
    ref = vora.simulate_lidar_cpu(scenes[0], origins, directions, 9, **kw)
    got = scenes[1].simulate_lidar(origins, directions, 9, **kw)
    assert got["num_bins"] == ref["num_bins"] and got["num_returns"] == ref["num_returns"]
    np.testing.assert_allclose(got["points"], ref["points"], rtol=2e-4, atol=1e-5)
    np.testing.assert_allclose(got["waveform"], ref["waveform"], rtol=2e-4, atol=1e-9)


@pytest.mark.parametrize("kwargs, message", [
    (dict(num_pulses=0, origins=np.float32([]), directions=np.float32([])),
     "Vulkan LiDAR num_pulses must be positive"),
    (dict(num_wavelengths=0), "Vulkan LiDAR num_wavelengths must be positive"),
    (dict(range_resolution=0.0), "Vulkan LiDAR range_resolution must be positive"),
    (dict(min_range=5.0, max_range=5.0), "Vulkan LiDAR max_range must exceed min_range"),
    (dict(max_range=float("inf")), "min_range and max_range must be finite"),
    (dict(beam_samples_per_dim=0), "beam_samples_per_dim must not be 0"),
    (dict(pulse_fwhm_ns=0.0), "pulse_fwhm_ns must be positive and finite"),
    (dict(directions=np.float32([0, 0, -1, 0, 0, 0])), "pulse_directions must be finite and non-zero"),
])
def test_bad_settings_are_refused(vk_scene, kwargs, message):
    vk = plate_scene(vk_scene, [0.0])
    origins, directions = nadir_pulses(2, 5.0)
    call = dict(pulse_origins=kwargs.pop("origins", origins), pulse_directions=kwargs.pop("directions", directions),
                num_pulses=2)
    call.update(kwargs)
    with pytest.raises(ValueError, match=message):
        vk.simulate_lidar(**call)


def test_unbuilt_scene_is_refused(vk_scene):
    origins, directions = nadir_pulses(1, 5.0)
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before LiDAR simulation"):
        vk_scene.simulate_lidar(origins, directions, 1)


def test_dispatches_past_65535_workgroups_reach_every_pulse(vk_scene):
    # 13 beam samples per pulse: 330,000 pulses need more than 65,535 groups of 64.
    vk = plate_scene(vk_scene, [0.0], size=2000.0)
    n = 330_000
    xs = np.linspace(-900, 900, n, dtype=np.float32)
    origins = np.stack([xs, np.zeros(n, np.float32), np.full(n, 2.0, np.float32)], axis=1).ravel()
    directions = np.tile(np.float32([0, 0, -1]), n)
    out = vk.simulate_lidar(origins, directions, n, beam_samples_per_dim=4, range_resolution=1.0, max_range=4.0,
                            max_returns_per_pulse=0)
    totals = out["waveform"].sum(axis=(1, 2))
    # Every pulse sees the same plane: the same returned energy, the last pulses included.
    np.testing.assert_allclose(totals, totals[0], rtol=1e-4)
    assert totals[0] > 0.0


FLAT_MESSAGE = r"^pulse_origins and pulse_directions must be flat arrays with num_pulses \* 3 values$"


@pytest.mark.parametrize("origins, directions, num_pulses", [
    # Two-dimensional pulse arrays, refused as on the CPU (with the Vulkan message).
    (lambda o: o.reshape(2, 3), lambda d: d, 2),
    (lambda o: o, lambda d: d.reshape(2, 3), 2),
    (lambda o: o.reshape(1, 6), lambda d: d.reshape(1, 6), 2),
    # Lengths other than num_pulses * 3.
    (lambda o: np.append(o, np.float32(0)), lambda d: d, 2),
    (lambda o: o, lambda d: d[:3], 2),
    (lambda o: o, lambda d: d, 3),
    (lambda o: o, lambda d: d, -2),
    (lambda o: o[:0], lambda d: d[:0], 1),
])
def test_pulse_arrays_must_be_flat_with_three_values_per_pulse(vk_scene, origins, directions, num_pulses):
    vk = plate_scene(vk_scene, [0.0])
    o, d = nadir_pulses(2, 5.0)
    with pytest.raises(ValueError, match=FLAT_MESSAGE):
        vk.simulate_lidar(origins(o), directions(d), num_pulses)
    # Six values each for two pulses pass.
    assert vk.simulate_lidar(o, d, 2)["waveform"].shape[0] == 2

"""Lidar on the OptiX backend: closed forms, agreement with the CPU lidar, refusals and scene changes."""

import gc
import math

import numpy as np
import pytest

RHO, ENERGY, AREA = 0.4, 2.0, 0.05
NO_NORMALS = np.zeros((0, 3), np.float32)


def square(half, z, cx=0.0):
    v = np.float32([[cx - half, -half, z], [cx + half, -half, z], [cx + half, half, z], [cx - half, half, z]])
    return v, np.int32([[0, 1, 2], [0, 2, 3]])


def build(scene, layers, bands=1):
    """Horizontal squares (half size, height, centre x, reflectances) on a scene of either backend."""
    scene.set_num_bands(bands)
    params = []
    for i, (half, z, cx, rho) in enumerate(layers):
        material = scene.add_material(0, len(params))
        params += list(np.broadcast_to(np.float32(rho), (bands,)))
        v, t = square(half, z, cx)
        scene.add_instance(scene.add_mesh(v, NO_NORMALS, t, material))
    scene.upload_spectral_params(np.float32(params))
    scene.build()
    return scene


GROUND = [(50.0, 0.0, 0.0, RHO)]
# A small panel above part of the ground: pulses near x = 0 see two surfaces.
TWO_LAYERS = [(50.0, 0.0, 0.0, [0.3, 0.2]), (1.0, 2.0, 0.0, [0.5, 0.1])]


def pulses_down(xs, height):
    origins = np.float32([[x, 0.1, height] for x in xs]).ravel()
    directions = np.tile(np.float32([0.0, 0.0, -1.0]), len(xs))
    return origins, directions


def both(vora, simulator, context, layers, *args, bands=1, **kwargs):
    gpu = build(vora.SceneManager(context), layers, bands)
    cpu = build(vora.EmbreeSceneManager(), layers, bands)
    return simulator.simulate_lidar(gpu, *args, **kwargs), vora.simulate_lidar_cpu(cpu, *args, **kwargs)


@pytest.mark.parametrize("tilt", [0, 30, 60])
def test_direct_mode_records_rho_e_a_cos_over_pi_r2(vora, context, simulator, tilt):
    scene = build(vora.SceneManager(context), GROUND)
    a = math.radians(tilt)
    d = np.float32([math.sin(a), 0.0, -math.cos(a)])
    origin = (np.float32([1.0, 2.0, 0.0]) - 12.0 * d).astype(np.float32)
    out = simulator.simulate_lidar(scene, origin, d, 1, pulse_energy=ENERGY, sensor_area=AREA, direct_mode=True)
    assert list(out) == ["waveform", "points", "num_bins", "num_returns", "_execution"]
    assert out["_execution"]["workflow"] == "lidar_point_cloud"
    assert out["_execution"]["executor"] == "optix.cuda.lidar_point_cloud"
    assert out["num_returns"] == 1 and out["points"].shape == (1, 8)
    x, y, z, intensity, number, count, distance, pulse = out["points"][0]
    np.testing.assert_allclose([x, y, z], [1, 2, 0], atol=1e-4)
    expected = RHO * ENERGY * AREA * math.cos(a) / (math.pi * 12.0**2)
    assert intensity == pytest.approx(expected, rel=1e-5)
    assert (number, count, pulse) == (1, 1, 0)
    assert distance == pytest.approx(12.0, rel=1e-6)


@pytest.mark.parametrize("pulses, wavelengths", [(3, 2), (1, 1), (2, 0)])
def test_direct_mode_waveform_keeps_its_shape_in_zeros(vora, context, simulator, pulses, wavelengths):
    scene = build(vora.SceneManager(context), GROUND)
    origins, directions = pulses_down([0.0] * pulses, 5.0)
    out = simulator.simulate_lidar(scene, origins, directions, pulses, num_wavelengths=wavelengths, max_range=10.0,
                                   direct_mode=True)
    waveform = out["waveform"]
    assert waveform.shape == (pulses, out["num_bins"], wavelengths) and waveform.dtype == np.float32
    assert not waveform.any()
    assert out["num_returns"] == pulses


@pytest.mark.parametrize("distance, resolution", [(5.0, 0.15), (12.3, 0.15), (7.0, 0.4)])
def test_a_plane_returns_its_peak_at_its_distance(vora, context, simulator, distance, resolution):
    scene = build(vora.SceneManager(context), GROUND)
    origins, directions = pulses_down([0.0, 3.0], distance)
    out = simulator.simulate_lidar(scene, origins, directions, 2, range_resolution=resolution, max_range=20.0,
                                   beam_samples_per_dim=4)
    assert out["_execution"]["workflow"] == "lidar_waveform"
    assert out["num_returns"] == 2
    points = out["points"]
    np.testing.assert_array_equal(points[:, 7], [0, 1])
    assert np.all(np.abs(points[:, 6] - distance) <= resolution)
    summed = out["waveform"].sum(axis=2)
    peak_range = (summed.argmax(axis=1) + 0.5) * resolution
    assert np.all(np.abs(peak_range - distance) <= resolution)


@pytest.mark.parametrize("direct, samples, wavelengths, max_returns", [
    (False, 6, 2, 5),
    (False, -1, 2, 5),
    (False, 3, 1, 1),
    (False, 6, 2, -3),
    (True, 6, 2, 5),
])
def test_waveforms_and_points_agree_with_the_cpu(vora, context, simulator, direct, samples, wavelengths,
                                                 max_returns):
    origins, directions = pulses_down([-3.0, -0.5, 0.0, 0.93, 1.03, 4.0], 6.0)
    kwargs = dict(beam_half_angle_rad=0.05, beam_samples_per_dim=samples, pulse_energy=ENERGY, sensor_area=AREA,
                  max_range=10.0, num_wavelengths=wavelengths, max_returns_per_pulse=max_returns, direct_mode=direct)
    gpu, cpu = both(vora, simulator, context, TWO_LAYERS, origins, directions, 6, bands=2, **kwargs)
    assert gpu["num_bins"] == cpu["num_bins"] and gpu["num_returns"] == cpu["num_returns"]
    assert gpu["waveform"].shape == cpu["waveform"].shape
    np.testing.assert_allclose(gpu["waveform"], cpu["waveform"], rtol=1e-5, atol=1e-12)
    order = lambda p: p[np.lexsort((p[:, 4], p[:, 7]))]  # noqa: E731
    np.testing.assert_allclose(order(gpu["points"]), order(cpu["points"]), rtol=1e-5, atol=1e-6)
    if not direct and max_returns > 1 and samples > 0:
        assert gpu["num_returns"] > 6  # beams around the panel also reach the ground
        assert gpu["points"][:, 4].max() <= max_returns


@pytest.mark.parametrize("threshold, max_returns", [(1e3, 5), (1e-8, 0), (1e-8, -1)])
def test_no_peak_kept_gives_no_points(vora, context, simulator, threshold, max_returns):
    scene = build(vora.SceneManager(context), GROUND)
    origins, directions = pulses_down([0.0], 5.0)
    out = simulator.simulate_lidar(scene, origins, directions, 1, max_range=10.0, peak_threshold=threshold,
                                   max_returns_per_pulse=max_returns)
    assert out["num_returns"] == 0 and out["points"].shape == (0, 8)
    assert out["waveform"].any()


@pytest.mark.parametrize("kwargs, direction", [
    (dict(beam_samples_per_dim=0), [0, 0, -1]),
    (dict(pulse_fwhm_ns=0.0), [0, 0, -1]),
    (dict(range_resolution=0.0), [0, 0, -1]),
    (dict(min_range=5.0, max_range=1.0), [0, 0, -1]),
    (dict(max_range=float("inf")), [0, 0, -1]),
    (dict(num_wavelengths=-1), [0, 0, -1]),
    (dict(), [0, 0, 0]),
    (dict(direct_mode=True), [0, float("nan"), -1]),
])
def test_bad_settings_are_refused_as_on_the_cpu(vora, context, simulator, kwargs, direction):
    gpu = build(vora.SceneManager(context), GROUND)
    cpu = build(vora.EmbreeSceneManager(), GROUND)
    origin, d = np.float32([0, 0, 5]), np.float32(direction)
    with pytest.raises(ValueError) as cpu_error:
        vora.simulate_lidar_cpu(cpu, origin, d, 1, **kwargs)
    with pytest.raises(ValueError) as gpu_error:
        simulator.simulate_lidar(gpu, origin, d, 1, **kwargs)
    assert str(gpu_error.value) == str(cpu_error.value)


@pytest.mark.parametrize("origins, num_pulses, error, message", [
    (np.float32([]), 0, RuntimeError, "No pulses to simulate."),
    (np.float32([0, 0, 5, 0, 0]), 2, ValueError, "num_pulses \\* 3 values"),
    (np.float32([[0, 0, 5]]), 1, ValueError, "dim"),
])
def test_pulse_arrays_are_checked(vora, context, simulator, origins, num_pulses, error, message):
    scene = build(vora.SceneManager(context), GROUND)
    directions = np.zeros(origins.size, np.float32)
    with pytest.raises(error, match=message):
        simulator.simulate_lidar(scene, origins, directions, num_pulses)


def test_an_unbuilt_scene_is_refused(vora, context, simulator):
    with pytest.raises(RuntimeError, match="Scene not built."):
        simulator.simulate_lidar(vora.SceneManager(context), np.float32([0, 0, 5]), np.float32([0, 0, -1]), 1)


def test_a_scene_change_between_calls_is_traced_on_the_new_scene(vora, context, ptx_dir):
    simulator = vora.Simulator(context, str(ptx_dir))
    origins, directions = pulses_down([0.0], 10.0)
    kwargs = dict(max_range=20.0, beam_samples_per_dim=2)

    def first_range(scene):
        out = simulator.simulate_lidar(scene, origins, directions, 1, **kwargs)
        return out["points"][0, 6]

    first = build(vora.SceneManager(context), GROUND)
    assert first_range(first) == pytest.approx(10.0, abs=0.15)
    # The first scene goes and another one, with more meshes, takes its place.
    del first
    gc.collect()
    second = build(vora.SceneManager(context), [(50.0, -3.0, 0.0, RHO), (2.0, 4.0, 0.0, RHO)])
    assert first_range(second) == pytest.approx(6.0, abs=0.15)
    # The panel moves away and the acceleration structure is refitted.
    second.update_instance_transform(1, np.float32([1, 0, 0, 100, 0, 1, 0, 0, 0, 0, 1, 0]))
    second.refit_ias()
    assert first_range(second) == pytest.approx(13.0, abs=0.15)
    third = build(vora.SceneManager(context), [(50.0, -1.0, 0.0, RHO)])
    assert first_range(third) == pytest.approx(11.0, abs=0.15)
    assert first_range(second) == pytest.approx(13.0, abs=0.15)

import math

import numpy as np
import pytest

RHO, ENERGY, AREA = 0.4, 2.0, 0.05


@pytest.fixture
def plane(scene, shapes):
    """A Lambertian ground of reflectance RHO at z = 0."""
    scene.upload_spectral_params(np.float32([RHO]))
    scene.add_material(0, 0)
    shapes.add(scene, shapes.quad(half=(50, 50)))
    scene.build()
    return scene


def tilted_pulse(target, distance, tilt_degrees, scale=1.0):
    """Origin and direction of a pulse that meets target after distance, tilted from the vertical."""
    a = math.radians(tilt_degrees)
    d = np.array([math.sin(a), 0.0, -math.cos(a)])
    return (np.asarray(target) - distance * d).astype(np.float32), (scale * d).astype(np.float32)


def lambertian_return(distance, tilt_degrees):
    return RHO * ENERGY * AREA * math.cos(math.radians(tilt_degrees)) / (math.pi * distance**2)


@pytest.mark.parametrize("tilt, scale", [(0, 1.0), (30, 1.0), (60, 1.0), (30, 4.0)])
def test_direct_mode_point_on_a_lambertian_plane(vora, plane, tilt, scale):
    origin, direction = tilted_pulse((1.0, 2.0, 0.0), 12.0, tilt, scale)
    out = vora.simulate_lidar_cpu(plane, origin, direction, 1, pulse_energy=ENERGY, sensor_area=AREA,
                                  direct_mode=True)
    assert list(out) == ["waveform", "points", "num_bins", "num_returns", "_execution"]
    assert out["_execution"]["workflow"] == "lidar_point_cloud"
    assert out["num_returns"] == 1
    assert out["waveform"].shape == (1, out["num_bins"], 1) and not out["waveform"].any()
    x, y, z, intensity, number, count, distance, pulse = out["points"][0]
    np.testing.assert_allclose([x, y, z], [1, 2, 0], atol=1e-4)
    assert intensity == pytest.approx(lambertian_return(12.0, tilt), rel=1e-5)
    assert (number, count, pulse) == (1, 1, 0)
    assert distance == pytest.approx(12.0, rel=1e-6)


@pytest.mark.parametrize("pulses, wavelengths", [(3, 2), (0, 1), (2, 0)])
def test_direct_mode_waveform_keeps_its_shape_in_zeros(vora, plane, pulses, wavelengths):
    out = vora.simulate_lidar_cpu(plane, np.tile(np.float32([0, 0, 5]), pulses), np.tile(np.float32([0, 0, -1]), pulses),
                                  pulses, beam_samples_per_dim=1, num_wavelengths=wavelengths, max_range=10.0,
                                  direct_mode=True)
    waveform = out["waveform"]
    assert waveform.shape == (pulses, out["num_bins"], wavelengths) and waveform.dtype == np.float32
    assert waveform.flags.c_contiguous and not waveform.any()
    if pulses:
        waveform[pulses - 1, 0] = 1.0  # writable, indexed per pulse


def test_direct_mode_waveform_costs_no_memory_until_written(vora, plane, peak_memory_growth):
    # 1000 pulses x 10^6 bins: 4 GB of zeros that are never touched.
    results = []
    growth = peak_memory_growth(lambda: results.append(vora.simulate_lidar_cpu(
        plane, np.tile(np.float32([0, 0, 5]), 1000), np.tile(np.float32([0, 0, -1]), 1000), 1000,
        beam_samples_per_dim=1, range_resolution=0.001, max_range=1000.0, direct_mode=True)))
    out = results[0]
    assert out["waveform"].shape == (1000, out["num_bins"], 1) and out["num_bins"] >= 10**6
    assert out["num_returns"] == 1000 and not out["waveform"][999, -5:].any()
    assert growth < 200 * 1024  # KiB


@pytest.mark.parametrize("tilt", [0, 45])
def test_waveform_with_one_beam_sample(vora, plane, tilt):
    origin, direction = tilted_pulse((0.0, 0.0, 0.0), 9.87, tilt, scale=2.0)
    out = vora.simulate_lidar_cpu(plane, origin, direction, 1, beam_samples_per_dim=1, pulse_energy=ENERGY,
                                  sensor_area=AREA, range_resolution=0.1, max_range=20.0)
    assert out["_execution"]["workflow"] == "lidar_waveform"
    assert out["num_bins"] == 201 and out["waveform"].shape == (1, 201, 1)
    assert out["waveform"].sum() == pytest.approx(lambertian_return(9.87, tilt), rel=1e-4)
    assert out["num_returns"] == 1
    row = out["points"][0]
    centre = (98 + 0.5) * 0.1
    assert row[6] == pytest.approx(centre, rel=1e-6)
    unit = direction / np.linalg.norm(direction)
    np.testing.assert_allclose(row[:3], origin + centre * unit, atol=1e-4)
    assert row[3] == pytest.approx(out["waveform"][0, 98, 0], rel=1e-6)
    assert tuple(row[4:6]) == (1, 1) and row[7] == 0


@pytest.mark.parametrize("lad, height", [(0.5, 2.0), (1.5, 1.0)])
def test_ground_return_through_a_spherical_slab(vora, scene, shapes, lad, height):
    """Leaves that do not reflect only attenuate: the ground return drops by exp(-G u H) with G = 1/2."""
    scene.upload_spectral_params(np.float32([RHO, 0.0]))
    scene.add_material(0, 0)
    scene.add_material(0, 1)
    scene.set_optical_turbid_media([lad], [0], [1], [0.05], [-1, 0])
    shapes.add(scene, shapes.quad(center=(0, 0, 0.02), half=(50, 50)))
    shapes.add(scene, shapes.box((-20, -20, 4.0), (20, 20, 4.0 + height)), material=1)
    scene.build()
    origin, direction = np.float32([0, 0, 10]), np.float32([0, 0, -1])
    out = vora.simulate_lidar_cpu(scene, origin, direction, 1, beam_samples_per_dim=1, pulse_energy=ENERGY,
                                  sensor_area=AREA, range_resolution=0.1, max_range=20.0)
    expected = lambertian_return(9.98, 0) * math.exp(-0.5 * lad * height)
    assert out["waveform"].sum() == pytest.approx(expected, rel=1e-3)
    assert out["num_returns"] == 1 and out["points"][0, 6] == pytest.approx(9.95, rel=1e-6)


def test_reflecting_leaves_return_from_inside_the_slab(vora, scene, shapes):
    scene.upload_spectral_params(np.float32([RHO, 0.45]))
    scene.add_material(0, 0)
    scene.add_material(0, 1)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    shapes.add(scene, shapes.quad(half=(50, 50)))
    shapes.add(scene, shapes.box((-20, -20, 3.0), (20, 20, 6.0)), material=1)
    scene.build()
    out = vora.simulate_lidar_cpu(scene, np.float32([0, 0, 10]), np.float32([0, 0, -1]), 1,
                                  beam_samples_per_dim=3, range_resolution=0.1, max_range=20.0)
    profile = out["waveform"][0, :, 0]
    bins = np.arange(profile.size)
    inside = (bins >= 45) & (bins < 65)
    assert np.all(profile[inside] > 0) and np.all(profile[:30] == 0)
    assert np.all(np.diff(profile[48:62]) < 0)  # attenuation deepens into the crown


def test_two_surfaces_give_ordered_returns(vora, scene, shapes):
    scene.upload_spectral_params(np.float32([RHO]))
    scene.add_material(0, 0)
    shapes.add(scene, shapes.quad(center=(0, 0, 0.04), half=(50, 50)))
    shapes.add(scene, shapes.quad(center=(10.2, 0, 2.96), half=(10, 10)))
    scene.build()
    out = vora.simulate_lidar_cpu(scene, np.float32([0, 0, 10]), np.float32([0, 0, -1]), 1,
                                  beam_half_angle_rad=0.05, beam_samples_per_dim=8, range_resolution=0.1,
                                  max_range=20.0)
    points = out["points"]
    assert out["num_returns"] == 2
    np.testing.assert_allclose(points[:, 6], [7.05, 9.95], rtol=1e-5)
    np.testing.assert_array_equal(points[:, 4:6], [[1, 2], [2, 2]])


def test_range_gate_and_misses(vora, plane):
    origins = np.float32([[0, 0, 5], [0, 0, 30], [0, 0, 10]]).ravel()
    directions = np.float32([[0, 0, -1], [0, 0, -1], [0, 0, 1]]).ravel()
    out = vora.simulate_lidar_cpu(plane, origins, directions, 3, min_range=6.0, max_range=40.0, direct_mode=True)
    np.testing.assert_array_equal(out["points"][:, 7], [1])
    out = vora.simulate_lidar_cpu(plane, origins, directions, 3, min_range=6.0, max_range=40.0)
    assert out["waveform"].shape == (3, int(34 / 0.15) + 1, 1)
    assert out["waveform"][0].sum() == 0 and out["waveform"][2].sum() == 0 and out["waveform"][1].sum() > 0
    empty = vora.simulate_lidar_cpu(plane, np.float32([]), np.float32([]), 0)
    assert empty["points"].shape == (0, 8) and empty["num_returns"] == 0


def test_workers_do_not_change_the_result(hooks, scene, shapes):
    scene.upload_spectral_params(np.float32([0.3, 0.5]))
    scene.set_num_bands(2)
    scene.add_material(0, 0)
    shapes.add(scene, shapes.quad(half=(20, 20)))
    shapes.add(scene, shapes.quad(center=(1, 1, 4), half=(1.5, 1.5)))
    scene.build()
    rng = np.random.default_rng(3)
    n = 40
    origins = np.column_stack([rng.uniform(-3, 3, n), rng.uniform(-3, 3, n), np.full(n, 10)]).astype(np.float32)
    directions = np.tile(np.float32([0.05, 0, -1]), (n, 1))
    runs = [hooks.simulate_lidar(scene, origins.ravel(), directions.ravel(), n, beam_samples_per_dim=4,
                                 num_wavelengths=2, num_threads=t) for t in (1, 1, 4)]
    for run in runs[1:]:
        np.testing.assert_array_equal(run[0], runs[0][0])
        np.testing.assert_array_equal(run[1], runs[0][1])
    direct = [hooks.simulate_lidar(scene, origins.ravel(), directions.ravel(), n, direct_mode=True, num_threads=t)
              for t in (1, 4)]
    rows = [np.asarray(d[1]).reshape(-1, 8) for d in direct]
    np.testing.assert_array_equal(*(r[np.argsort(r[:, 7])] for r in rows))


@pytest.mark.parametrize("direct", [True, False])
def test_result_arrays_keep_their_values_after_the_call(vora, plane, direct):
    """The arrays hold the native buffers: they must outlive the result and later runs reusing memory."""
    origins = np.float32([[0, 0, 5], [1, 0, 7]]).ravel()
    kept = vora.simulate_lidar_cpu(plane, origins, np.float32([0, 0, -1] * 2), 2, direct_mode=direct)
    waveform, points = kept["waveform"], kept["points"]
    expected = waveform.copy(), points.copy()
    del kept
    for _ in range(3):
        vora.simulate_lidar_cpu(plane, origins + 1.0, np.float32([0, 0, -1] * 2), 2, direct_mode=direct)
    np.testing.assert_array_equal(waveform, expected[0])
    np.testing.assert_array_equal(points, expected[1])
    assert points.shape == (2, 8) and points.flags.c_contiguous and points.flags.writeable
    points[:] = 0  # the caller may write into the result


def test_progress_is_reported_once(hooks, plane):
    calls = []
    hooks.simulate_lidar(plane, np.float32([0, 0, 5] * 3), np.float32([0, 0, -1] * 3), 3,
                         progress=lambda *args: calls.append(args))
    assert len(calls) == 1 and calls[0][:2] == (3, 3) and calls[0][2] >= 0


@pytest.mark.parametrize("kwargs, message", [
    (dict(beam_samples_per_dim=0), "beam_samples_per_dim"),
    (dict(beam_samples_per_dim=100000), "^beam_samples_per_dim must be at most 8191$"),
    (dict(beam_samples_per_dim=2147483647), "^beam_samples_per_dim must be at most 8191$"),
    (dict(beam_samples_per_dim=2147483647, direct_mode=True), "^beam_samples_per_dim must be at most 8191$"),
    (dict(pulse_fwhm_ns=0.0), "pulse_fwhm_ns"),
    (dict(pulse_fwhm_ns=float("nan")), "pulse_fwhm_ns"),
    (dict(range_resolution=0.0), "range_resolution"),
    (dict(range_resolution=-0.1), "range_resolution"),
    (dict(min_range=5.0, max_range=4.0), "max_range"),
    (dict(max_range=float("inf")), "max_range"),
    (dict(min_range=float("nan")), "max_range"),
    (dict(range_resolution=1e-9, max_range=1e3), "range bins"),
    (dict(num_wavelengths=-1), "num_wavelengths"),
])
def test_meaningless_settings_are_refused(vora, plane, kwargs, message):
    with pytest.raises(ValueError, match=message):
        vora.simulate_lidar_cpu(plane, np.float32([0, 0, 5]), np.float32([0, 0, -1]), 1, **kwargs)


@pytest.mark.parametrize("origins, directions, num_pulses, message", [
    (np.float32([0, 0, 5]), np.float32([0, 0, -1]), 2, "num_pulses \\* 3 values"),
    (np.float32([0, 0, 5, 1]), np.float32([0, 0, -1]), 1, "num_pulses \\* 3 values"),
    (np.float32([0, 0, 5]), np.float32([0, 0, -1]), -1, "num_pulses \\* 3 values"),
    (np.float32([[0, 0, 5]]), np.float32([[0, 0, -1]]), 1, "incorrect number of dimensions"),
    (np.float32([0, 0, 5]), np.float32([0, 0, 0]), 1, "pulse_directions"),
    (np.float32([0, np.nan, 5]), np.float32([0, 0, -1]), 1, "pulse_origins"),
])
def test_pulse_arrays_are_checked(vora, plane, origins, directions, num_pulses, message):
    with pytest.raises(ValueError, match=message):
        vora.simulate_lidar_cpu(plane, origins, directions, num_pulses)


@pytest.mark.parametrize("direct", [True, False])
@pytest.mark.parametrize("bad_origin, bad_direction, message", [
    (37, 20, "pulse_directions"),
    (20, 37, "pulse_origins"),
])
def test_the_first_faulty_pulse_names_the_fault(vora, plane, direct, bad_origin, bad_direction, message):
    origins = np.tile(np.float32([0, 0, 5]), (40, 1))
    directions = np.tile(np.float32([0, 0, -1]), (40, 1))
    origins[bad_origin, 1] = np.inf
    directions[bad_direction] = 0
    with pytest.raises(ValueError, match=message):
        vora.simulate_lidar_cpu(plane, origins.ravel(), directions.ravel(), 40, direct_mode=direct)


def test_unbuilt_scene_is_refused(vora, scene, shapes):
    shapes.add(scene, shapes.quad())
    with pytest.raises(RuntimeError, match="build the scene"):
        vora.simulate_lidar_cpu(scene, np.float32([0, 0, 5]), np.float32([0, 0, -1]), 1)

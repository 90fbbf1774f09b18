import math

import numpy as np
import pytest
from scipy.special import expn

SIGMA = 5.670374419e-8
EMPTY = np.float32([])


def leaf_rrt(vora, scene, sample_positions, sample_normals, n_bands=1, **overrides):
    """run_turbid_leaf_rrt_cpu with samples outside any medium, no light and no leaf optics unless overridden."""
    return vora.run_turbid_leaf_rrt_cpu(scene, **leaf_rrt_args(sample_positions, sample_normals, n_bands, **overrides))


def leaf_rrt_args(sample_positions, sample_normals, n_bands=1, **overrides):
    positions = np.asarray(sample_positions, np.float32).reshape(-1, 3)
    n = positions.shape[0]
    args = dict(positions=positions, normals=np.asarray(sample_normals, np.float32).reshape(-1, 3),
                medium_ids=np.full(n, -1, np.int32), instance_ids=np.full(n, -1, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.int32([]),
                active_instance_ids=np.int32([]), n_bands=n_bands, rays_per_sample=16, max_depth=8,
                sun_irradiance=EMPTY, sky_diffuse_radiance=EMPTY, medium_reflectance=EMPTY,
                medium_back_reflectance=EMPTY, medium_transmittance=EMPTY, instance_lw_radiance=EMPTY,
                instance_emissivity=EMPTY)
    args.update(overrides)
    return args


def sun_args(zenith_degrees, scale=1.0):
    z = math.radians(zenith_degrees)
    return dict(sun_dir_x=scale * math.sin(z), sun_dir_y=0.0, sun_dir_z=scale * math.cos(z))


def medium_box(scene, shapes, lad, lo, hi):
    """A spherical-leaf medium filling a box; returns its instance id."""
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([lad], [0], [1], [0.05], [0])
    shapes.add(scene, shapes.box(lo, hi))
    scene.build()
    return 0


@pytest.mark.parametrize("zenith", [30, 120])
def test_open_sky_without_media(vora, scene, zenith):
    scene.build()
    result = leaf_rrt(vora, scene, [[0, 0, 1]], [[0, 0, 2]], n_bands=2, sun_irradiance=np.float32([900, 300]),
                      sky_diffuse_radiance=np.float32([5, 2]), **sun_args(zenith, scale=3.0))
    top, bottom, direct_top, direct_bottom, p_sun = result["payload"]
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"]["executor"] == "embree.cpu.turbid_leaf_rrt"
    assert top.shape == (2, 1) and p_sun.shape == (1,)
    cos_s = math.cos(math.radians(zenith))
    sun = np.float32([[900], [300]])
    sky = math.pi * np.float32([[5], [2]])
    np.testing.assert_allclose(direct_top, sun * max(cos_s, 0), rtol=1e-5)
    np.testing.assert_allclose(direct_bottom, sun * max(-cos_s, 0), rtol=1e-5)
    np.testing.assert_allclose(top, sky + sun * max(cos_s, 0), rtol=1e-5)
    np.testing.assert_allclose(bottom, sky + sun * max(-cos_s, 0), rtol=1e-5)
    assert p_sun[0] == 1.0


@pytest.mark.parametrize("zenith, depth, membership", [(0, 1.0, "medium_ids"), (35, 0.5, "medium_ids"),
                                                       (60, 2.0, "active")])
def test_sun_probability_inside_a_spherical_medium(vora, scene, shapes, zenith, depth, membership):
    lad = 0.8
    instance = medium_box(scene, shapes, lad, (-50, -50, -20), (50, 50, 0))
    members = dict(medium_ids=np.int32([0]), instance_ids=np.int32([instance])) if membership == "medium_ids" else \
        dict(active_medium_offsets=np.int32([0, 1]), active_medium_ids=np.int32([0]),
             active_instance_ids=np.int32([instance]))
    result = leaf_rrt(vora, scene, [[0, 0, -depth]], [[0, 0, 1]], rays_per_sample=1, max_depth=1,
                      sun_irradiance=np.float32([500]), sky_diffuse_radiance=np.float32([0]),
                      **members, **sun_args(zenith))
    top, _, direct_top, _, p_sun = result["payload"]
    cos_s = math.cos(math.radians(zenith))
    expected = math.exp(-0.5 * lad * depth / cos_s)
    assert p_sun[0] == pytest.approx(expected, rel=1e-4)
    assert direct_top[0, 0] == pytest.approx(500 * cos_s, rel=1e-5)
    assert top[0, 0] == pytest.approx(500 * cos_s * expected, rel=1e-4)


@pytest.mark.parametrize("depth, reference", [(1.0, 0.44321), (2.0, 0.21938)])
def test_black_leaves_under_a_uniform_sky(vora, scene, shapes, depth, reference):
    """Diffuse irradiance at depth d below the top of a deep black spherical canopy: pi L 2 E3(u d / 2)."""
    lad, sky, samples, rays = 1.0, 3.0, 16, 512
    assert 2 * expn(3, 0.5 * lad * depth) == pytest.approx(reference, abs=1e-5)
    instance = medium_box(scene, shapes, lad, (-100, -100, -100), (100, 100, 0))
    positions = np.column_stack([np.linspace(-5, 5, samples), np.zeros(samples), np.full(samples, -depth)])
    zeros = np.zeros(1, np.float32)
    result = leaf_rrt(vora, scene, positions, np.tile([0, 0, 1], (samples, 1)), rays_per_sample=rays,
                      medium_ids=np.zeros(samples, np.int32), instance_ids=np.full(samples, instance, np.int32),
                      sky_diffuse_radiance=np.float32([sky]), medium_reflectance=zeros,
                      medium_back_reflectance=zeros, medium_transmittance=zeros)
    top, bottom = result["payload"][:2]
    p = 2 * expn(3, 0.5 * lad * depth)
    spread = math.pi * sky * math.sqrt(p * (1 - p) / (samples * rays))
    assert abs(top.mean() - math.pi * sky * p) <= 4 * spread
    assert bottom.max() < 1e-3


def test_sun_through_a_translucent_leaf_surface(vora, scene, shapes):
    scene.upload_spectral_params(np.float32([0.5, 0.4, 0.3]))
    scene.add_material(13, 0)
    shapes.add(scene, shapes.quad(center=(0, 0, 1), half=(5, 5)))
    scene.build()
    result = leaf_rrt(vora, scene, [[0, 0, 0]], [[0, 0, 1]], max_depth=0, sun_irradiance=np.float32([800]),
                      sky_diffuse_radiance=np.float32([1]), **sun_args(20))
    top, bottom, direct_top, _, p_sun = result["payload"]
    assert direct_top[0, 0] == 0 and p_sun[0] == 0 and bottom[0, 0] == 0
    assert top[0, 0] == pytest.approx(0.3 * 800 * math.cos(math.radians(20)), rel=1e-5)


@pytest.mark.parametrize("source", ["instance", "primitive"])
def test_thermal_emission_of_an_enclosing_box(vora, scene, shapes, source):
    shapes.add(scene, shapes.box((-1, -1, -1), (1, 1, 1)))
    scene.build()
    if source == "instance":
        radiance, expected = np.float32([40.0]), math.pi * 40.0
    else:
        scene.set_primitive_temperatures(np.full(12, 300, np.float32))
        scene.set_primitive_emissivities(np.ones(12, np.float32))
        radiance, expected = np.float32([0.0]), SIGMA * 300**4
    result = leaf_rrt(vora, scene, [[0.1, 0.2, 0.3]], [[1, 0, 0]], thermal_mode=True, instance_lw_radiance=radiance,
                      instance_emissivity=np.float32([1.0]), sky_diffuse_radiance=np.float32([1e6]))
    top, bottom = result["payload"][:2]
    assert top[0, 0] == pytest.approx(expected, rel=1e-5)
    assert bottom[0, 0] == pytest.approx(expected, rel=1e-5)


def test_empty_sample_set(vora, scene):
    scene.build()
    top, bottom, direct_top, direct_bottom, p_sun = leaf_rrt(vora, scene, np.zeros((0, 3)), np.zeros((0, 3)),
                                                             n_bands=3)["payload"]
    assert top.shape == bottom.shape == direct_top.shape == direct_bottom.shape == (3, 0) and p_sun.shape == (0,)


@pytest.mark.parametrize("overrides, message", [
    (dict(positions=np.zeros((2, 2), np.float32)), r"positions must have shape \[n_leaf_samples, 3\]"),
    (dict(normals=np.zeros((3, 3), np.float32)), r"normals must have the same \[n_leaf_samples, 3\] shape"),
    (dict(normals=np.zeros((2, 4), np.float32)), r"normals must have the same \[n_leaf_samples, 3\] shape"),
    (dict(medium_ids=np.int32([-1])), r"medium_ids must have shape \[n_leaf_samples\]"),
    (dict(instance_ids=np.int32([[-1, -1]])), r"instance_ids must have shape \[n_leaf_samples\]"),
    (dict(active_medium_offsets=np.int32([0, 0])), r"active_medium_offsets must have shape \[n_leaf_samples \+ 1\]"),
    (dict(n_bands=0), "n_bands must be positive"),
    (dict(sky_directional_table=np.zeros((1, 32, 16))), r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
])
def test_sample_array_shapes(vora, scene, overrides, message):
    scene.build()
    with pytest.raises(RuntimeError, match=message):
        leaf_rrt(vora, scene, np.zeros((2, 3)), np.tile([0, 0, 1], (2, 1)), **overrides)


@pytest.mark.parametrize("overrides, message", [
    (dict(active_medium_offsets=np.int32([0, 2, 1]), active_medium_ids=np.int32([0, 0]),
          active_instance_ids=np.int32([0, 0])), "active_medium_offsets must be non-decreasing"),
    (dict(active_medium_offsets=np.int32([0, 1, 3]), active_medium_ids=np.int32([0, 0]),
          active_instance_ids=np.int32([0, 0])), "within the active arrays"),
    (dict(active_medium_offsets=np.int32([-1, 0, 0])), "within the active arrays"),
    (dict(active_medium_offsets=np.int32([0, 1, 1]), active_medium_ids=np.int32([0]),
          active_instance_ids=np.int32([0, 0])), "active medium and instance arrays must be matching 1D arrays"),
    (dict(active_medium_offsets=np.int32([0, 1, 1]), active_medium_ids=np.int32([1]),
          active_instance_ids=np.int32([0])), "active_medium_ids must index"),
    (dict(medium_ids=np.int32([0, 1])), "medium_ids must be below"),
    (dict(sun_irradiance=np.float32([1, 2])), "sun_irradiance must hold n_bands values"),
    (dict(sky_diffuse_radiance=np.float32([1, 2])), "sky_diffuse_radiance must hold n_bands values"),
    (dict(medium_reflectance=np.float32([0.1, 0.2])), r"medium_reflectance must hold n_media \* n_bands values"),
    (dict(medium_transmittance=np.float32([0.1, 0.2])), "medium_transmittance must hold"),
    (dict(thermal_mode=True, instance_emissivity=np.float32([1, 1])), "instance_emissivity must hold"),
])
def test_arrays_the_transport_reads_are_checked(vora, scene, shapes, overrides, message):
    medium_box(scene, shapes, 1.0, (-1, -1, -1), (1, 1, 1))
    with pytest.raises(ValueError, match=message):
        leaf_rrt(vora, scene, np.zeros((2, 3)), np.tile([0, 0, 1], (2, 1)), **overrides)


@pytest.mark.parametrize("positions, normals, sun, message", [
    ([[0, 0, 0], [0, 0, 0]], [[0, 0, 1], [0, 0, 0]], (0, 0, 1), "normals must be finite and non-zero"),
    ([[0, 0, 0], [0, 0, 0]], [[0, 0, 1], [np.nan, 0, 1]], (0, 0, 1), "normals must be finite and non-zero"),
    ([[0, 0, 0], [np.inf, 0, 0]], [[0, 0, 1], [0, 0, 1]], (0, 0, 1), "positions contains a non-finite value"),
    ([[0, 0, 0], [0, 0, 0]], [[0, 0, 1], [0, 0, 1]], (0, 0, 0), "sun direction must be finite and non-zero"),
])
def test_directions_without_a_frame_are_refused(vora, scene, positions, normals, sun, message):
    scene.build()
    sun_dir = dict(sun_dir_x=sun[0], sun_dir_y=sun[1], sun_dir_z=sun[2])
    with pytest.raises(ValueError, match=f"^{message}$"):
        leaf_rrt(vora, scene, positions, normals, **sun_dir)


def test_output_size_limit_and_unbuilt_scene(vora, scene, shapes):
    scene.build()
    n = 70000
    with pytest.raises(ValueError, match="n_leaf_samples \\* n_bands exceeds 2147483647"):
        leaf_rrt(vora, scene, np.zeros((n, 3)), np.tile([0, 0, 1], (n, 1)), n_bands=40000)
    unbuilt = type(scene)()
    shapes.add(unbuilt, shapes.quad())
    with pytest.raises(RuntimeError, match="build the scene"):
        leaf_rrt(vora, unbuilt, [[0, 0, 1]], [[0, 0, 1]])


def test_a_seed_gives_the_same_irradiances_on_every_call(vora, scene, shapes):
    """Each sample's random stream follows the sample, not the worker thread that happened to take it."""
    instance = medium_box(scene, shapes, 1.0, (-5, -5, -5), (5, 5, 0))
    n = 256
    positions = np.column_stack([np.linspace(-4, 4, n), np.zeros(n), np.full(n, -1.0)])
    args = dict(rays_per_sample=4, medium_ids=np.zeros(n, np.int32), instance_ids=np.full(n, instance, np.int32),
                sun_irradiance=np.float32([500]), sky_diffuse_radiance=np.float32([10]),
                medium_reflectance=np.float32([0.3]), medium_back_reflectance=np.float32([0.3]),
                medium_transmittance=np.float32([0.2]), **sun_args(30))
    first = leaf_rrt(vora, scene, positions, np.tile([0, 0, 1], (n, 1)), **args)["payload"]
    for _ in range(3):
        again = leaf_rrt(vora, scene, positions, np.tile([0, 0, 1], (n, 1)), **args)["payload"]
        for a, b in zip(first, again):
            np.testing.assert_array_equal(a, b)


def test_worker_state_does_not_grow_with_the_worker_count(vora, scene, peak_memory_growth):
    """Workers write their own samples into the one result: the peak holds the
    result and its NumPy copy, not one sample-sized buffer per hardware thread."""
    scene.build()
    n, bands = 200000, 4
    sky = np.float32([1, 2, 3, 4])
    args = leaf_rrt_args(np.zeros((n, 3)), np.tile([0, 0, 1], (n, 1)), bands, rays_per_sample=1, max_depth=1,
                         sky_diffuse_radiance=sky)
    results = []
    growth = peak_memory_growth(lambda: results.append(vora.run_turbid_leaf_rrt_cpu(scene, **args)))
    one_copy_kib = (4 * bands + 1) * n * 4 / 1024
    assert growth < 3 * one_copy_kib
    top, bottom = results[0]["payload"][:2]
    # An open uniform sky: pi L on both faces of every sample.
    np.testing.assert_allclose(top, np.repeat(math.pi * sky[:, None], n, axis=1), rtol=1e-6)
    np.testing.assert_allclose(bottom, top, rtol=1e-6)

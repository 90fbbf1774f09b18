"""Leaf-transport requests shared by the backends' tests: a turbid crown box over a grey ground, sample
argument sets, and the requests every backend refuses alike."""
import math

import numpy as np

from turbid_shapes import box

EMPTY = np.float32([])
NO_NORMALS = np.zeros((0, 3), np.float32)
LAD = 1.2
CROWN_TOP = 2.5
SUN_ZENITH = 30.0
COPIES = 24  # identical samples per point: independent streams give the standard error


def build_crown(scene, ground_param_offset=-1):
    """A turbid crown box over a grey ground (reflectance 0.2, or the spectral parameters at the offset);
    returns the crown's instance id."""
    scene.add_material(0, -1)
    scene.add_material(0, ground_param_offset, [0.2])
    scene.set_optical_turbid_media([LAD], [0], [1], [0.05], [0, -1])
    vertices, triangles = box((-1, -1, 0.5), (1, 1, CROWN_TOP))
    crown = scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, triangles, 0), 0.0, 0.0, 0.0)
    ground = np.float32([[-6, -6, 0], [6, -6, 0], [6, 6, 0], [-6, 6, 0]])
    scene.add_instance(scene.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)),
                                      np.int32([[0, 1, 2], [0, 2, 3]]), 1), 0.0, 0.0, 0.0)
    scene.build()
    return crown


def crown_args(points, normals, crown, copies=1, **overrides):
    positions = np.repeat(np.float32(points), copies, axis=0)
    n = positions.shape[0]
    z = math.radians(SUN_ZENITH)
    args = dict(positions=positions, normals=np.repeat(np.float32(normals), copies, axis=0),
                medium_ids=np.zeros(n, np.int32), instance_ids=np.full(n, crown, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.int32([]),
                active_instance_ids=np.int32([]), n_bands=2, rays_per_sample=32, max_depth=6,
                sun_irradiance=np.float32([800, 600]), sky_diffuse_radiance=np.float32([30, 20]),
                medium_reflectance=np.float32([0.1, 0.45]), medium_back_reflectance=np.float32([0.12, 0.4]),
                medium_transmittance=np.float32([0.05, 0.4]), instance_lw_radiance=EMPTY,
                instance_emissivity=EMPTY, sun_dir_x=math.sin(z), sun_dir_y=0.0, sun_dir_z=math.cos(z))
    args.update(overrides)
    return args


POINTS = [(0, 0, 1.5), (0.4, -0.3, 2.2), (-0.6, 0.5, 0.8)]
NORMALS = [(0, 0, 1), (0.6, 0, 0.8), (0, -1, 0.2)]


def per_point(array, copies):
    """[bands, points * copies] -> mean and standard error per band and point."""
    grouped = np.asarray(array, np.float64).reshape(array.shape[0], -1, copies)
    return grouped.mean(axis=2), grouped.std(axis=2, ddof=1) / math.sqrt(copies)


def assert_transports_agree(cpu_result, device_result):
    """A device transport against the CPU on the same samples, COPIES identical samples per point."""
    for k in range(5):
        assert device_result["payload"][k].shape == cpu_result["payload"][k].shape
    for k in (0, 1):  # Monte Carlo totals: within 4 combined standard errors
        (m0, s0), (m1, s1) = (per_point(r["payload"][k], COPIES) for r in (cpu_result, device_result))
        assert np.all(m0 > 0)
        assert np.all(np.abs(m0 - m1) <= 4 * np.sqrt(s0**2 + s1**2) + 1e-6 * np.abs(m0))
        # Both walk the same generator streams, so they agree to rounding.
        np.testing.assert_allclose(device_result["payload"][k], cpu_result["payload"][k], rtol=1e-3)
    for k in (2, 3, 4):  # sun marches draw no random numbers
        np.testing.assert_allclose(device_result["payload"][k], cpu_result["payload"][k], rtol=2e-4, atol=1e-4)


def assert_beers_law_sunlit_probability(run):
    """A sample 0.5 below the crown top under the sun: p_sun is the beam transmittance of a spherical
    canopy, the direct part the unattenuated sun on the leaf."""
    depth = 0.5
    _, _, direct_top, _, p_sun = run([(0, 0, CROWN_TOP - depth)], [(0, 0, 1)], rays_per_sample=1,
                                     max_depth=1)["payload"]
    cos_s = math.cos(math.radians(SUN_ZENITH))
    assert abs(p_sun[0] - math.exp(-0.5 * LAD * depth / cos_s)) <= 5e-4 * p_sun[0]
    np.testing.assert_allclose(direct_top[:, 0], np.float32([800, 600]) * cos_s, rtol=1e-5)


def assert_open_sky_exact(run):
    """A sample outside the media under a uniform directional sky of 7: pi L plus the sun on top."""
    top, bottom, direct_top, direct_bottom, p_sun = run(
        [(4, 4, 3)], [(0, 0, 1)], medium_ids=np.int32([-1]), instance_ids=np.int32([-1]),
        sky_directional_table=np.full((2, 16, 32), 7, np.float32))["payload"]
    cos_s = math.cos(math.radians(SUN_ZENITH))
    np.testing.assert_allclose(top[:, 0], math.pi * 7 + np.float32([800, 600]) * cos_s, rtol=1e-5)
    np.testing.assert_allclose(direct_top[:, 0], np.float32([800, 600]) * cos_s, rtol=1e-5)
    assert np.all(direct_bottom == 0) and p_sun[0] == 1.0
    # Below: the sky seen downwards is the grey ground, lit by sun and sky.
    assert 0 < bottom[0, 0] < top[0, 0]


THERMAL = dict(thermal_mode=True, n_bands=1, sun_irradiance=np.float32([0]), sky_diffuse_radiance=np.float32([95]),
               medium_reflectance=np.float32([0.02]), medium_back_reflectance=np.float32([0.02]),
               medium_transmittance=np.float32([0]))

# (overrides, error, message) refused by the binding on every backend.
REFUSALS = [
    (dict(positions=np.zeros((1, 2), np.float32)), RuntimeError, r"positions must have shape \[n_leaf_samples, 3\]"),
    (dict(normals=np.zeros((2, 3), np.float32)), RuntimeError, r"normals must have the same \[n_leaf_samples, 3\]"),
    (dict(medium_ids=np.int32([0, 0])), RuntimeError, r"medium_ids must have shape \[n_leaf_samples\]"),
    (dict(instance_ids=np.int32([])), RuntimeError, r"instance_ids must have shape \[n_leaf_samples\]"),
    (dict(active_medium_offsets=np.int32([0])), RuntimeError,
     r"active_medium_offsets must have shape \[n_leaf_samples \+ 1\]"),
    (dict(n_bands=0), RuntimeError, "n_bands must be positive"),
    (dict(sky_directional_table=np.zeros((2, 32, 16))), RuntimeError,
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    (dict(normals=np.float32([[0, 0, 0]])), ValueError, "normals must be finite and non-zero"),
    (dict(sun_dir_x=0.0, sun_dir_z=0.0), ValueError, "sun direction must be finite and non-zero"),
    (dict(active_medium_offsets=np.int32([0, 1]), active_medium_ids=np.int32([0]), active_instance_ids=EMPTY.astype(
        np.int32)), ValueError, "active medium and instance arrays must be matching 1D arrays"),
    (dict(medium_ids=np.int32([1])), ValueError, "medium_ids must be below"),
    (dict(sun_irradiance=np.float32([1])), ValueError, "sun_irradiance must hold n_bands values"),
    (dict(medium_transmittance=np.float32([0.1])), ValueError, "medium_transmittance must hold"),
    (dict(thermal_mode=True, instance_emissivity=np.float32([1])), ValueError, "instance_emissivity must hold"),
]

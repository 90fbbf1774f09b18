"""The RPV reflector (material type 1) for the photon tests of every backend: its
albedo from an independent quadrature of the published model, and small scenes
built alike on the CPU, Vulkan and OptiX scene classes."""
import math

import numpy as np
import pytest

from turbid_shapes import box, uv_sphere

DIFFUSE, RPV = 0, 1
SPHERICAL = 0
# rho0, k, Theta, rho_c: a bright backscattering surface that reflects about
# twice rho0 under a high sun.
RPV_PARAMS = (0.3, 0.8, -0.2, 0.3)
IRRADIANCE = 1000.0
TILE = 2.0
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])


def reflectance_factor(rho0, k, theta, rho_c, mu_o, mu_i, cos_phi):
    """Rahman, Pinty and Verstraete with the Minnaert term (mu_o mu_i)^(k-1): pi
    times the BRDF, for the relative azimuth phi (0 in backscatter)."""
    sin_o, sin_i = math.sqrt(1.0 - mu_o**2), np.sqrt(1.0 - mu_i**2)
    cos_g = mu_o * mu_i + sin_o * sin_i * cos_phi
    hg = (1.0 - theta**2) / (1.0 + theta**2 + 2.0 * theta * cos_g) ** 1.5
    tan_o, tan_i = sin_o / mu_o, sin_i / mu_i
    big_g = np.sqrt(np.maximum(tan_o**2 + tan_i**2 - 2.0 * tan_o * tan_i * cos_phi, 0.0))
    return rho0 * (mu_o * mu_i) ** (k - 1.0) * hg * (1.0 + (1.0 - rho_c) / (1.0 + big_g))


def reflected_moments(mu_o, params=RPV_PARAMS, n=800):
    """Mean and second moment of the reflectance factor over reflected directions
    drawn with density mu_i / pi: the mean is the albedo (1/pi) int R mu_i d omega
    for light arriving at the cosine mu_o. Midpoint rule in s = sqrt(mu_i), which
    smooths the Minnaert power at the horizon, and in the azimuth over [0, pi]."""
    s = (np.arange(n) + 0.5) / n
    phi = (np.arange(2 * n) + 0.5) * math.pi / (2 * n)
    mu_i = s[:, None] ** 2
    r = reflectance_factor(*params, mu_o, mu_i, np.cos(phi)[None, :])
    # d(mu_i) = 2 s ds; the azimuth cells of [0, pi] stand for the whole circle.
    density = mu_i * 2.0 * s[:, None] * (1.0 / n) * (math.pi / (2 * n)) * 2.0 / math.pi
    return float(np.sum(r * density)), float(np.sum(r * r * density))


def assert_plane_balance(zenith_deg, photons, incident, absorbed, escaped):
    """Every photon meets the RPV plane once, at the sun's incidence: it absorbs
    exactly one minus the albedo there, and what escapes is the albedo within
    the spread of the reflected weights."""
    albedo, second = reflected_moments(math.cos(math.radians(zenith_deg)))
    assert absorbed / incident == pytest.approx(1.0 - albedo, abs=1e-4)
    sigma = math.sqrt((second - albedo**2) / photons)
    assert abs(escaped / incident - albedo) < 4 * sigma
    assert abs((absorbed + escaped) / incident - 1.0) < 4 * sigma


def assert_canopy_balance(result, incident, absorbed):
    """What the canopy absorbs and what escapes is what came in; Russian roulette
    keeps that only on average, to about 0.1 % at 10000 photons."""
    assert result["incident"][0] == pytest.approx(incident, rel=1e-5)
    assert (absorbed + result["escaped"][0]) / incident == pytest.approx(1.0, abs=0.01)


def sun_direction(zenith_deg):
    t = math.radians(zenith_deg)
    return np.float32([math.sin(t) * math.cos(0.5), math.sin(t) * math.sin(0.5), math.cos(t)])


def add(scene, vertices, normals, triangles, material):
    scene.add_instance(scene.add_mesh(vertices, normals, triangles, material), 0.0, 0.0, 0.0)


def tile_plane(z=0.0):
    v = np.float32([[0, 0, z], [TILE, 0, z], [TILE, TILE, z], [0, TILE, z]])
    return v, np.tile(np.float32([0, 0, 1]), (4, 1)), QUAD


def rpv_plane(scene, zenith_deg, dark_sky=False):
    """A periodic tile covered by an RPV plane under the sun; returns the power
    that falls on the tile. A dark directional sky adds no light."""
    scene.set_num_bands(1)
    material = scene.add_material(RPV, 0)
    params = list(RPV_PARAMS) + [IRRADIANCE]
    if dark_sky:
        params += [0.0] * 512
    scene.upload_spectral_params(np.float32(params))
    add(scene, *tile_plane(), material)
    direction = sun_direction(zenith_deg)
    scene.set_emitter(0, direction, 4)
    scene.set_repetitive(8, TILE, TILE)
    scene.build()
    if dark_sky:
        scene.set_directional_sky(5)
    return IRRADIANCE * float(direction[2]) * TILE * TILE


def rpv_canopy(scene):
    """A periodic tile: a grey ground (instance 0), an RPV sphere resting on it and
    a box of leaves around the sphere that are RPV reflectors too (medium 0), under
    an oblique sun. Returns the power that falls on the tile."""
    scene.set_num_bands(1)
    ground = scene.add_material(DIFFUSE, 0)
    sphere_material = scene.add_material(RPV, 1)
    leaves = scene.add_material(RPV, 1)
    scene.upload_spectral_params(np.float32([0.2] + list(RPV_PARAMS) + [IRRADIANCE]))
    add(scene, *tile_plane(), ground)
    v, t = uv_sphere(10, 16)
    add(scene, v * 0.7 + np.float32([1.0, 1.0, 0.7]), v, t.astype(np.int32), sphere_material)
    v, t = box((0.1, 0.1, 0.5), (1.9, 1.9, 1.6))
    add(scene, v, np.tile(np.float32([0, 0, 1]), (len(v), 1)), t, leaves)
    direction = sun_direction(25.0)
    scene.set_emitter(0, direction, 5)
    scene.set_repetitive(8, TILE, TILE)
    scene.build()
    scene.set_optical_turbid_media(np.float32([0.8]), np.int32([SPHERICAL]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, -1, 0]))
    scene.build()
    return IRRADIANCE * float(direction[2]) * TILE * TILE


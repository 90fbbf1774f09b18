"""Periodic scenes far above the origin give the answer they give at z = 0, on every backend.

Black roof strips cover the half x < L/2 of a tile of side L at a height H over a grey ground placed at z0, the
sun in the x-z plane: exactly half of the ground lies in their shadow at any height, so the ground absorbs
(1 - rho) E cos / 2 of the sun, at z0 as at z = 0. Sun paths cross hundreds of tile faces on their way down, where
a float step of the height (2.4e-4 m at 4 km, 0.03 m at 300 km) is a large part of the tile once multiplied by the
tangent of the sun's zenith. A nadir camera sees the strips black and the ground's half x > L/2 lit where the
shadow, shifted by H tan(zenith) (the strips' height as their float32 vertices hold it), leaves it."""
import math

import numpy as np
import pytest

from test_cross_backend import backend_of

BACKENDS = ["cpu", "vulkan", "optix"]
SUN = 1000.0
GROUND = 0.5
SQUARE = np.int32([[0, 1, 2], [0, 2, 3]])
PHOTONS = 20_000

# tile L, strip height H, ground height z0, sun zenith
ALTITUDES = {
    "1 cm tile at 4 km": (0.01, 0.3, 4000.0, 80.0),
    "0.1 m tile at 100 km": (0.1, 1.0, 1e5, 70.0),
    "1 m tile at 300 km": (1.0, 30.0, 3e5, 85.0),
    # A tile face's rise under half a float step of the height: every photon once escaped there.
    "1 cm tile at 17 km, sun 85": (0.01, 1.0, 1.7e4, 85.0),
    "1 cm tile at 140 km, sun 60": (0.01, 1.0, 1.4e5, 60.0),
    "1 cm tile at 500 km, sun 89": (0.01, 1.0, 5e5, 89.0),
    "0.1 m tile at 270 km, sun 85": (0.1, 1.0, 2.7e5, 85.0),
    "1 m tile at 500 km, sun 89": (1.0, 30.0, 5e5, 89.0),
}


def square(x0, y0, x1, y1, z):
    return np.float32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]])


def sun_direction(zenith, azimuth=0.0):
    t, p = math.radians(zenith), math.radians(azimuth)
    return np.float32([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])


def strips(manager, tile, height, z0, zenith, azimuth=0.0):
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    for i, (v, reflectance) in enumerate([(square(0, 0, tile, tile, z0), GROUND),
                                          (square(0, 0, tile / 2, tile, z0 + height), 0.0)]):
        manager.add_material(0, i, [])
        manager.add_mesh(v, np.float32(np.tile([0, 0, 1], (4, 1))), SQUARE, i)
        manager.add_instance(i, 0.0, 0.0, 0.0)
    manager.upload_spectral_params(np.float32([GROUND, 0.0, SUN]))
    manager.set_emitter(0, sun_direction(zenith, azimuth), 2)
    manager.set_repetitive(8, tile, tile)
    manager.build()
    return manager


def ground_share(b, tile, height, z0, zenith, azimuth=0.0):
    """Share of the sun the ground absorbs, and its standard error (each photon's share lies in [0, 1])."""
    scene = strips(b.manager(), tile, height, z0, zenith, azimuth)
    leaf = np.asarray(b.forward(scene, PHOTONS, 1.0, per_leaf=True)["leaf"], np.float64)
    share = leaf[:2].sum() / (SUN * math.cos(math.radians(zenith)) * tile * tile)
    return share, math.sqrt(max(share * (1 - share), 1e-4) / PHOTONS)


@pytest.mark.parametrize("case", sorted(ALTITUDES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_strips_at_altitude_shade_half_the_ground_forward(vora, hooks, backend, case):
    b = backend_of(backend, vora, hooks)
    tile, height, z0, zenith = ALTITUDES[case]
    high, se_high = ground_share(b, tile, height, z0, zenith)
    low, se_low = ground_share(b, tile, height, 0.0, zenith)
    assert abs(high - low) < 4 * math.hypot(se_high, se_low), (high, low)
    assert abs(high - (1 - GROUND) / 2) < 4 * se_high, high


@pytest.mark.parametrize("z0", [1e5, 5e5])
@pytest.mark.parametrize("azimuth", [10.0, 37.0])
@pytest.mark.parametrize("backend", BACKENDS)
def test_strips_at_altitude_shade_half_the_ground_under_a_sun_off_the_axes(vora, hooks, backend, azimuth, z0):
    """The strips run along y: from any azimuth they shade half the ground. Sun and reflected paths cross the y
    faces too; the level ground and strips far up have flat bounding boxes, which OptiX once missed by a faster box
    test (ground shares 7 to 41 standard errors off at 10^5 and 5 x 10^5 m on a 0.1 m tile, sun 70)."""
    b = backend_of(backend, vora, hooks)
    share, sigma = ground_share(b, 0.1, 1.0, z0, 70.0, azimuth)
    assert abs(share - (1 - GROUND) / 2) < 4 * sigma, share


@pytest.mark.parametrize("case", sorted(ALTITUDES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_strips_at_altitude_cast_their_shadow_at_the_exact_offset_backward(vora, hooks, backend, case):
    """The mean of a nadir image of the tile is the exact projection's: the rays towards the sun leave the ground
    through the point they were cast from, however far from the origin (a lift of 2^-20 of the height along the
    normal moves the shadow by that times tan(zenith): 0.26 m at 100 km, sun 70)."""
    b = backend_of(backend, vora, hooks)
    tile, height, z0, zenith = ALTITUDES[case]
    s = strips(b.manager(), tile, height, z0, zenith)
    camera = np.eye(4)
    camera[:3, 3] = [tile / 2, tile / 2, z0 + height + 10.0]
    s.set_sensor(0, 32, 32, tile, tile, np.float32(camera).ravel())
    image, _ = b.backward(s, 16, 4)
    d = sun_direction(zenith)
    lit = GROUND * SUN * float(d[2]) / math.pi
    held = float(np.float32(z0 + height)) - float(np.float32(z0))
    offset = (held * float(d[0]) / float(d[2])) % tile
    x = (np.arange(200_000) + 0.5) / 200_000 * tile / 2 + tile / 2
    expected = float(np.mean((x + offset) % tile >= tile / 2)) / 2
    # Each pixel's samples are lit or not: a mean of 0/1 draws scaled by lit.
    sigma = math.sqrt(0.25 / (32 * 32 * 16))
    assert abs(float(np.mean(image)) / lit - expected) < 4 * sigma, (float(np.mean(image)) / lit, expected)

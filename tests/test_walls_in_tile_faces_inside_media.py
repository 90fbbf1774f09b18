"""A black wall of no thickness lying in a tile face, inside a turbid medium whose side lies in the same face, on
every backend, against Beer's law along the slanted sun path and the exact shadow of the wall.

The wall stands 1 m tall across a 1 m tile, in x = 0 or in x = 1 (the same periodic wall), inside a medium 1 m deep
of black spherical leaves (G LAI 0.5): a layer filling the tile, or a half box x in [0, 0.5] (wall in x = 0) or
[0.5, 1] (wall in x = 1) touching the wall's face. The sun shines 30 degrees from the zenith along +x or -x over a
ground covering the tile. Nothing scatters more than once: leaves and wall are black, and what the ground reflects
meets a leaf or the wall, or leaves the scene."""
import math

import numpy as np
import pytest

from test_cross_backend import backend_of
from test_tall_periodic_scenes import SQUARE, box_faces, flat_normals, square

BACKENDS = ["cpu", "vulkan", "optix"]
SUN = 1000.0
GROUND = 0.5
ZENITH = 30.0
EXTINCTION = 0.5  # per metre of path: G LAI 0.5 over 1 m
COLUMNS = 16


def medium_box(wall, medium):
    if medium == "layer":
        return (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)
    return ((0.0, 0.0, 0.0), (0.5, 1.0, 1.0)) if wall == 0.0 else ((0.5, 0.0, 0.0), (1.0, 1.0, 1.0))


def scene(manager, wall, medium, sun_x, ground):
    """sun_x: the sign of the sun direction's x; built, with a nadir camera over the tile."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.0, 0.0, 0.0, 0.0, ground, SUN]))
    black = manager.add_material(0, 0, [])
    soil = manager.add_material(0, 4, [])
    leaves = manager.add_material(13, 0, [0.0, 0.0])
    face = np.float32([[wall, 0, 0], [wall, 1, 0], [wall, 1, 1], [wall, 0, 1]])
    for (v, t), material in (((square(0, 0, 1, 1, 0.0), SQUARE), soil), ((face, SQUARE), black),
                             (box_faces(*medium_box(wall, medium)), leaves)):
        manager.add_instance(manager.add_mesh(v, flat_normals(v, t), t, material), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media([EXTINCTION / 0.5], [0], [1], [0.0], [-1, -1, 0])
    th = math.radians(ZENITH)
    manager.set_emitter(0, np.float32([sun_x * math.sin(th), 0.0, math.cos(th)]), 5)
    manager.set_repetitive(8, 1.0, 1.0)
    manager.build()
    camera = np.eye(4)
    camera[:3, 3] = [0.5, 0.5, 5.0]
    manager.set_sensor(0, COLUMNS, 2, 1.0, 1.0 / 8, np.float32(camera).ravel())
    return manager


def in_medium(lo, hi, a, b):
    """Length of the periodic intervals [a + k, b + k] within [lo, hi]."""
    k = np.arange(math.floor(np.min(lo)) - 1, math.ceil(np.max(hi)) + 1)[:, None]
    return np.clip(np.minimum(hi, b + k) - np.maximum(lo, a + k), 0.0, None).sum(axis=0)


def sun_path(x, wall, medium, towards):
    """From the points x of the ground (or of the layer's top) 1 m along the sun path, upwards (towards = +1 along
    the sun's x) or downwards (-1): where the path meets the wall (its horizontal distance, inf for none) and its
    optical depth up to there."""
    a, b = medium_box(wall, medium)[0][0], medium_box(wall, medium)[1][0]
    reach = math.tan(math.radians(ZENITH))
    step = (np.floor(x) + 1.0 - x) if towards > 0 else (x - np.ceil(x) + 1.0)
    step = np.where(step >= 1.0, 1.0, step)  # a point on the wall's line starts on it
    met = np.where(step < reach, step, np.inf)
    run = np.minimum(step, reach)
    lo, hi = (x, x + run) if towards > 0 else (x - run, x)
    return met, EXTINCTION * in_medium(lo, hi, a, b) / math.sin(math.radians(ZENITH))


FINE = (np.arange(200_000) + 0.5) / 200_000


def photon_shares(wall, medium, sun_x):
    """Shares of the incident sun that the ground and the wall absorb: photons enter the layer's top uniformly
    and travel against the sun's x."""
    met, depth = sun_path(FINE, wall, medium, -sun_x)
    reached = np.exp(-depth)
    return float(np.mean(np.where(np.isinf(met), reached, 0.0))), float(np.mean(np.where(np.isinf(met), 0.0, reached)))


def nadir_columns(wall, medium, sun_x):
    """Each column's mean radiance: the ground lit through the sun path, seen through the medium above it."""
    met, depth = sun_path(FINE, wall, medium, sun_x)
    a, b = medium_box(wall, medium)[0][0], medium_box(wall, medium)[1][0]
    above = np.where((FINE >= a) & (FINE < b), math.exp(-EXTINCTION), 1.0)
    lit = GROUND / math.pi * SUN * math.cos(math.radians(ZENITH))
    return lit * np.where(np.isinf(met), np.exp(-depth), 0.0).reshape(COLUMNS, -1).mean(axis=1) * above.reshape(
        COLUMNS, -1).mean(axis=1)


CASES = [(wall, medium, sun_x) for wall in (0.0, 1.0) for medium in ("layer", "half box") for sun_x in (1.0, -1.0)]
IDS = [f"x={int(w)}-{m.replace(' ', '_')}-sun{'+' if s > 0 else '-'}x" for w, m, s in CASES]
PHOTONS = 40_000


@pytest.mark.parametrize("wall,medium,sun_x", CASES, ids=IDS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_the_wall_takes_its_share_of_the_sun_forward_and_flux(vora, hooks, backend, wall, medium, sun_x):
    b = backend_of(backend, vora, hooks)
    ground, on_wall = photon_shares(wall, medium, sun_x)
    incident = SUN * math.cos(math.radians(ZENITH))
    leaf = np.asarray(b.forward(scene(b.manager(), wall, medium, sun_x, 0.0), PHOTONS, 1.0, per_leaf=True)["leaf"],
                      np.float64)[:, 0] / incident
    for name, got, p in (("ground", leaf[:2].sum(), ground), ("wall", leaf[2:4].sum(), on_wall)):
        assert abs(got - p) < 4 * math.sqrt(p * (1 - p) / PHOTONS), (name, got, p)
    flux = b.flux(scene(b.manager(), wall, medium, sun_x, 0.0), PHOTONS, 1.0)
    if "terrain" in flux:
        got = float(np.asarray(flux["terrain"], np.float64)[0]) / incident
        assert abs(got - ground) < 4 * math.sqrt(ground * (1 - ground) / PHOTONS), ("flux ground", got, ground)
    if backend != "cpu":
        # Every photon arrives once, black everywhere: each cell's share is a binomial draw on both backends.
        cpu = backend_of("cpu", vora, hooks)
        reference = cpu.flux(scene(cpu.manager(), wall, medium, sun_x, 0.0), PHOTONS, 1.0)["downwelling"]
        a, c = (np.asarray(x, np.float64).ravel() / incident for x in (flux["downwelling"], reference))
        sigma = np.sqrt(2 * np.maximum(c * (1 - c), 1e-4) / PHOTONS)
        assert np.all(np.abs(a - c) < 4 * sigma), (a, c)


@pytest.mark.parametrize("wall,medium,sun_x", CASES, ids=IDS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_the_wall_shades_the_ground_backward(vora, hooks, backend, wall, medium, sun_x):
    b = backend_of(backend, vora, hooks)
    image, error = (np.asarray(x, np.float64)[..., 0]
                    for x in b.backward(scene(b.manager(), wall, medium, sun_x, GROUND), 32, 2))
    column = image.mean(axis=0)
    sigma = np.sqrt(np.sum(error**2, axis=0)) / image.shape[0]
    expected = nadir_columns(wall, medium, sun_x)
    wrong = np.flatnonzero(np.abs(column - expected) > 4 * sigma + 1e-4 * expected.max())
    assert wrong.size == 0, (wrong, column[wrong], expected[wrong])

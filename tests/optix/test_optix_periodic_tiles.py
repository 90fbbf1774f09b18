"""The OptiX photon walks cross the faces of a periodic tile by the rule of the CPU walks: the plain and the
turbid walk alike, restarting on the opposite face, so that no photon passes a ground covering the tile and a
medium no photon enters changes nothing."""
import math

import numpy as np
import pytest

from periodic_tiles import IRRADIANCE, SUN_ZENITH, TILE, UNUSED_MEDIUM, build

LAYERS = np.float32([-1.0, 0.1, 3.0])


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
@pytest.mark.parametrize("zenith", [45.0, 60.0, 75.0])
def test_no_photon_passes_a_black_ground_covering_the_tile(vora, context, simulator, zenith, medium):
    scene, _ = build(lambda: vora.SceneManager(context), 1, canopy=False, medium=medium, ground_reflectance=0.0)
    th = math.radians(zenith)
    scene.update_emitter_direction(np.float32([math.sin(th), 0.0, math.cos(th)]))
    out = simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=LAYERS, num_photons=50_000)
    incident = IRRADIANCE * math.cos(th) * TILE**2
    assert np.asarray(out["grid"], np.float64).sum() / incident == pytest.approx(1.0, abs=1e-6)


def test_unused_medium_changes_nothing(vora, context, simulator):
    photons = 50_000
    incident = IRRADIANCE * math.cos(math.radians(SUN_ZENITH)) * TILE**2
    grids = []
    for medium in (None, UNUSED_MEDIUM):
        scene, _ = build(lambda: vora.SceneManager(context), 1, medium=medium)
        out = simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=LAYERS, num_photons=photons,
                                         max_depth=100)
        grids.append(np.asarray(out["grid"], np.float64)[:, 0, 0, 0])
    for layer, (a, b) in enumerate(zip(*grids)):
        # Each photon adds at most its energy to a layer: a per-photon variance of at most p (1 - p).
        p = min(a / incident, 1.0)
        sigma = incident * math.sqrt(2 * p * (1 - p) / photons)
        assert abs(a - b) < 4 * sigma, layer

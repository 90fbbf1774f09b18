"""The Vulkan walks cross the faces of a periodic tile by the rule of the CPU walks: the plain and the turbid
walk alike end each ray at the tile face and restart on the opposite face, so that no photon passes a ground
covering the tile, a medium no photon enters changes nothing, and a canopy inside the tile renders as on the CPU."""
import math

import numpy as np
import pytest

from periodic_tiles import INSIDE_CROWN, IRRADIANCE, SUN_ZENITH, TILE, UNUSED_MEDIUM, build

LAYERS = np.float32([-1.0, 0.1, 3.0])


@pytest.fixture
def vk_manager(vora, vulkan_context, trace_shader):
    return lambda: vora.VulkanSceneManager(vulkan_context, trace_shader)


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
@pytest.mark.parametrize("zenith", [45.0, 60.0, 75.0])
def test_no_photon_passes_a_black_ground_covering_the_tile(vk_manager, zenith, medium):
    scene, _ = build(vk_manager, 1, canopy=False, medium=medium, ground_reflectance=0.0, vertex_normals=True)
    th = math.radians(zenith)
    scene.update_emitter_direction(np.float32([math.sin(th), 0.0, math.cos(th)]))
    out = scene.simulate_forward_radiation(1, 1, LAYERS, 50_000, 1)
    incident = IRRADIANCE * math.cos(th) * TILE**2
    assert np.asarray(out["grid"], np.float64).sum() / incident == pytest.approx(1.0, abs=1e-6)


def test_unused_medium_changes_nothing(vk_manager):
    photons = 50_000
    incident = IRRADIANCE * math.cos(math.radians(SUN_ZENITH)) * TILE**2
    grids = []
    for medium in (None, UNUSED_MEDIUM):
        scene, _ = build(vk_manager, 1, medium=medium, vertex_normals=True)
        out = scene.simulate_forward_radiation(1, 1, LAYERS, photons, 1, max_depth=100, rr_depth=100)
        grids.append(np.asarray(out["grid"], np.float64)[:, 0, 0, 0])
    for layer, (a, b) in enumerate(zip(*grids)):
        # Each photon adds at most its energy to a layer: a per-photon variance of at most p (1 - p).
        p = min(a / incident, 1.0)
        sigma = incident * math.sqrt(2 * p * (1 - p) / photons)
        assert abs(a - b) < 4 * sigma, layer


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM, INSIDE_CROWN], ids=["canopy", "unused_medium", "crown"])
def test_canopy_inside_the_tile_renders_as_on_the_cpu(vora, vk_manager, medium):
    """Photons and camera paths crossing the tile faces many times, with geometry only inside the tile."""
    cpu, _ = build(vora.EmbreeSceneManager, 1, medium=medium, vertex_normals=True, inside=True)
    vk, _ = build(vk_manager, 1, medium=medium, vertex_normals=True, inside=True)
    a = vora.simulate_cpu(cpu, 32, 16, outputs=["standard_error"])
    b = vk.simulate_backward(32, 16, ("radiance", "standard_error"))
    mean_a, mean_b = (np.asarray(r["payload"], np.float64).ravel() for r in (a, b))
    sigma = np.hypot(np.asarray(a["standard_error"], np.float64).ravel(),
                     np.asarray(b["standard_error"], np.float64).ravel())
    assert np.all(np.abs(mean_a - mean_b) < 4 * sigma + 1e-4 * mean_a)
    z = (mean_a.mean() - mean_b.mean()) / (math.sqrt(np.sum(sigma**2)) / sigma.size)
    assert abs(z) < 4

    photons = 50_000
    incident = IRRADIANCE * math.cos(math.radians(SUN_ZENITH)) * TILE**2
    grid_a = np.asarray(vora.simulate_forward_cpu(cpu, 1, 1, LAYERS, photons, 1, max_depth=100)["grid"],
                        np.float64)[:, 0, 0, 0]
    grid_b = np.asarray(vk.simulate_forward_radiation(1, 1, LAYERS, photons, 1, max_depth=100)["grid"],
                        np.float64)[:, 0, 0, 0]
    for layer, (x, y) in enumerate(zip(grid_a, grid_b)):
        p = min(x / incident, 1.0)
        assert abs(x - y) < 4 * incident * math.sqrt(2 * p * (1 - p) / photons), layer

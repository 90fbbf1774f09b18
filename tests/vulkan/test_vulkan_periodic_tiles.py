"""The Vulkan walks cross the faces of a periodic tile by the rule of the CPU walks: the plain and the turbid
walk alike end each ray at the tile face and restart on the opposite face, so that no photon passes a ground
covering the tile, a medium no photon enters changes nothing, and a canopy inside the tile renders as on the CPU.
Geometry crossing a tile face is met inside the tile from every side, as in explicit copies without a tile."""
import math

import numpy as np
import pytest

from periodic_tiles import (BOX_TRIANGLES, COPIES, CROWN, INSIDE_CROWN, IRRADIANCE, LEAF_TRIANGLES, SUN_ZENITH, TILE,
                            UNUSED_MEDIUM, add_mesh, assert_flux_matches_copies,
                            assert_measurement_plane_leaves_the_light_unchanged, box, build)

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


@pytest.mark.parametrize("medium", [None, CROWN], ids=["canopy", "turbid_crown"])
def test_backward_image_matches_explicit_copies(vk_manager, medium):
    images = []
    for copies in (1, COPIES):
        result = build(vk_manager, copies, medium=medium, vertex_normals=True)[0].simulate_backward(
            48, 16, ("radiance", "standard_error"))
        images.append((np.asarray(result["payload"], np.float64).ravel(),
                       np.asarray(result["standard_error"], np.float64).ravel()))
    (tiled, se_tiled), (copied, se_copied) = images
    sigma = np.hypot(se_tiled, se_copied)
    assert np.all(np.abs(tiled - copied) < 4 * sigma + 1e-4 * copied)
    z = (tiled.mean() - copied.mean()) / (math.sqrt(np.sum(sigma**2)) / tiled.size)
    assert abs(z) < 4


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
def test_forward_absorption_and_closure_match_explicit_copies(vk_manager, medium):
    """Photons without roulette, so that each carries at most its own energy into any tally."""
    photons = {1: 50_000, COPIES: 50_000 * COPIES**2}  # about as many on the central copy as on the tile
    per_copy = 2 + LEAF_TRIANGLES + (len(BOX_TRIANGLES) if medium is not None else 0)
    tallies = {}
    for copies in (1, COPIES):
        scene, central = build(vk_manager, copies, medium=medium, vertex_normals=True)
        result = scene.simulate_forward_radiation(1, 1, LAYERS, photons[copies], 1, per_leaf=True, max_depth=100,
                                                  rr_depth=100)
        incident = float(result["incident"][0])
        leaf = np.asarray(result["leaf"], np.float64)[:, 0]
        first = central[0] // len(central) * per_copy
        tallies[copies] = incident, leaf[first:first + 2].sum(), leaf[first + 2:first + 2 + LEAF_TRIANGLES].sum()
        if copies == 1:
            # Everything entering the tile is absorbed or escapes upwards: nothing passes the ground.
            absorbed = np.asarray(result["grid"], np.float64).sum()
            assert (absorbed + float(result["escaped"][0])) / incident == pytest.approx(1.0, abs=1e-3)
    for k, name in ((1, "ground"), (2, "canopy")):
        sigma = math.hypot(*(bounded_sigma(tallies[c][k], tallies[c][0], photons[c]) for c in (1, COPIES)))
        assert abs(tallies[1][k] - tallies[COPIES][k]) < 4 * sigma, name


def bounded_sigma(value, incident, photons):
    """Standard error of a tally that each photon adds at most its energy to."""
    p = min(max(value / incident, 0.0), 1.0)
    return incident * math.sqrt(p * (1 - p) / photons)


def test_geometry_reaching_past_a_neighbouring_tile_is_refused(vk_manager):
    scene, _ = build(vk_manager, 1, canopy=False, vertex_normals=True)
    scene.add_instance(add_mesh(scene, box((2.5 * TILE, 0.5, 0.5), (2.5 * TILE + 0.3, 0.8, 0.8)), 0, True),
                       0.0, 0.0, 0.0)
    scene.build()
    for render in (lambda: scene.simulate_backward(1, 1), lambda: scene.simulate_forward_radiation(1, 1, LAYERS, 10, 1)):
        with pytest.raises(ValueError, match="more than one tile past a face"):
            render()


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
def test_flux_maps_match_explicit_copies(vk_manager, medium):
    assert_flux_matches_copies(vk_manager, lambda scene, photons: scene.simulate_flux(4, 4, photons, 1), medium,
                               photons=20_000, vertex_normals=True)


def test_measurement_plane_at_the_ground_leaves_the_light_unchanged(vk_manager):
    def tallies(scene, photons):
        result = scene.simulate_forward_radiation(1, 1, LAYERS, photons, 1, max_depth=100, rr_depth=100)
        return {"grid": result["grid"], "escaped": result["escaped"]}
    assert_measurement_plane_leaves_the_light_unchanged(vk_manager, tallies, vertex_normals=True)

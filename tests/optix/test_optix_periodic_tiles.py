"""The OptiX walks on a periodic tile as on the CPU: geometry crossing a tile face is met from every side (the
tile against 5 x 5 explicit copies without a tile), and the plain and the turbid walk cross the faces alike,
restarting on the opposite face, so that no photon passes a ground covering the tile and a medium no photon enters
changes nothing."""
import math

import numpy as np
import pytest

from periodic_tiles import (CROWN, IRRADIANCE, SUN_ZENITH, TILE, UNUSED_MEDIUM, add_mesh,
                            assert_backward_matches_copies, assert_flux_matches_copies, assert_forward_matches_copies,
                            assert_measurement_plane_leaves_the_light_unchanged, box,
                            build)

LAYERS = np.float32([-1.0, 0.1, 3.0])


@pytest.mark.parametrize("medium", [None, CROWN], ids=["canopy", "turbid_crown"])
def test_backward_image_matches_explicit_copies(vora, context, simulator, medium):
    assert_backward_matches_copies(lambda: vora.SceneManager(context),
                                   lambda scene: simulator.simulate(scene, spp=48, outputs=["standard_error"]), medium)


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
def test_forward_absorption_and_closure_match_explicit_copies(vora, context, simulator, medium):
    def forward(scene, photons):
        return simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=LAYERS, num_photons=photons,
                                          per_leaf=True, max_depth=100, brf_directions=np.float32([0, 0, 1]),
                                          num_brf_dirs=1)
    assert_forward_matches_copies(lambda: vora.SceneManager(context), forward, medium)


def test_geometry_reaching_past_a_neighbouring_tile_is_refused(vora, context, simulator):
    scene, _ = build(lambda: vora.SceneManager(context), 1, canopy=False)
    far = add_mesh(scene, box((2.5 * TILE, 0.5, 0.5), (2.5 * TILE + 0.3, 0.8, 0.8)), 0)
    scene.add_instance_xform(far, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]))
    scene.build()
    for render in (lambda: simulator.simulate(scene, spp=1),
                   lambda: simulator.simulate_forward(scene, layer_heights=LAYERS, num_photons=100),
                   lambda: simulator.simulate_flux(scene, 1, 1, 100, 1)):
        with pytest.raises(ValueError, match="more than one tile past a face"):
            render()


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


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
def test_flux_maps_match_explicit_copies(vora, context, simulator, medium):
    assert_flux_matches_copies(lambda: vora.SceneManager(context),
                               lambda scene, photons: simulator.simulate_flux(scene, 4, 4, photons, 1), medium)


def test_measurement_plane_at_the_ground_leaves_the_light_unchanged(vora, context, simulator):
    def tallies(scene, photons):
        result = simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=LAYERS, num_photons=photons,
                                            max_depth=100, brf_directions=np.float32([0, 0, 1]), num_brf_dirs=1)
        return {"grid": result["grid"], "albedo": result["albedo"]}
    assert_measurement_plane_leaves_the_light_unchanged(lambda: vora.SceneManager(context), tallies)

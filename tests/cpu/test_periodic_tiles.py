"""A periodic scene is an endless repetition of its tile: geometry that crosses a tile face is met inside the tile
from every side. Each scene is rendered once on a tile (set_repetitive) and once laid out as 5 x 5 explicit copies
without a tile; the central copy of the latter is the reference."""
import math

import numpy as np
import pytest

from periodic_tiles import (CROWN, IRRADIANCE, LEAF_TRIANGLES, SUN_ZENITH, TILE, UNUSED_MEDIUM, add_mesh,
                            assert_backward_matches_copies, assert_flux_matches_copies, assert_forward_matches_copies,
                            assert_measurement_plane_leaves_the_light_unchanged,
                            bounded_sigma, box, build)


@pytest.mark.parametrize("medium", [None, CROWN], ids=["canopy", "turbid_crown"])
def test_backward_image_matches_explicit_copies(vora, medium):
    assert_backward_matches_copies(vora.EmbreeSceneManager,
                                   lambda scene: vora.simulate_cpu(scene, 48, 16, outputs=["standard_error"]), medium)


def forward(hooks, scene, photons):
    """Photons without roulette, so that each carries at most its own energy into any tally."""
    return hooks.render_forward(scene, 1, 1, [-1.0, 0.1, 3.0], photons, per_leaf=True, max_depth=100,
                                rr_depth=100, brf_directions=[0, 0, 1])


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
def test_forward_absorption_and_closure_match_explicit_copies(vora, hooks, medium):
    assert_forward_matches_copies(vora.EmbreeSceneManager, lambda scene, photons: forward(hooks, scene, photons),
                                  medium)


def test_unused_medium_changes_nothing(vora, hooks):
    """The turbid walk crosses the tile faces by the plain walk's rule: a medium no photon enters changes the
    ground's and the canopy's absorption and the light leaving upwards by no more than their errors."""
    photons = 50_000
    incident = IRRADIANCE * math.cos(math.radians(SUN_ZENITH)) * TILE**2
    plain = forward(hooks, build(vora.EmbreeSceneManager, 1)[0], photons)
    turbid = forward(hooks, build(vora.EmbreeSceneManager, 1, medium=UNUSED_MEDIUM)[0], photons)
    for name, a, b in [("ground", *(np.asarray(r["leaf"], np.float64)[:2].sum() for r in (plain, turbid))),
                       ("canopy", *(np.asarray(r["leaf"], np.float64)[2:2 + LEAF_TRIANGLES].sum()
                                    for r in (plain, turbid))),
                       ("upwards", plain["albedo"][0], turbid["albedo"][0])]:
        assert abs(a - b) < 4 * math.sqrt(2) * bounded_sigma(a, incident, photons), name


@pytest.mark.parametrize("zenith", [45.0, 60.0, 75.0])
def test_no_photon_passes_a_black_ground_covering_the_tile(vora, hooks, zenith):
    """Photons cross the tile faces just above the ground and still meet it, with and without a medium."""
    for medium in (None, UNUSED_MEDIUM):
        scene, _ = build(vora.EmbreeSceneManager, 1, canopy=False, medium=medium, ground_reflectance=0.0)
        th = math.radians(zenith)
        scene.update_emitter_direction(np.float32([math.sin(th), 0.0, math.cos(th)]))
        photons = 50_000
        result = forward(hooks, scene, photons)
        incident = IRRADIANCE * math.cos(th) * TILE**2
        ground = np.asarray(result["leaf"], np.float64)[:2].sum()
        assert ground / incident == pytest.approx(1.0, abs=1e-6)


def test_geometry_reaching_past_a_neighbouring_tile_is_refused(vora):
    scene, _ = build(vora.EmbreeSceneManager, 1, canopy=False)
    far = add_mesh(scene, box((2.5 * TILE, 0.5, 0.5), (2.5 * TILE + 0.3, 0.8, 0.8)), 0)
    scene.add_instance(far)
    scene.build()
    with pytest.raises(ValueError, match="more than one tile past a face"):
        vora.simulate_cpu(scene, 1, 1)


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
def test_flux_maps_match_explicit_copies(vora, medium):
    assert_flux_matches_copies(vora.EmbreeSceneManager,
                               lambda scene, photons: vora.simulate_flux_cpu(scene, 4, 4, photons, 1), medium)


def test_measurement_plane_at_the_ground_leaves_the_light_unchanged(vora, hooks):
    def tallies(scene, photons):
        result = forward(hooks, scene, photons)
        return {"grid": result["grid"], "albedo": result["albedo"]}
    assert_measurement_plane_leaves_the_light_unchanged(vora.EmbreeSceneManager, tallies)

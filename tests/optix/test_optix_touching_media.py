"""Turbid media whose faces touch, on the OptiX walks: a box of leaves split into touching boxes renders as the
whole box, and a box standing on the ground shades it by Beer's law, mirrored or not."""
import numpy as np
import pytest

from deep_voxels import (DEEP_CANOPIES, SUN_ZENITHS, VOXEL_SCENES, assert_crowns_keep_their_leaves_inside,
                         assert_ground_follows_beers_law_under_a_deep_canopy)
from deep_voxels import LAYERS as DEEP_LAYERS
from touching_media import (ABOVE_THE_EXIT, BACKWARD_SPLITS, BESIDE, CELLS, GAPS_AT_THE_EXITS, GAPS_UNDER_A_LEAF,
                            LAYERS, LEAF_SIZES, LIMITS, SPLITS, assert_a_far_camera_sees_what_a_near_one_sees,
                            assert_backward_split_matches_whole,
                            assert_oblique_view_through_many_layers_matches_the_whole,
                            assert_backward_walks_meet_what_lies_near_exits, assert_exit_by_a_tile_copy_meets_it,
                            assert_paths_through_a_leaf_meet_what_lies_under_it, assert_direct_term_at_lad_5,
                            assert_flux_maps_split_match_whole, assert_forward_split_matches_whole,
                            assert_ground_follows_beers_law, assert_layer_on_the_ground_matches_one_above,
                            assert_limits_keep_the_closure, assert_radiation_request_split_matches_whole,
                            assert_samples_near_a_face_match_closed_forms,
                            assert_sun_march_meets_what_lies_over_the_exit, build_beside, ground_per_cell)


@pytest.fixture
def manager(vora, context):
    return lambda: vora.SceneManager(context)


def forward(simulator, scene, photons, max_depth=100):
    r = simulator.simulate_forward(scene, nx=CELLS, ny=CELLS, layer_heights=np.float32(LAYERS), num_photons=photons,
                                   per_leaf=True, max_depth=max_depth)
    return r["grid"][..., 0], r["leaf"][:, 0], float(r["escaped"][0]), float(r["incident"][0])


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_forward_absorption_of_touching_boxes_matches_the_whole_box(manager, simulator, split):
    assert_forward_split_matches_whole(manager, lambda s, n: forward(simulator, s, n), split)


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_flux_maps_of_touching_boxes_match_the_whole_box(manager, simulator, split):
    def flux(scene, photons):
        r = simulator.simulate_flux(scene, CELLS, CELLS, photons, 1, max_depth=100, rr_depth=100)
        return r["downwelling"][..., 0], r["upwelling"][..., 0]
    assert_flux_maps_split_match_whole(manager, flux, split)


def backward(simulator, spp):
    """render(scene) -> (image, standard error) of the backward renderer, spp samples per pixel."""
    def render(scene):
        r = simulator.simulate(scene, spp=spp, outputs=["standard_error"])
        return r["payload"], r["standard_error"]
    return render


@pytest.mark.parametrize("split", BACKWARD_SPLITS.values(), ids=BACKWARD_SPLITS.keys())
def test_backward_image_of_touching_boxes_matches_the_whole_box(manager, simulator, split):
    assert_backward_split_matches_whole(manager, backward(simulator, 64), split)


@pytest.mark.parametrize("leaf_size", LEAF_SIZES.values(), ids=LEAF_SIZES.keys())
def test_oblique_view_through_many_touching_layers_matches_the_whole(manager, simulator, leaf_size):
    assert_oblique_view_through_many_layers_matches_the_whole(manager, backward(simulator, 256), leaf_size)


@pytest.mark.parametrize("zenith", [0.0, 30.0])
@pytest.mark.parametrize("z0", [0.0, 1e-3, -1e-3], ids=["on_ground", "above", "sunk"])
@pytest.mark.parametrize("mirrored", [False, True], ids=["plain", "mirrored"])
def test_ground_under_a_box_of_black_leaves_follows_beers_law(manager, simulator, z0, mirrored, zenith):
    assert_ground_follows_beers_law(manager, lambda scene, n: ground_per_cell(forward(simulator, scene, n)[1]), z0,
                                    mirrored, zenith)


@pytest.mark.parametrize("optics", [(0.0, 0.0), (0.3, 0.2)], ids=["black_leaves", "grey_leaves"])
@pytest.mark.parametrize("place", BESIDE.keys())
def test_a_box_beside_the_grid_puts_nothing_into_it(manager, simulator, place, optics):
    scene = build_beside(manager, BESIDE[place], optics)
    for depth in (1, 100):
        assert np.all(np.asarray(forward(simulator, scene, 200_000, depth)[0])[2:] == 0.0)


OPTICS = ("medium_reflectance", "medium_back_reflectance", "medium_transmittance")


@pytest.fixture
def leaf_walk(simulator):
    """The simulator takes medium optics as [n_media, n_bands] tables."""
    def run(scene, **args):
        for name in OPTICS:
            args[name] = args[name].reshape(-1, args["n_bands"])
        return simulator.run_turbid_leaf_rrt(scene, **args)
    return run


def test_leaf_walk_samples_near_a_face_match_closed_forms(manager, leaf_walk):
    assert_samples_near_a_face_match_closed_forms(manager, leaf_walk)


def test_leaf_walk_direct_term_at_lad_5(manager, leaf_walk):
    assert_direct_term_at_lad_5(manager, leaf_walk)


def test_leaf_walk_in_a_layer_on_the_ground_matches_one_above(manager, leaf_walk):
    assert_layer_on_the_ground_matches_one_above(manager, leaf_walk)


@pytest.mark.parametrize("above", ABOVE_THE_EXIT.keys())
def test_leaf_walk_sun_march_meets_what_lies_over_an_exit(manager, leaf_walk, above):
    assert_sun_march_meets_what_lies_over_the_exit(manager, leaf_walk, above)


@pytest.mark.parametrize("boxes", LIMITS.values(), ids=LIMITS.keys())
def test_paths_at_the_membership_limits_keep_the_closure(manager, simulator, boxes):
    assert_limits_keep_the_closure(manager, lambda s, n: forward(simulator, s, n), boxes)


@pytest.mark.parametrize("scene", VOXEL_SCENES.keys())
@pytest.mark.parametrize("placement", ["world", "xform"], ids=["world", "transforms"])
def test_voxel_crowns_keep_their_leaf_absorption_inside(manager, simulator, placement, scene):
    def forward(scene, cells, layers, photons):
        return simulator.simulate_forward(scene, nx=cells, ny=cells, layer_heights=layers, num_photons=photons,
                                          max_depth=100)["grid"][..., 0]
    assert_crowns_keep_their_leaves_inside(manager, forward, placement, scene=scene)


@pytest.mark.parametrize("zenith", SUN_ZENITHS)
@pytest.mark.parametrize("case", DEEP_CANOPIES.keys())
def test_ground_under_a_deep_voxel_canopy_follows_beers_law(manager, simulator, case, zenith):
    """A sun ray down crosses every touching voxel face on its way: over 600 at 80 degrees through 20 m."""
    def forward(scene, photons):
        return simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=DEEP_LAYERS, num_photons=photons,
                                          per_leaf=True, max_depth=100)
    assert_ground_follows_beers_law_under_a_deep_canopy(manager, forward, case, zenith, 30_000)


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_radiation_request_over_touching_boxes_matches_the_whole_box(vora, hooks, context, simulator, split):
    def manager():
        scene = vora.SceneManager(context)
        scene.set_populate_primitive_soa(True)  # the process build's instance lookup tables
        return scene

    def radiate(scene, host, domain, request, ids):
        hooks.optix_commit_turbid_domains(scene, host, [domain])
        token = vora._execute_turbid_radiation_field_optix(simulator, scene, domain, request)["state_token"]
        return vora._aggregate_turbid_state_optix(scene, token, ["absorbed_sw_direct"], "samples", ids)["samples"]
    assert_radiation_request_split_matches_whole(vora, manager, radiate, split)


@pytest.mark.parametrize("gap", GAPS_AT_THE_EXITS.values(), ids=GAPS_AT_THE_EXITS.keys())
def test_backward_walks_meet_what_lies_near_exits(manager, simulator, gap):
    assert_backward_walks_meet_what_lies_near_exits(
        manager, lambda scene: simulator.simulate(scene, spp=16)["payload"], gap)


def test_exit_by_a_tile_copy_meets_it(manager, simulator):
    assert_exit_by_a_tile_copy_meets_it(manager, lambda scene: simulator.simulate(scene, spp=16)["payload"])


@pytest.mark.parametrize("gap", GAPS_UNDER_A_LEAF.values(), ids=GAPS_UNDER_A_LEAF.keys())
def test_paths_through_a_leaf_meet_what_lies_under_it(manager, simulator, gap):
    assert_paths_through_a_leaf_meet_what_lies_under_it(
        manager, lambda scene: simulator.simulate(scene, spp=16)["payload"], gap)


def test_a_far_camera_sees_touching_media_as_a_near_one_does(manager, simulator):
    assert_a_far_camera_sees_what_a_near_one_sees(manager, backward(simulator, 256))

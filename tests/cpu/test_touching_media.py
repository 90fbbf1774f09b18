"""Turbid media whose faces touch: a box of leaves split into touching boxes renders as the whole box, a box standing
on the ground shades it by Beer's law, a box touching the photon grid's face puts nothing into it, and the turbid
radiation request over the split boxes' leaves gives the whole box's absorption per m2 of leaf."""
import math

import numpy as np
import pytest

from touching_media import (ABOVE_THE_EXIT, BACKWARD_SPLITS, BESIDE, GAPS_AT_THE_EXITS, GAPS_UNDER_A_LEAF, LAYERS,
                            LEAF_SIZES, LIMITS, SPLITS, assert_a_far_camera_sees_what_a_near_one_sees,
                            assert_backward_split_matches_whole,
                            assert_oblique_view_through_many_layers_matches_the_whole,
                            assert_backward_walks_meet_what_lies_near_exits, assert_exit_by_a_tile_copy_meets_it,
                            assert_paths_through_a_leaf_meet_what_lies_under_it, assert_direct_term_at_lad_5,
                            assert_flux_split_matches_whole, assert_forward_split_matches_whole,
                            assert_ground_follows_beers_law, assert_layer_on_the_ground_matches_one_above,
                            assert_limits_keep_the_closure, assert_radiation_request_split_matches_whole,
                            assert_samples_near_a_face_match_closed_forms,
                            assert_sun_march_meets_what_lies_over_the_exit, build_beside, ground_per_cell)
from deep_voxels import (DEEP_CANOPIES, SUN_ZENITHS, VOXEL_SCENES, assert_crowns_keep_their_leaves_inside,
                         assert_ground_follows_beers_law_under_a_deep_canopy)
from deep_voxels import LAYERS as DEEP_LAYERS
from turbid_shapes import box


def forward(hooks, scene, photons, max_depth=100):
    r = hooks.render_forward(scene, 4, 4, LAYERS, photons, per_leaf=True, max_depth=max_depth, rr_depth=100)
    return r["grid"][..., 0], r["leaf"][:, 0], float(r["escaped"][0]), float(r["incident"][0])


def flux(hooks, scene, photons, max_depth=100):
    r = hooks.render_flux(scene, 4, 4, photons, max_depth=max_depth, rr_depth=100)
    return r["grid"][..., 0], float(r["terrain"][0]), float(r["escaped"][0]), float(r["incident"][0])


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_forward_absorption_of_touching_boxes_matches_the_whole_box(vora, hooks, split):
    assert_forward_split_matches_whole(vora.EmbreeSceneManager, lambda s, n: forward(hooks, s, n), split)


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_flux_absorption_of_touching_boxes_matches_the_whole_box(vora, hooks, split):
    assert_flux_split_matches_whole(vora.EmbreeSceneManager, lambda s, n: flux(hooks, s, n), split)


def backward(vora, spp):
    """render(scene) -> (image, standard error) of the backward renderer, spp samples per pixel."""
    def render(scene):
        r = vora.simulate_cpu(scene, spp, 16, outputs=["standard_error"])
        return r["payload"], r["standard_error"]
    return render


@pytest.mark.parametrize("split", BACKWARD_SPLITS.values(), ids=BACKWARD_SPLITS.keys())
def test_backward_image_of_touching_boxes_matches_the_whole_box(vora, split):
    assert_backward_split_matches_whole(vora.EmbreeSceneManager, backward(vora, 64), split)


@pytest.mark.parametrize("leaf_size", LEAF_SIZES.values(), ids=LEAF_SIZES.keys())
def test_oblique_view_through_many_touching_layers_matches_the_whole(vora, leaf_size):
    assert_oblique_view_through_many_layers_matches_the_whole(vora.EmbreeSceneManager, backward(vora, 256), leaf_size)


@pytest.mark.parametrize("zenith", [0.0, 30.0])
@pytest.mark.parametrize("z0", [0.0, 1e-3, -1e-3], ids=["on_ground", "above", "sunk"])
@pytest.mark.parametrize("mirrored", [False, True], ids=["plain", "mirrored"])
def test_ground_under_a_box_of_black_leaves_follows_beers_law(vora, hooks, z0, mirrored, zenith):
    """Whether the box stands on the ground, 1 mm above or sunk 1 mm into it, and whether its mesh is placed by
    a mirror."""
    assert_ground_follows_beers_law(vora.EmbreeSceneManager,
                                    lambda scene, n: ground_per_cell(forward(hooks, scene, n)[1]), z0, mirrored,
                                    zenith)


@pytest.mark.parametrize("optics", [(0.0, 0.0), (0.3, 0.2)], ids=["black_leaves", "grey_leaves"])
@pytest.mark.parametrize("place", BESIDE.keys())
def test_a_box_beside_the_grid_puts_nothing_into_it(vora, hooks, place, optics):
    """No leaf lies over the grid, so no cell gets leaf absorption, at any depth."""
    scene = build_beside(vora.EmbreeSceneManager, BESIDE[place], optics)
    for depth in (1, 100):
        assert np.all(flux(hooks, scene, 200_000, depth)[0] == 0.0)
        assert np.all(np.asarray(forward(hooks, scene, 200_000, depth)[0])[2:] == 0.0)


def leaf_walk(vora):
    return lambda scene, **args: vora.run_turbid_leaf_rrt_cpu(scene, **args)


def test_leaf_walk_samples_near_a_face_match_closed_forms(vora):
    assert_samples_near_a_face_match_closed_forms(vora.EmbreeSceneManager, leaf_walk(vora))


def test_leaf_walk_direct_term_at_lad_5(vora):
    assert_direct_term_at_lad_5(vora.EmbreeSceneManager, leaf_walk(vora))


def test_leaf_walk_in_a_layer_on_the_ground_matches_one_above(vora):
    assert_layer_on_the_ground_matches_one_above(vora.EmbreeSceneManager, leaf_walk(vora))


@pytest.mark.parametrize("above", ABOVE_THE_EXIT.keys())
def test_leaf_walk_sun_march_meets_what_lies_over_an_exit(vora, above):
    assert_sun_march_meets_what_lies_over_the_exit(vora.EmbreeSceneManager, leaf_walk(vora), above)


@pytest.mark.parametrize("boxes", LIMITS.values(), ids=LIMITS.keys())
def test_paths_at_the_membership_limits_keep_the_closure(vora, hooks, boxes):
    assert_limits_keep_the_closure(vora.EmbreeSceneManager, lambda s, n: forward(hooks, s, n), boxes)


@pytest.mark.parametrize("scene", VOXEL_SCENES.keys())
@pytest.mark.parametrize("placement", ["world", "xform"], ids=["world", "transforms"])
def test_voxel_crowns_keep_their_leaf_absorption_inside(vora, hooks, placement, scene):
    def forward(scene, cells, layers, photons):
        return hooks.render_forward(scene, cells, cells, layers, photons, max_depth=100, rr_depth=100)["grid"][..., 0]
    assert_crowns_keep_their_leaves_inside(vora.EmbreeSceneManager, forward, placement, scene=scene)


@pytest.mark.parametrize("zenith", SUN_ZENITHS)
@pytest.mark.parametrize("case", DEEP_CANOPIES.keys())
def test_ground_under_a_deep_voxel_canopy_follows_beers_law(vora, hooks, case, zenith):
    """A sun ray down crosses every touching voxel face on its way: over 600 at 80 degrees through 20 m."""
    def forward(scene, photons):
        return hooks.render_forward(scene, 1, 1, DEEP_LAYERS, photons, per_leaf=True, max_depth=100, rr_depth=100)
    assert_ground_follows_beers_law_under_a_deep_canopy(vora.EmbreeSceneManager, forward, case, zenith, 30_000)


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_radiation_request_over_touching_boxes_matches_the_whole_box(vora, split):
    def radiate(scene, host, domain, request, ids):
        token = vora._execute_turbid_radiation_field_embree(host, domain, request)["state_token"]
        return vora._aggregate_turbid_state_embree(host, token, ["absorbed_sw_direct"], "samples", ids)["samples"]
    assert_radiation_request_split_matches_whole(vora, vora.EmbreeSceneManager, radiate, split)


def placed(dx=0.0, dy=0.0, dz=0.0, mirror=1.0):
    return np.float32([mirror, 0, 0, dx, 0, 1, 0, dy, 0, 0, 1, dz])


UNIT_BOX = box((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
SHAPES = {"box": UNIT_BOX, "inward box": (UNIT_BOX[0], UNIT_BOX[1][:, ::-1].copy()),
          "two boxes in one mesh": (np.vstack([UNIT_BOX[0], UNIT_BOX[0] + np.float32([0, 0, 1.0001])]),
                                    np.vstack([UNIT_BOX[1], UNIT_BOX[1] + 8])),
          "plate": (np.float32([[-1, -1, 0], [2, -1, 0], [2, 2, 0], [-1, 2, 0]]), np.int32([[0, 1, 2], [0, 2, 3]]))}
# Instances (shape, placement) and what each gets: the outward side of its mesh, and whether a ray leaving it (a
# convex mesh) or leaving a point of it (a flat one) meets nothing near, which holds when no other instance's box
# comes near its own.
EXIT, DEPARTURE = 1, 2
CLEAR_EXITS = {
    "lone box": ([("box", placed())], [(1, EXIT)]),
    "inward box": ([("inward box", placed())], [(-1, EXIT)]),
    "mirrored box": ([("box", placed(dx=1.0, mirror=-1.0))], [(1, EXIT)]),
    "far box": ([("box", placed(1e4, -2e4, 5.0))], [(1, EXIT)]),
    "box under a plate 5 cm over": ([("box", placed()), ("plate", placed(dz=1.05))], [(1, EXIT), (0, DEPARTURE)]),
    "box under a plate 0.1 mm over": ([("box", placed()), ("plate", placed(dz=1.0001))], [(1, 0), (0, 0)]),
    "boxes 1 mm apart": ([("box", placed()), ("box", placed(dx=1.001))], [(1, EXIT), (1, EXIT)]),
    "touching boxes": ([("box", placed()), ("box", placed(dx=1.0))], [(1, 0), (1, 0)]),
    "two boxes in one mesh": ([("two boxes in one mesh", placed())], [(1, 0)]),
}


@pytest.mark.parametrize("case", CLEAR_EXITS.keys())
def test_instances_whose_exits_are_clear(vora, hooks, case):
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, -1)
    meshes = {}
    for shape, xform in CLEAR_EXITS[case][0]:
        if shape not in meshes:
            vertices, triangles = SHAPES[shape]
            meshes[shape] = scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, 0)
        scene.add_instance_xform(meshes[shape], xform)
    scene.build()
    records = hooks.scene_instance_outward(scene)
    assert [(r - 4 * ((r + 1) >> 2), (r + 1) >> 2) for r in records] == CLEAR_EXITS[case][1]


def _rotation_z(degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.float64([[c, -s, 0], [s, c, 0], [0, 0, 1]])


# Placements of the unit cube (3 x 3 linear part, translation): the walks keep no path in a medium instance past
# the slabs of its placed box.
SLAB_PLACEMENTS = {
    "scaled and moved": (np.diag([0.5, 2.0, 0.25]), (3.0, -1.0, 7.0)),
    "rotated 30 degrees": (_rotation_z(30.0) @ np.diag([0.5, 0.5, 1.0]), (1.0, 2.0, 0.0)),
    "mirrored": (np.diag([-1.0, 1.0, 1.0]), (1.0, 0.0, 0.0)),
    "sheared": (np.float64([[1.0, 0.5, 0.0], [0.0, 1.0, 0.0], [0.2, 0.0, 1.0]]), (0.0, 0.0, 0.0)),
    "far away": (np.eye(3), (1e4, -2e4, 5.0)),
}


@pytest.mark.parametrize("case", SLAB_PLACEMENTS.keys())
def test_instance_slabs_bound_the_placed_box(vora, hooks, case):
    linear, shift = SLAB_PLACEMENTS[case]
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, -1)
    vertices, triangles = UNIT_BOX
    mesh = scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, 0)
    scene.add_instance_xform(mesh, np.float32(np.hstack([linear, np.float64(shift)[:, None]]).ravel()))
    scene.build()
    slabs = np.float64(hooks.scene_instance_slabs(scene)).reshape(16)
    assert slabs[15] == 1.0
    rows = slabs[:15].reshape(3, 5)
    normals, offsets, halves = rows[:, :3], rows[:, 3], rows[:, 4]
    assert np.allclose(np.linalg.norm(normals, axis=1), 1.0)

    def held(local, slack):
        world = np.float64(local) @ linear.T + np.float64(shift)
        return np.all(np.abs(world @ normals.T - offsets) <= halves + slack, axis=1)
    rng = np.random.default_rng(5)
    inside = rng.uniform(0.0, 1.0, (500, 3))
    corners = np.float64([[i, j, k] for i in (0, 1) for j in (0, 1) for k in (0, 1)])
    assert held(np.vstack([inside, corners]), 1e-6 * (1.0 + np.abs(shift).max())).all()
    outside = inside.copy()
    axis = rng.integers(0, 3, len(outside))
    outside[np.arange(len(outside)), axis] = np.where(rng.uniform(size=len(outside)) < 0.5, -0.01, 1.01)
    assert not held(outside, 0.0).any()


@pytest.mark.parametrize("gap", GAPS_AT_THE_EXITS.values(), ids=GAPS_AT_THE_EXITS.keys())
def test_backward_walks_meet_what_lies_near_exits(vora, gap):
    assert_backward_walks_meet_what_lies_near_exits(
        vora.EmbreeSceneManager, lambda scene: vora.simulate_cpu(scene, 16, 4)["payload"], gap)


def test_exit_by_a_tile_copy_meets_it(vora):
    assert_exit_by_a_tile_copy_meets_it(vora.EmbreeSceneManager,
                                        lambda scene: vora.simulate_cpu(scene, 16, 4)["payload"])


@pytest.mark.parametrize("gap", GAPS_UNDER_A_LEAF.values(), ids=GAPS_UNDER_A_LEAF.keys())
def test_paths_through_a_leaf_meet_what_lies_under_it(vora, gap):
    assert_paths_through_a_leaf_meet_what_lies_under_it(
        vora.EmbreeSceneManager, lambda scene: vora.simulate_cpu(scene, 16, 4)["payload"], gap)


def test_a_far_camera_sees_touching_media_as_a_near_one_does(vora):
    assert_a_far_camera_sees_what_a_near_one_sees(vora.EmbreeSceneManager, backward(vora, 256))

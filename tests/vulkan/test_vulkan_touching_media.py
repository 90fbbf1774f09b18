"""Turbid media whose faces touch, on the Vulkan walks: a box of leaves split into touching boxes renders as the
whole box, a box standing on the ground shades it by Beer's law (mirrored or not), a box beside or touching the
photon grid puts nothing into it, and leaf walks near a face or in a layer on the ground match their closed forms
and the CPU."""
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
                            assert_flux_split_matches_whole, assert_forward_split_matches_whole,
                            assert_ground_follows_beers_law, assert_layer_on_the_ground_matches_one_above,
                            assert_limits_keep_the_closure, assert_radiation_request_split_matches_whole,
                            assert_same_within_errors, assert_samples_near_a_face_match_closed_forms,
                            assert_sun_march_meets_what_lies_over_the_exit, build, build_at_limits, build_beside,
                            build_slab, rectangle, ground_per_cell, incident_power, leaf_walk_args, per_sample, split_boxes)


class WithNormals:
    """A Vulkan scene manager whose meshes added without normals get upward ones: the Vulkan photon and backward
    renders need a normal per vertex, which a medium's boundary does not use."""

    def __init__(self, scene):
        self._scene = scene

    def add_mesh(self, vertices, normals, triangles, material):
        if len(normals) == 0:
            normals = np.tile(np.float32([0, 0, 1]), (len(vertices), 1))
        return self._scene.add_mesh(vertices, normals, triangles, material)

    def __getattr__(self, name):
        return getattr(self._scene, name)


@pytest.fixture
def manager(vora, vulkan_context, trace_shader):
    return lambda: WithNormals(vora.VulkanSceneManager(vulkan_context, trace_shader))


def forward(scene, photons, max_depth=100):
    r = scene.simulate_forward_radiation(CELLS, CELLS, np.float32(LAYERS), photons, 1, per_leaf=True,
                                         max_depth=max_depth, rr_depth=100)
    return r["grid"][..., 0], r["leaf"][:, 0], float(r["escaped"][0]), float(r["incident"][0])


def flux(scene, photons, max_depth=100):
    r = scene.simulate_flux(CELLS, CELLS, photons, 1, max_depth=max_depth, rr_depth=100)
    return r["grid"][..., 0], float(r["terrain"][0]), float(r["escaped"][0]), float(r["incident"][0])


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_forward_absorption_of_touching_boxes_matches_the_whole_box(manager, split):
    assert_forward_split_matches_whole(manager, forward, split)


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_flux_absorption_of_touching_boxes_matches_the_whole_box(manager, split):
    assert_flux_split_matches_whole(manager, flux, split)


def backward(spp):
    """render(scene) -> (image, standard error) of the backward renderer, spp samples per pixel."""
    def render(scene):
        r = scene.simulate_backward(spp, 16, outputs=["radiance", "standard_error"])
        return r["payload"], r["standard_error"]
    return render


@pytest.mark.parametrize("split", BACKWARD_SPLITS.values(), ids=BACKWARD_SPLITS.keys())
def test_backward_image_of_touching_boxes_matches_the_whole_box(manager, split):
    assert_backward_split_matches_whole(manager, backward(64), split)


@pytest.mark.parametrize("leaf_size", LEAF_SIZES.values(), ids=LEAF_SIZES.keys())
def test_oblique_view_through_many_touching_layers_matches_the_whole(manager, leaf_size):
    assert_oblique_view_through_many_layers_matches_the_whole(manager, backward(256), leaf_size)


# 12 touching layers: a vertical path crosses 24 faces on one line, 12 of them coincident pairs, and the sun's
# march from a leaf crosses the layers above it. A black plate inside the box: a path through the box's top
# meets the plate before the box's bottom.
INSIDE_THE_BOX = {"12 layers": (split_boxes((1, 1, 12)), []),
                  "plate inside": (split_boxes(), [rectangle((1.5, 1.5), (2.5, 2.5), 0.5)])}


@pytest.mark.parametrize("boxes, plates", INSIDE_THE_BOX.values(), ids=INSIDE_THE_BOX.keys())
def test_backward_image_of_what_lies_inside_a_box_agrees_with_the_cpu(vora, manager, boxes, plates):
    """Every pixel within 4 combined standard errors of the CPU's."""
    def scene(m):
        return build(m, boxes, leaf_optics=(0.3, 0.2), ground_reflectance=0.2, plates=plates)
    cpu = vora.simulate_cpu(scene(vora.EmbreeSceneManager), 64, 16, outputs=["standard_error"])
    device = scene(manager).simulate_backward(64, 16, outputs=["radiance", "standard_error"])
    a, b, se_a, se_b = (np.asarray(x, np.float64).ravel() for x in (cpu["payload"], device["payload"],
                                                                   cpu["standard_error"], device["standard_error"]))
    assert np.all(np.abs(a - b) < 4 * np.hypot(se_a, se_b) + 1e-6 * np.abs(a))
    assert a.mean() > 0


@pytest.mark.parametrize("z0", [0.0, 1e-3, -1e-3], ids=["on_ground", "above", "sunk"])
@pytest.mark.parametrize("mirrored", [False, True], ids=["plain", "mirrored"])
def test_ground_under_a_box_of_black_leaves_follows_beers_law(manager, z0, mirrored):
    assert_ground_follows_beers_law(manager, lambda scene, n: ground_per_cell(forward(scene, n)[1]), z0, mirrored)


@pytest.mark.parametrize("call", ["forward", "flux"])
@pytest.mark.parametrize("split", [(1, 1, 1), (2, 2, 2)], ids=["whole", "8 boxes"])
def test_a_box_standing_on_the_ground_agrees_with_the_cpu(vora, hooks, manager, call, split):
    """Grey leaves on a grey ground, the boxes' bottom faces in the ground plane: the ground and the leaf
    absorption per cell on the device against the CPU walks."""
    photons = 40_000
    boxes = split_boxes(split)
    scenes = [build(m, boxes, leaf_optics=(0.3, 0.2), ground_reflectance=0.2)
              for m in (vora.EmbreeSceneManager, manager)]
    if call == "forward":
        cpu = hooks.render_forward(scenes[0], CELLS, CELLS, LAYERS, photons, per_leaf=True, max_depth=100,
                                   rr_depth=100)
        device = scenes[1].simulate_forward_radiation(CELLS, CELLS, np.float32(LAYERS), photons, 1, per_leaf=True,
                                                      max_depth=100, rr_depth=100)
        pairs = [(ground_per_cell(cpu["leaf"][:, 0]), ground_per_cell(device["leaf"][:, 0]), "ground"),
                 (cpu["grid"][1:4, ..., 0], device["grid"][1:4, ..., 0], "cells")]
    else:
        cpu = hooks.render_flux(scenes[0], CELLS, CELLS, photons, max_depth=100, rr_depth=100)
        device = scenes[1].simulate_flux(CELLS, CELLS, photons, 1, max_depth=100, rr_depth=100)
        pairs = [(cpu["terrain"][0], device["terrain"][0], "ground"),
                 (cpu["grid"][..., 0], device["grid"][..., 0], "cells")]
    for a, b, what in pairs:
        assert_same_within_errors(a, b, incident_power(), photons, what)


@pytest.mark.parametrize("optics", [(0.0, 0.0), (0.3, 0.2)], ids=["black_leaves", "grey_leaves"])
@pytest.mark.parametrize("place", BESIDE.keys())
def test_a_box_beside_the_grid_puts_nothing_into_it(manager, place, optics):
    """No leaf lies over the grid, so no cell gets leaf absorption, at any depth."""
    scene = build_beside(manager, BESIDE[place], optics)
    for depth in (1, 100):
        assert np.all(flux(scene, 200_000, depth)[0] == 0.0)
        assert np.all(np.asarray(forward(scene, 200_000, depth)[0])[2:] == 0.0)


@pytest.mark.parametrize("boxes", LIMITS.values(), ids=LIMITS.keys())
def test_paths_at_the_membership_limits_keep_the_closure(manager, boxes):
    assert_limits_keep_the_closure(manager, forward, boxes)


@pytest.mark.parametrize("scene", VOXEL_SCENES.keys())
def test_voxel_crowns_keep_their_leaf_absorption_inside(manager, scene):
    def forward(scene, cells, layers, photons):
        return scene.simulate_forward_radiation(cells, cells, layers, photons, 1, max_depth=100,
                                                rr_depth=100)["grid"][..., 0]
    assert_crowns_keep_their_leaves_inside(manager, forward, "xform", scene=scene)


@pytest.mark.parametrize("zenith", SUN_ZENITHS)
@pytest.mark.parametrize("case", DEEP_CANOPIES.keys())
def test_ground_under_a_deep_voxel_canopy_follows_beers_law(manager, case, zenith):
    """A sun ray down crosses every touching voxel face on its way: over 600 at 80 degrees through 20 m."""
    def forward(scene, photons):
        return scene.simulate_forward_radiation(1, 1, DEEP_LAYERS, photons, 1, per_leaf=True, max_depth=100,
                                                rr_depth=100)
    assert_ground_follows_beers_law_under_a_deep_canopy(manager, forward, case, zenith, 6_000)


@pytest.mark.parametrize("placement", ["xform", "world"])
def test_ground_under_a_canopy_of_many_voxels_follows_beers_law(manager, placement):
    """0.1 m voxels fill the tile 3.2 m deep: 51,200 turbid boxes, each a bottom level of its own (more than about
    21,000 of them once crashed the build)."""
    def forward(scene, photons):
        return scene.simulate_forward_radiation(1, 1, DEEP_LAYERS, photons, 1, per_leaf=True, max_depth=100,
                                                rr_depth=100)
    assert_ground_follows_beers_law_under_a_deep_canopy(manager, forward, (3.2, placement, 0.0), 0.0, 6_000,
                                                        voxel=0.1)


@pytest.mark.parametrize("boxes", LIMITS.values(), ids=LIMITS.keys())
def test_flux_paths_at_the_membership_limits_keep_the_closure(manager, boxes):
    scene = build_at_limits(manager, boxes)
    if scene is not None:
        leaves, terrain, escaped, incident = flux(scene, 20_000)
        assert (np.asarray(leaves, np.float64).sum() + terrain + escaped) / incident == pytest.approx(1.0, abs=1e-4)


def lidar_pulses():
    """Beams from above across the box, its ground and the open ground beside it, slightly tilted."""
    xs = np.float32([0.5, 1.3, 2.0, 2.6, 3.5])
    origins = np.float32([[x, 1.7, 5.0] for x in xs]).ravel()
    return origins, np.tile(np.float32([0.04, 0.02, -1.0]), len(xs)), len(xs)


LIDAR = dict(beam_half_angle_rad=0.02, beam_samples_per_dim=4, range_resolution=0.05, max_range=8.0,
             num_wavelengths=1)


@pytest.mark.parametrize("split", [(2, 1, 1), (2, 2, 2)], ids=["2 boxes", "8 boxes"])
def test_lidar_waveform_of_touching_boxes_on_the_ground_matches_the_whole_box_and_the_cpu(vora, manager, split):
    """The boxes stand on the ground: the beams' waveforms through them equal those through the whole box,
    on the device and on the CPU."""
    origins, directions, n = lidar_pulses()
    whole = build(manager, split_boxes()).simulate_lidar(origins, directions, n, **LIDAR)["waveform"]
    parts = build(manager, split_boxes(split)).simulate_lidar(origins, directions, n, **LIDAR)["waveform"]
    cpu = vora.simulate_lidar_cpu(build(vora.EmbreeSceneManager, split_boxes(split)), origins, directions, n,
                                  **LIDAR)["waveform"]
    assert whole[1:4].sum() > 0
    np.testing.assert_allclose(parts, whole, rtol=1e-4, atol=1e-9 * whole.max())
    np.testing.assert_allclose(parts, cpu, rtol=1e-4, atol=1e-9 * whole.max())


def leaf_walk(scene, **args):
    return scene.run_turbid_leaf_rrt_gpu(**args)


def test_leaf_walk_samples_near_a_face_match_closed_forms(manager):
    assert_samples_near_a_face_match_closed_forms(manager, leaf_walk)


def test_leaf_walk_direct_term_at_lad_5(manager):
    assert_direct_term_at_lad_5(manager, leaf_walk)


def test_leaf_walk_in_a_layer_on_the_ground_matches_one_above(manager):
    assert_layer_on_the_ground_matches_one_above(manager, leaf_walk)


@pytest.mark.parametrize("above", ABOVE_THE_EXIT.keys())
def test_leaf_walk_sun_march_meets_what_lies_over_an_exit(manager, above):
    assert_sun_march_meets_what_lies_over_the_exit(manager, leaf_walk, above)


def test_leaf_walk_in_a_layer_on_the_ground_agrees_with_the_cpu(vora, manager):
    """The turbid request's walk in a 0.1 m layer of grey leaves standing on a black ground, on both backends."""
    copies = 48
    results = []
    for make, run in ((vora.EmbreeSceneManager, vora.run_turbid_leaf_rrt_cpu), (manager, leaf_walk)):
        scene, slab = build_slab(make, 0.0, 0.1, 5.0)
        points = [(10.0, 10.0, h) for h in (0.01, 0.05, 0.09)]
        payload = run(scene, **leaf_walk_args(points, [(0, 0, 1)] * 3, slab, copies, leaf_optics=(0.3, 0.2),
                                              sun=800.0))["payload"]
        results.append([per_sample(payload[k][0], copies) for k in (0, 1)])
    for (m0, s0), (m1, s1) in zip(*results):
        assert np.all(m0 > 0)
        assert np.all(np.abs(m0 - m1) < 4 * np.hypot(s0, s1) + 1e-5 * m0), (m0, m1)


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_radiation_request_over_touching_boxes_matches_the_whole_box(vora, hooks, manager, split):
    def radiate(scene, host, domain, request, ids):
        scene = scene._scene  # the commit and the request take the scene manager itself
        hooks.vulkan_commit_turbid_domains(scene, host, [domain])
        token = vora._execute_turbid_radiation_field_vulkan(scene, domain, request)["state_token"]
        return vora._aggregate_turbid_state_vulkan(scene, token, ["absorbed_sw_direct"], "samples", ids)["samples"]
    assert_radiation_request_split_matches_whole(vora, manager, radiate, split)


@pytest.mark.parametrize("gap", GAPS_AT_THE_EXITS.values(), ids=GAPS_AT_THE_EXITS.keys())
def test_backward_walks_meet_what_lies_near_exits(manager, gap):
    assert_backward_walks_meet_what_lies_near_exits(
        manager, lambda scene: scene.simulate_backward(16, 4, outputs=["radiance"])["payload"], gap)


def test_exit_by_a_tile_copy_meets_it(manager):
    assert_exit_by_a_tile_copy_meets_it(
        manager, lambda scene: scene.simulate_backward(16, 4, outputs=["radiance"])["payload"])


@pytest.mark.parametrize("gap", GAPS_UNDER_A_LEAF.values(), ids=GAPS_UNDER_A_LEAF.keys())
def test_paths_through_a_leaf_meet_what_lies_under_it(manager, gap):
    assert_paths_through_a_leaf_meet_what_lies_under_it(
        manager, lambda scene: scene.simulate_backward(16, 4, outputs=["radiance"])["payload"], gap)


def test_a_far_camera_sees_touching_media_as_a_near_one_does(manager):
    assert_a_far_camera_sees_what_a_near_one_sees(manager, backward(256))

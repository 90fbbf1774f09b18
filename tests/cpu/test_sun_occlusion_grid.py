"""The grid that answers a render's sun rays must give Embree's answer on every
ray it answers, and must answer most of them."""

import numpy as np
import pytest


def add(scene, vertices, triangles, shift=0.0):
    vertices = np.float32(np.asarray(vertices, np.float64) + [shift, shift, 0.0])
    scene.add_instance(scene.add_mesh(vertices, np.zeros((0, 3), np.float32), np.int32(triangles), 0))


_rng = np.random.default_rng(3)
LEAVES = np.float32(np.column_stack([_rng.uniform(0, 10, 600), _rng.uniform(0, 10, 600), _rng.uniform(0.5, 2.5, 600)])
                    [:, None, :] + _rng.normal(scale=0.2, size=(600, 3, 3)))


def hard_layer(scene, shift=0.0):
    """Random leaves, leaf pairs sharing an edge, walls that a high sun sees
    edge-on, leaves stacked a hair apart, a tiny leaf and a ground, over a 10 x 10
    tile moved shift metres along x and y."""
    rng = np.random.default_rng(4)
    add(scene, LEAVES.reshape(-1, 3), np.arange(3 * len(LEAVES)).reshape(-1, 3), shift)
    # Pairs of leaves folded along a shared edge.
    pivots = rng.uniform([1, 1, 1], [9, 9, 2], (40, 3))
    fold = []
    for p in pivots:
        a, b = p + [0.2, 0, 0], p - [0.2, 0, 0]
        fold += [a, b, p + [0, 0.25, 0.1], a, p + [0, -0.25, 0.05], b]
    add(scene, np.reshape(fold, (-1, 3)), np.arange(len(fold)).reshape(-1, 3), shift)
    # Vertical walls, and a leaf a hundredth of a millimetre above another.
    add(scene, [[2, 2, 0.3], [2, 4, 0.3], [2, 4, 1.5], [2, 2, 1.5], [6, 7, 0.2], [8, 7, 0.2], [8, 7, 2.0]],
        [[0, 1, 2], [0, 2, 3], [4, 5, 6]], shift)
    add(scene, [[5, 5, 1.0], [5.6, 5, 1.0], [5, 5.6, 1.0], [5, 5, 1.00001], [5.6, 5, 1.00001], [5, 5.6, 1.00001],
                [3, 8, 1], [3.0001, 8, 1], [3, 8.0001, 1.00005]],
        [[0, 1, 2], [3, 4, 5], [6, 7, 8]], shift)
    add(scene, [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]], [[0, 1, 2], [0, 2, 3]], shift)
    scene.build()
    return scene


def grazing_origins(rng, sun, n):
    """Points whose sun ray passes within a micrometre of a leaf's edge, or
    meets a leaf within a micrometre of the ray's near end."""
    leaves = LEAVES[rng.integers(0, len(LEAVES), n)]
    d = np.asarray(sun, np.float64) / np.linalg.norm(sun)
    s = rng.uniform(size=(n, 1))
    on_edge = leaves[:, 0] + s * (leaves[:, 1] - leaves[:, 0]) + rng.normal(scale=1e-6, size=(n, 3))
    inside = leaves.mean(axis=1)
    near = np.linalg.norm(sun) * (1e-4 + rng.normal(scale=1e-6, size=(n, 1)))
    back = np.where(rng.uniform(size=(n, 1)) < 0.5, rng.uniform(0.01, 1.0, (n, 1)), near / np.linalg.norm(sun))
    points = np.where(rng.uniform(size=(n, 1)) < 0.5, on_edge, inside) - back * d
    return np.float32(points)


def rays_into(rng, n):
    origins = np.column_stack([rng.uniform(0, 10, n), rng.uniform(0, 10, n), np.full(n, 4.0)])
    directions = rng.normal(size=(n, 3))
    directions[:, 2] = -np.abs(directions[:, 2]) - 0.3
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return np.float32(origins), np.float32(directions)


# Sun, and the largest share of surface points the grid may leave to Embree.
SUNS = {
    "high": ((0.3, 0.2, 0.93), 0.05),
    "zenith": ((0.0, 0.0, 1.0), 0.05),  # every wall is edge-on
    "low": ((0.7, -0.6, 0.1), 0.05),
    "not_unit": ((0.9, 0.3, 2.5), 0.05),
    "along_x": ((1.0, 0.0, 0.0), 1.0),  # so is the ground, where most rays end
}


# Periodic tiles; a scene far from the origin, where Embree rounds more coarsely. There a surface point's
# origin, a few float spacings off its face, lies within the grid's rounding bound of that face more
# often, and the grid may leave twice the share to Embree.
PLACEMENTS = {"alone": (0, 0.0, 1.0), "periodic": (4, 0.0, 1.0), "far": (0, 300.0, 2.0)}


@pytest.mark.parametrize("repetitions,shift,leeway", PLACEMENTS.values(), ids=PLACEMENTS.keys())
@pytest.mark.parametrize("sun,unsure", SUNS.values(), ids=SUNS.keys())
def test_grid_answers_are_embree_answers(scene, hooks, sun, unsure, repetitions, shift, leeway):
    hard_layer(scene, shift)
    scene.set_repetitive(repetitions, 10, 10)
    rng = np.random.default_rng(7)
    origins, directions = rays_into(rng, 60000)
    free = np.float32(np.column_stack([rng.uniform(-0.5, 10.5, 60000), rng.uniform(-0.5, 10.5, 60000),
                                       rng.uniform(-0.2, 2.8, 60000)]))
    moved = np.float32([shift, shift, 0.0])
    origins, free = origins + moved, free + moved
    for t_max in (1e16, 0.7):
        answers, blocked = hooks.sun_grid_against_embree(scene, sun, origins, directions, True, t_max)
        traced = answers >= 0
        # Surface points: offset as the renderers offset them, where a leaf's own plane is a hair away.
        assert np.array_equal(blocked[answers == 1], np.ones((answers == 1).sum(), bool))
        assert not blocked[answers == 0].any()
        assert (answers[traced] == 2).mean() < unsure * leeway
        if t_max > 1:
            assert 0.1 < blocked[traced].mean() < 0.9
        for points in (free, grazing_origins(rng, sun, 60000) + moved):
            answers, blocked = hooks.sun_grid_against_embree(scene, sun, points, directions, False, t_max)
            assert blocked[answers == 1].all() and not blocked[answers == 0].any()


def test_no_grid_for_instances_placed_by_a_transform(scene, hooks, geo):
    hard_layer(scene)
    scene.add_instance_xform(0, geo.affine(geo.rotation("z", 10), (0.1, 0, 0)))
    scene.build()
    origins, directions = rays_into(np.random.default_rng(1), 10)
    assert hooks.sun_grid_against_embree(scene, (0.3, 0.2, 0.93), origins, directions, True, 1e16) is None


def test_no_grid_where_it_would_hold_too_many_entries(scene, hooks):
    """Walls across the whole tile, seen edge-on from the zenith: each would sit
    in a whole row of cells. The grid is refused rather than grown without bound."""
    x = np.random.default_rng(2).uniform(0, 10, 4000)
    corners = np.stack([np.column_stack([x, np.zeros_like(x), np.zeros_like(x)]),
                        np.column_stack([x, np.full_like(x, 10.0), np.zeros_like(x)]),
                        np.column_stack([x, np.full_like(x, 10.0), np.full_like(x, 2.0)]),
                        np.column_stack([x, np.zeros_like(x), np.full_like(x, 2.0)])], axis=1)
    quads = 4 * np.arange(len(x))[:, None]
    add(scene, corners.reshape(-1, 3), np.concatenate([quads + [0, 1, 2], quads + [0, 2, 3]]))
    scene.build()
    origins, directions = rays_into(np.random.default_rng(1), 10)
    assert hooks.sun_grid_against_embree(scene, (0.0, 0.0, 1.0), origins, directions, True, 1e16) is None


def test_no_grid_where_coordinates_round_too_coarsely(scene, hooks):
    """5 km from the origin Embree's rounding is as large as the offset of a ray
    leaving a leaf: the grid could answer for few such rays and is not built."""
    hard_layer(scene, 5000.0)
    origins, directions = rays_into(np.random.default_rng(1), 10)
    assert hooks.sun_grid_against_embree(scene, (0.3, 0.2, 0.93), origins, directions, True, 1e16) is None


def lit_layer(scene, shift, sun):
    """hard_layer in grey under the sun, seen from above by a 32 x 32 orthographic camera."""
    scene.upload_spectral_params(np.float32([1000.0, 0.5]))
    scene.add_material(0, 1)
    scene.set_emitter(0, np.float32(sun), 0)
    hard_layer(scene, shift)
    eye = (5.0 + shift, 5.0 + shift, 10.0)
    camera = np.float32([[1, 0, 0, eye[0]], [0, -1, 0, eye[1]], [0, 0, 1, eye[2]], [0, 0, 0, 1]])
    scene.set_sensor(0, 32, 32, 10.0, 10.0, camera.ravel())


def test_a_refused_grid_is_not_built_again_while_the_scene_is_unchanged(scene, hooks, geo):
    """5 km from the origin the grid is refused. The scene remembers that for its
    geometry, tiling and sun direction: later renders skip the build and trace
    every ray as a render without shortcuts does."""
    lit_layer(scene, 5000.0, (0.3, 0.2, 0.93))
    sun = hooks.scene_settings(scene)["emitter"][1]  # the unit direction the renders use
    refused = lambda direction=sun: hooks.occlusion_grid_refused(scene, direction)  # noqa: E731
    assert not refused()
    # 32 x 32 pixels x 16 passes: enough rays for a grid to be worth building.
    render = lambda shortcuts="auto": hooks.render_backward(scene, 16, 8, 3, 2, shortcuts=shortcuts)["payload"]  # noqa: E731
    first = render()
    assert refused() and not refused((sun[0], sun[1], -sun[2]))
    np.testing.assert_array_equal(render(), first)
    np.testing.assert_array_equal(render("none"), first)
    # A tiling is another grid; untiled again, the refusal holds again.
    scene.set_repetitive(2, 10.0, 10.0)
    assert not refused()
    scene.set_repetitive(0, 10.0, 10.0)
    assert refused()
    # New geometry is a new scene to grid.
    scene.add_instance(scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0))
    scene.build()
    assert not refused()


def test_a_grid_in_use_is_not_taken_for_refused(scene, hooks):
    lit_layer(scene, 0.0, (0.3, 0.2, 0.93))
    sun = hooks.scene_settings(scene)["emitter"][1]
    hooks.render_backward(scene, 16, 8, 3, 2)
    assert hooks.sun_grid_against_embree(scene, sun, np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32),
                                         False, 1e16) is not None
    assert not hooks.occlusion_grid_refused(scene, sun)

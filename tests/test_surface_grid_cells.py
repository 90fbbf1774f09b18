"""A surface lying in a grid boundary counts in the cell its points belong to, on every backend.

A hit's point is computed as origin + t direction, which lands a rounding either side of a surface; the grids put
a point on a boundary into the cell above it, so a ground in a layer boundary belongs wholly to the layer above,
and a wall in a column boundary to the column above. On a 1 m tile, sun 40 degrees off the zenith, black surfaces:
- a ground at z = 0 with layers [-1, 0, 0.6, 1.2, 2], bare or under a turbid slab 0-1.2 m (whose leaf collisions
  put the origins of the ground's rays anywhere in it): the layer below the ground holds nothing, and the layer
  above holds the ground's absorption (the same render with the ground as the terrain tells it apart from the
  slab's);
- a wall 0.5 m tall across the tile at x = 0.5 (or y = 0.5), the sun on the far side: the wall shades the ground
  over h tan(zenith) next to it, so the cells below its boundary receive E cos L (L/2 - h tan) and absorb nothing
  of the wall, in the forward grid and the flux maps."""
import functools
import math

import numpy as np
import pytest

from test_cross_backend import backend_of
from turbid_shapes import box

BACKENDS = ["cpu", "vulkan", "optix"]
TILE = 1.0
SUN = 1000.0
ZENITH = 40.0
LAYERS = np.float32([-1.0, 0.0, 0.6, 1.2, 2.0])
WALL = 0.5
PHOTONS = 100_000
SQUARE = np.int32([[0, 1, 2], [0, 2, 3]])
INCIDENT = SUN * math.cos(math.radians(ZENITH)) * TILE * TILE


def add(manager, vertices, triangles, material):
    faces = np.cross(vertices[triangles[:, 1]] - vertices[triangles[:, 0]],
                     vertices[triangles[:, 2]] - vertices[triangles[:, 0]])
    normals = np.zeros_like(vertices)
    normals[triangles.ravel()] = np.repeat(faces / np.linalg.norm(faces, axis=1)[:, None], 3, axis=0)
    manager.add_instance(manager.add_mesh(vertices, np.float32(normals), triangles, material), 0.0, 0.0, 0.0)


def scene(manager, slab=False, wall=None):
    """Black ground (instance 0) on the tile; slab: a turbid layer of grey leaves over it; wall: "x" or "y",
    a black wall in the tile's middle across that axis, the sun on its side x > 0.5 (y > 0.5)."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.0, 0.4, 0.4, 0.3, SUN]))
    manager.add_material(0, 0, [])
    add(manager, np.float32([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]]), SQUARE, 0)
    azimuth = 0.0
    if slab:
        manager.add_material(13, 1, [0.4, 0.3])
        add(manager, *box((0, 0, 0), (TILE, TILE, 1.2)), 1)
        manager.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    if wall is not None:
        v = np.float32([[WALL, 0, 0], [WALL, TILE, 0], [WALL, TILE, WALL], [WALL, 0, WALL]])
        if wall == "y":
            v, azimuth = v[:, [1, 0, 2]], 90.0
        add(manager, v, SQUARE, 0)
    t, a = math.radians(ZENITH), math.radians(azimuth)
    manager.set_emitter(0, np.float32([math.sin(t) * math.cos(a), math.sin(t) * math.sin(a), math.cos(t)]), 4)
    manager.set_repetitive(8, TILE, TILE)
    manager.build()
    return manager


def forward(b, s, nx, layers, **kw):
    if b.name == "cpu":
        return b.vora.simulate_forward_cpu(s, nx, nx, layers, PHOTONS, 1, max_depth=8, **kw)
    if b.name == "vulkan":
        return s.simulate_forward_radiation(nx, nx, layers, PHOTONS, 1, max_depth=8, **kw)
    return b.simulator.simulate_forward(s, nx=nx, ny=nx, layer_heights=layers, num_photons=PHOTONS, max_depth=8,
                                        **kw)


def flux(b, s, nx):
    if b.name == "cpu":
        return b.vora.simulate_flux_cpu(s, nx, nx, PHOTONS, 1, max_depth=8)
    if b.name == "vulkan":
        return s.simulate_flux(nx, nx, PHOTONS, 1, max_depth=8)
    return b.simulator.simulate_flux(s, nx, nx, PHOTONS, 1, max_depth=8)


def sigma(value):
    """Standard error of a tally each photon adds at most its energy to."""
    p = min(max(value / INCIDENT, 0.0), 1.0)
    return INCIDENT * math.sqrt(max(p * (1 - p), 1e-4) / PHOTONS)


@functools.lru_cache(maxsize=None)
def ground_layers(vora, hooks, backend, slab):
    """(layers of the grid, ground's absorption, layers with the ground as the terrain, terrain's absorption)."""
    b = backend_of(backend, vora, hooks)
    s = scene(b.manager(), slab)
    counted = forward(b, s, 1, LAYERS, per_leaf=True)
    apart = forward(b, s, 1, LAYERS, terrain_instance_id=0)
    layers = np.asarray(counted["grid"], np.float64).ravel()
    ground = float(np.asarray(counted["leaf"], np.float64)[:2].sum())
    return layers, ground, np.asarray(apart["grid"], np.float64).ravel(), float(apart["terrain"][0])


@pytest.mark.parametrize("slab", [False, True], ids=["bare", "turbid slab"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_ground_in_a_layer_boundary_counts_in_the_layer_above(vora, hooks, backend, slab):
    layers, ground, apart, terrain = ground_layers(vora, hooks, backend, slab)
    assert layers[0] < 1e-6 * INCIDENT and apart[0] < 1e-6 * INCIDENT, (layers, apart)
    # The ground's absorption is the difference the terrain makes, all of it in the layer above the ground.
    assert ground == pytest.approx(terrain, rel=1e-5)
    assert layers[1] - apart[1] == pytest.approx(terrain, rel=1e-5, abs=1e-6 * INCIDENT), (layers, apart, terrain)
    np.testing.assert_allclose(layers[2:], apart[2:], rtol=1e-5, atol=1e-6 * INCIDENT)
    if not slab:
        assert ground == pytest.approx(INCIDENT, rel=1e-5)  # the black ground takes every photon
    else:
        reference = ground_layers(vora, hooks, "cpu", slab)[1]
        assert abs(ground - reference) < 4 * math.sqrt(2) * sigma(reference), (ground, reference)


@pytest.mark.parametrize("renderer", ["forward", "flux"])
@pytest.mark.parametrize("wall", ["x", "y"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_wall_in_a_column_boundary_counts_in_the_column_above(vora, hooks, backend, wall, renderer):
    b = backend_of(backend, vora, hooks)
    s = scene(b.manager(), wall=wall)
    shade = WALL * math.tan(math.radians(ZENITH))
    axis = 1 if wall == "x" else 0  # the cells' axis across the wall in a [ny, nx] map
    if renderer == "forward":
        # The ground as the terrain: the grid holds the wall alone.
        grid = np.asarray(forward(b, s, 2, np.float32([-1.0, 2.0]), terrain_instance_id=0)["grid"], np.float64)
        below, above = np.take(grid.reshape(2, 2), 0, axis).sum(), np.take(grid.reshape(2, 2), 1, axis).sum()
        assert below < 1e-6 * INCIDENT, grid
        expected = INCIDENT * shade / TILE
        assert abs(above - expected) < 4 * sigma(expected), (above, expected)
    else:
        # Every photon arrives once, on the ground or on the wall: the cells below get the lit ground beside the
        # shade.
        down = np.asarray(flux(b, s, 2)["downwelling"], np.float64).reshape(2, 2)
        below = np.take(down, 0, axis).sum()
        expected = INCIDENT * (TILE / 2 - shade) / TILE
        assert abs(below - expected) < 4 * sigma(expected), (below, expected)
        assert down.sum() == pytest.approx(INCIDENT, rel=1e-5)


# A surface reached after a long path: its hit's point lies off it by the rounding of t, which grows with the path
# (0.1 mm after 1 km), while the surface's own coordinate holds its placement's rounding only. On a 2 km tile with a
# 1 cm black speck 1 km up, photons start over the speck and run 1 km or more to black surfaces below.
FAR = 2000.0
FAR_LAYERS = np.float32([-1.0, 0.0, 1.0, 1001.0])


def far_scene(manager, surfaces, zenith):
    """`surfaces`: (vertices of a quad, row-major 3 x 4 placement or None) each, instance 0 first; black."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.0, SUN]))
    manager.add_material(0, 0, [])
    for vertices, placement in surfaces:
        if placement is None:
            add(manager, np.float32(vertices), SQUARE, 0)
        else:
            mesh = manager.add_mesh(np.float32(vertices), np.float32(np.zeros((4, 3)) + [0, -1, 0]), SQUARE, 0)
            manager.add_instance_xform(mesh, np.float32(placement))
    add(manager, np.float32([[5, 5, 1000], [5.01, 5, 1000], [5.01, 5.01, 1000], [5, 5.01, 1000]]), SQUARE, 0)
    t = math.radians(zenith)
    manager.set_emitter(0, np.float32([math.sin(t), 0.0, math.cos(t)]), 1)
    manager.set_repetitive(8, FAR, FAR)
    manager.build()
    return manager


def plate(z, x0=0.0):
    return [[x0, 0, z], [x0 + FAR, 0, z], [x0 + FAR, FAR, z], [x0, FAR, z]], None


def turned_plate(z):
    """The plate as a vertical square in y = 0 turned a quarter turn about x into place: its normal and its
    height carry the rotation's rounding."""
    c, s = np.cos(np.float32(np.pi / 2)), np.sin(np.float32(np.pi / 2))
    return [[0, 0, 0], [FAR, 0, 0], [FAR, 0, FAR], [0, 0, FAR]], [1, 0, 0, 0, 0, c, -s, FAR, 0, s, c, z]


# (surface, zenith, the layer of FAR_LAYERS its points belong to)
PLATES = {
    "1 mm below a boundary": (plate(0.999), 0.0, 1),
    "1 mm below a boundary, slanted": (plate(0.999), 40.0, 1),
    "1 mm above a boundary, slanted": (plate(1.001), 40.0, 2),
    "in a boundary, slanted": (plate(1.0), 40.0, 2),
    "a ground in the boundary at 0, slanted": (plate(0.0), 40.0, 1),
    "1 mm below, across the tile face": (plate(0.999, FAR / 2), 40.0, 1),
    "in a boundary, across the tile face": (plate(1.0, FAR / 2), 40.0, 2),
    "1 mm below, turned into place": (turned_plate(0.999), 40.0, 1),
}


@pytest.mark.parametrize("case", PLATES)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_plate_reached_after_a_kilometre_counts_in_its_own_layer(vora, hooks, backend, case):
    surface, zenith, layer = PLATES[case]
    b = backend_of(backend, vora, hooks)
    s = far_scene(b.manager(), [surface], zenith)
    grid = np.asarray(forward(b, s, 1, FAR_LAYERS)["grid"], np.float64).ravel()
    incident = SUN * math.cos(math.radians(zenith)) * FAR * FAR
    # The speck takes 2.5e-11 of the light.
    np.testing.assert_allclose(grid / incident, np.eye(3)[layer], atol=1e-6)


HEIGHT = 100.0  # of the walls, which shade the ground over HEIGHT tan(40 degrees) = 83.9 m


def wall(x, y0=0.0):
    return [[x, y0, 0], [x, y0 + FAR, 0], [x, y0 + FAR, HEIGHT], [x, y0, HEIGHT]], None


# (wall across x, the column of [0, FAR / 2), [FAR / 2, FAR) its points belong to)
WALLS = {
    "1 mm below a column boundary": (wall(FAR / 2 - 1e-3), 0),
    "1 mm above a column boundary": (wall(FAR / 2 + 1e-3), 1),
    "in a column boundary": (wall(FAR / 2), 1),
    "1 mm below, across the tile face": (wall(FAR / 2 - 1e-3, FAR / 2), 0),
}


@pytest.mark.parametrize("renderer", ["forward", "flux"])
@pytest.mark.parametrize("case", WALLS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_wall_reached_after_a_kilometre_counts_in_its_own_column(vora, hooks, backend, case, renderer):
    """Sun 40 degrees off the zenith on the wall's x > 0 side: the wall takes what would reach the ground over
    its shade [x - HEIGHT tan, x]."""
    surface, column = WALLS[case]
    b = backend_of(backend, vora, hooks)
    s = far_scene(b.manager(), [plate(0.0), surface], ZENITH)
    incident = SUN * math.cos(math.radians(ZENITH)) * FAR * FAR
    x = surface[0][0][0]
    shade = HEIGHT * math.tan(math.radians(ZENITH))
    if renderer == "forward":
        grid = np.asarray(forward(b, s, 2, np.float32([-1.0, FAR]), terrain_instance_id=0)["grid"],
                          np.float64).reshape(2, 2).sum(axis=0)
        assert grid[1 - column] < 1e-6 * incident, grid
        p = shade / FAR
        assert abs(grid[column] - incident * p) < 4 * incident * math.sqrt(p * (1 - p) / PHOTONS), grid
    else:
        down = np.asarray(flux(b, s, 2)["downwelling"], np.float64).reshape(2, 2).sum(axis=0)
        # The ground left of the boundary outside the shade, and the wall when it counts there.
        lit = FAR / 2 - max(0.0, min(x, FAR / 2) - (x - shade))
        expected = incident * (lit + (shade if column == 0 else 0.0)) / FAR
        p = expected / incident
        assert abs(down[0] - expected) < 4 * incident * math.sqrt(p * (1 - p) / PHOTONS), (down, expected)

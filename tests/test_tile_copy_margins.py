"""Geometry crossing a face of a large periodic tile repeats into the tile by however little it crosses, on every
backend: the margin within which it counts as lying inside the tile is the rounding of its coordinates, not a
share of the tile. The refusal of geometry reaching more than one tile past a face draws its line the same way.

Coordinates here lie on the float grid at every offset used (multiples of 1/32 below 2^19), so a scene and its
shifted twin are the same geometry."""
import math

import numpy as np
import pytest

from test_cross_backend import backend_of

BACKENDS = ["cpu", "vulkan", "optix"]
SUN = 1000.0
GROUND = 0.5
OVERHANG = 0.3


def square(x0, y0, x1, y1, z):
    return np.float32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]]), np.int32([[0, 1, 2], [0, 2, 3]])


def build(manager, tile, meshes, sun=(0.0, 0.0, 1.0)):
    """A ground of reflectance GROUND covering the tile under the meshes ((vertices, triangles, reflectance)),
    on a periodic tile of side tile; built."""
    manager.set_num_bands(1)
    meshes = [(*square(0, 0, tile, tile, 0.0), GROUND)] + meshes
    for i, (v, t, reflectance) in enumerate(meshes):
        normals = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
        per_vertex = np.zeros_like(v)
        per_vertex[t.ravel()] = np.repeat(normals / np.linalg.norm(normals, axis=1)[:, None], 3, axis=0)
        manager.add_material(0, i, [])
        manager.add_mesh(v, np.float32(per_vertex), t, i)
        manager.add_instance(i, 0.0, 0.0, 0.0)
    manager.set_emitter(0, np.float32(sun), len(meshes))
    manager.upload_spectral_params(np.float32([m[2] for m in meshes] + [SUN]))
    manager.set_repetitive(100, tile, tile)
    manager.build()
    return manager


def nadir_view(scene, x, y, side, pixels):
    """An orthographic camera looking straight down on the side x side square centred at (x, y)."""
    camera = np.eye(4)
    camera[:3, 3] = [x, y, 5.0]
    scene.set_sensor(0, pixels, pixels, side, side, np.float32(camera).ravel())


@pytest.mark.parametrize("face", ["x = 0", "x = tile"])
@pytest.mark.parametrize("tile", [5e4, 3e5])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_small_overhang_is_seen_through_its_copy(vora, hooks, backend, tile, face):
    """A black plate 1 m above the lit ground crosses a face by 0.3 m; looking down on the strip where its copy
    comes in through the opposite face sees the plate (0) and not the ground (159.15)."""
    b = backend_of(backend, vora, hooks)
    if face == "x = 0":
        plate, strip = square(-OVERHANG, 10, 1 - OVERHANG, 11, 1.0), tile - OVERHANG / 2
    else:
        plate, strip = square(tile - 1 + OVERHANG, 10, tile + OVERHANG, 11, 1.0), OVERHANG / 2
    s = build(b.manager(), tile, [(*plate, 0.0)])
    nadir_view(s, strip, 10.5, 0.2, 4)
    image, _ = b.backward(s, 4, 2)
    assert np.max(image) == 0.0, np.max(image)


@pytest.mark.parametrize("tile, lo, hi, refused", [
    (5e4, 2 * 5e4 - 1, 2 * 5e4 + 0.25, True),
    (3e5, 2 * 3e5 - 1, 2 * 3e5 + 0.5, True),
    (3e5, -3e5 - 0.5, -3e5 + 1, True),
    (3e5, 2 * 3e5 - 1, 2 * 3e5, False),
    (3e5, -3e5, -3e5 + 1, False),
])
@pytest.mark.parametrize("backend", BACKENDS)
def test_reaching_past_the_neighbouring_tile_is_refused_by_the_same_margin(vora, hooks, backend, tile, lo, hi,
                                                                         refused):
    b = backend_of(backend, vora, hooks)
    s = build(b.manager(), tile, [(*square(lo, 10, hi, 11, 1.0), 0.0)])
    nadir_view(s, tile / 2, 10.5, 0.2, 2)
    if refused:
        with pytest.raises(ValueError, match="more than one tile past a face"):
            b.backward(s, 1, 1)
    else:
        b.backward(s, 1, 1)


CORNER_TILE = 3e5
GRID = 1.0 / 32


def canopy(corner, seed=3, count=14, side=0.5):
    """Leaves of random tilt, 0.3 to 1 m above the ground, centred within 0.8 m of (corner, corner); their
    vertices on the 1/32 m grid, so that the canopy is the same at every corner."""
    rng = np.random.default_rng(seed)
    vertices, triangles = [], []
    for k in range(count):
        c = np.array([*rng.uniform(-0.8, 0.8, 2), rng.uniform(0.3, 1.0)])
        a = rng.normal(size=3)
        a /= np.linalg.norm(a)
        n = np.cross(a, rng.normal(size=3))
        n /= np.linalg.norm(n)
        h = side / 2
        for corner_offset in (-h * a - h * n, h * a - h * n, h * a + h * n, -h * a + h * n):
            vertices.append(np.round((c + corner_offset) / GRID) * GRID + [corner, corner, 0.0])
        triangles += [[4 * k, 4 * k + 1, 4 * k + 2], [4 * k, 4 * k + 2, 4 * k + 3]]
    return np.float32(vertices), np.int32(triangles)


@pytest.mark.parametrize("view", [0.5, CORNER_TILE - 0.5], ids=["origin_corner", "far_corner"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_canopy_at_the_far_corner_renders_as_at_the_origin(vora, hooks, backend, view):
    """The same canopy around the corner (0, 0) and around the far corner of a 300 km tile is the same periodic
    scene: both corners of the tile look alike, per pixel and in the mean (4 combined standard errors)."""
    b = backend_of(backend, vora, hooks)
    sun = (math.sin(math.radians(30.0)), 0.0, math.cos(math.radians(30.0)))
    images = []
    for corner in (0.0, CORNER_TILE):
        s = build(b.manager(), CORNER_TILE, [(*canopy(corner), 0.4)], sun)
        nadir_view(s, view, view, 1.0, 8)
        image, se = b.backward(s, 32, 3)
        images.append((np.asarray(image, np.float64).ravel(), np.asarray(se, np.float64).ravel()))
    (a, se_a), (c, se_c) = images
    sigma = np.sqrt(se_a**2 + se_c**2)
    assert sigma.max() > 0.0
    assert np.all(np.abs(a - c) < 4 * sigma + 1e-4 * np.abs(a)), (a, c)
    z = (a.mean() - c.mean()) / (math.sqrt(np.sum(sigma**2)) / a.size)
    assert abs(z) < 4, z

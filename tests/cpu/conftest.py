import numpy as np
import pytest

NO_NORMALS = np.zeros((0, 3), np.float32)
# Unit square in the z = 0 plane, counter-clockwise seen from +z.
SQUARE_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
SQUARE_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def affine(linear=np.eye(3), translation=(0, 0, 0)):
    """Row-major 3 x 4 transform as the 12 float32 values a scene takes."""
    m = np.zeros((3, 4), np.float64)
    m[:, :3] = linear
    m[:, 3] = translation
    return m.astype(np.float32).reshape(12)


def rotation(axis, degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    i, j = [(1, 2), (2, 0), (0, 1)]["xyz".index(axis)]
    r = np.eye(3)
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def apply(xform, points):
    m = np.asarray(xform, np.float64).reshape(3, 4)
    return np.asarray(points, np.float64) @ m[:, :3].T + m[:, 3]


@pytest.fixture
def scene(vora):
    return vora.EmbreeSceneManager()


@pytest.fixture
def square_scene(scene):
    """One unit square placed at the origin and built."""
    scene.add_mesh(SQUARE_VERTICES, NO_NORMALS, SQUARE_TRIANGLES, 0)
    scene.add_instance(0)
    scene.build()
    return scene


@pytest.fixture(scope="session")
def geo():
    """Shared geometry helpers (test modules cannot import conftest)."""
    import types
    return types.SimpleNamespace(NO_NORMALS=NO_NORMALS, SQUARE_VERTICES=SQUARE_VERTICES,
                                 SQUARE_TRIANGLES=SQUARE_TRIANGLES, affine=affine, rotation=rotation, apply=apply)


def quad(center=(0, 0, 0), half=(1, 1), up=True):
    """Horizontal rectangle as (vertices, triangles), normal +z when up else -z."""
    cx, cy, cz = center
    hx, hy = half
    v = np.array([[cx - hx, cy - hy, cz], [cx + hx, cy - hy, cz], [cx + hx, cy + hy, cz], [cx - hx, cy + hy, cz]],
                 np.float32)
    t = np.array([[0, 1, 2], [0, 2, 3]] if up else [[0, 2, 1], [0, 3, 2]], np.int32)
    return v, t


def box(lo, hi):
    """Closed axis-aligned box as (vertices, triangles) with outward normals."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    t = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], np.int32)
    return v, t


@pytest.fixture(scope="session")
def shapes():
    """Meshes for the renderer tests: add one with shapes.add(scene, mesh, material)."""
    import types

    def add(scene, mesh, material=0):
        vertices, triangles = mesh
        scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, triangles, material))

    return types.SimpleNamespace(quad=quad, box=box, add=add)

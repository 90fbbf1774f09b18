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


@pytest.fixture(scope="session")
def bs():
    """Scenes with known answers for the renderer tests (backward_scenes.py beside this file)."""
    import importlib.util
    import pathlib
    spec = importlib.util.spec_from_file_location("backward_scenes",
                                                  pathlib.Path(__file__).with_name("backward_scenes.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

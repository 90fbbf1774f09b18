import types

import numpy as np
import pytest

# Cube corner i sits at (x, y, z) = bits (4, 2, 1) of i; triangles wound outward.
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
TETRA_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
TETRA_TRIANGLES = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.uint32)


def cube_vertices(lo=0.0, hi=1.0):
    return np.array([[x, y, z] for x in (lo, hi) for y in (lo, hi) for z in (lo, hi)], np.float32)


def cube(lo=0.0, hi=1.0):
    return cube_vertices(lo, hi), CUBE_TRIANGLES.copy()


def tetrahedron():
    return TETRA_VERTICES.copy(), TETRA_TRIANGLES.copy()


def merge(*shells, reverse=()):
    """One vertex and triangle table of several shells; shells listed in reverse are wound inward."""
    vertices, triangles, base = [], [], 0
    for i, (v, t) in enumerate(shells):
        t = t[:, ::-1] if i in reverse else t
        vertices.append(v)
        triangles.append(t + base)
        base += len(v)
    return np.concatenate(vertices).astype(np.float32), np.concatenate(triangles).astype(np.uint32)


def uv_sphere(stacks, slices):
    """Closed unit sphere wound outward; its pole fans meet neighbouring faces at shallow angles."""
    theta = np.linspace(0, np.pi, stacks + 1)[1:-1]
    phi = np.linspace(0, 2 * np.pi, slices, endpoint=False)
    ring = np.stack([np.outer(np.sin(theta), np.cos(phi)), np.outer(np.sin(theta), np.sin(phi)),
                     np.repeat(np.cos(theta)[:, None], slices, 1)], -1).reshape(-1, 3)
    vertices = np.concatenate([[[0, 0, 1]], ring, [[0, 0, -1]]]).astype(np.float32)
    south = len(vertices) - 1
    at = lambda i, j: 1 + i * slices + j % slices  # noqa: E731
    triangles = []
    for j in range(slices):
        triangles += [[0, at(0, j), at(0, j + 1)], [south, at(stacks - 2, j + 1), at(stacks - 2, j)]]
    for i in range(stacks - 2):
        for j in range(slices):
            a, b, c, d = at(i, j), at(i, j + 1), at(i + 1, j), at(i + 1, j + 1)
            triangles += [[a, c, d], [a, d, b]]
    return vertices, np.array(triangles, np.uint32)


def component(**overrides):
    c = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4, bounds_min=[0, 0, 0],
             bounds_max=[1, 1, 1], leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
             leaf_angle_distribution="spherical")
    c.update(overrides)
    return c


def request(vertices, triangles, *components, **keys):
    r = dict(vertices=vertices, triangles=triangles, components=list(components) or [component()])
    r.update(keys)
    return r


def config(budget=256, seed=7, quality="standard", **overrides):
    c = dict(quality=quality, sample_budget=budget, seed=seed, orientation_theta_bins=4,
             orientation_phi_bins=8, max_samples_per_leaf_cell=64)
    c.update(overrides)
    return c


def affine(linear=np.eye(3), translation=(0, 0, 0)):
    m = np.zeros((3, 4))
    m[:, :3] = linear
    m[:, 3] = translation
    return [float(x) for x in m.reshape(12)]


@pytest.fixture(scope="session")
def shapes():
    return types.SimpleNamespace(cube=cube, cube_vertices=cube_vertices, tetrahedron=tetrahedron, merge=merge, uv_sphere=uv_sphere,
                                 component=component, request=request, config=config, affine=affine)


@pytest.fixture
def scene(vora):
    return vora.EmbreeSceneManager()

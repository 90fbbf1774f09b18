"""Meshes shared by the tests of several backends."""
import numpy as np


def box(lo, hi):
    """Closed axis-aligned box with outward-facing triangles."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.float32([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                    [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]])
    t = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    return v, t


def grid(corner, u, v, cells=4):
    """cells x cells quads spanning corner + [0, 1] u + [0, 1] v, faces along u x v."""
    corner, u, v = (np.asarray(x, np.float64) for x in (corner, u, v))
    steps = np.linspace(0.0, 1.0, cells + 1)
    vertices = np.float32([corner + a * u + b * v for b in steps for a in steps])
    triangles = []
    for j in range(cells):
        for i in range(cells):
            a = j * (cells + 1) + i
            triangles += [[a, a + 1, a + cells + 2], [a, a + cells + 2, a + cells + 1]]
    return vertices, np.int32(triangles)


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

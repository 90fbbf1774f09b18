"""Closed boundary shapes shared by the turbid tests of several backends."""
import numpy as np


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

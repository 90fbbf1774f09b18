import numpy as np
import pytest


def sphere_owner(shapes, linear=np.eye(3), orientation=1, cavity=False, stacks=12, slices=24):
    v, t = shapes.uv_sphere(stacks, slices)
    if cavity:
        v, t = shapes.merge((v, t), (v * np.float32(0.5), t), reverse=(1,))
    corners = v.astype(np.float64) @ linear.T
    return shapes.request(v, t, shapes.component(object_to_world=shapes.affine(linear), closed_orientation=orientation,
                                                 bounds_min=corners.min(0).tolist(),
                                                 bounds_max=corners.max(0).tolist())), corners


def probe_points(corners, triangles_of, rng):
    """Random points in the box, and points on, just inside and just outside vertices and face centres."""
    lo, hi = corners.min(0), corners.max(0)
    points = [rng.uniform(lo - 0.1, hi + 0.1, (3000, 3))]
    centres = corners[triangles_of].mean(1)
    for surface in (corners, centres):
        for scale in (1.0, 1 - 1e-7, 1 + 1e-7, 1 - 1e-5, 1 + 1e-5, 1 - 1e-3, 1 + 1e-3):
            points.append(surface * scale)
    return np.concatenate(points).astype(np.float32)


@pytest.mark.parametrize("linear,orientation,cavity", [
    (np.eye(3), 1, False),
    (np.diag([2.0, 1.0, 0.5]), 1, False),
    (np.diag([-1.0, 1.0, 1.0]), -1, False),
    (np.eye(3), 1, True),
])
def test_index_agrees_with_the_full_solid_angle_sum(hooks, shapes, linear, orientation, cavity):
    req, corners = sphere_owner(shapes, linear, orientation, cavity)
    points = probe_points(corners, req["triangles"].astype(np.int64), np.random.default_rng(3))
    full, indexed, _, _ = hooks.turbid_containment_both(req, points)
    assert full == indexed
    assert 0.2 < np.mean(full) < 0.8


def test_index_of_a_fine_sphere_agrees_on_every_team_size(hooks, shapes):
    """A boundary large enough for the index to be built by several threads."""
    req, corners = sphere_owner(shapes, stacks=30, slices=60)
    centres = corners[req["triangles"].astype(np.int64)].mean(1)
    rng = np.random.default_rng(5)
    points = np.concatenate([rng.uniform(-1.1, 1.1, (1000, 3)), centres * (1 - 1e-5)])
    default = hooks.openmp_max_threads()
    try:
        for team in (1, 3, 8):
            hooks.set_openmp_threads(team)
            full, indexed, _, _ = hooks.turbid_containment_both(req, points.astype(np.float32))
            assert full == indexed
    finally:
        hooks.set_openmp_threads(default)


def x_cylinder(rings=40, slices=32):
    """Closed cylinder along x wound outward: every side triangle has an edge along x."""
    phi = np.linspace(0, 2 * np.pi, slices, endpoint=False)
    circle = np.stack([np.cos(phi), np.sin(phi)], -1).astype(np.float32)
    xs = np.linspace(-1, 1, rings + 1).astype(np.float32)
    side = np.concatenate([np.column_stack([np.full(slices, x, np.float32), circle]) for x in xs])
    vertices = np.concatenate([side, [[-1, 0, 0], [1, 0, 0]]]).astype(np.float32)
    left, right = len(side), len(side) + 1
    at = lambda i, j: i * slices + j % slices  # noqa: E731
    triangles = []
    for i in range(rings):
        for j in range(slices):
            a, b, c, d = at(i, j), at(i, j + 1), at(i + 1, j), at(i + 1, j + 1)
            triangles += [[a, b, d], [a, d, c]]
    for j in range(slices):
        triangles += [[left, at(0, j + 1), at(0, j)], [right, at(rings, j), at(rings, j + 1)]]
    return vertices, np.array(triangles, np.uint32)


def test_index_agrees_where_the_boundary_is_seen_edge_on(hooks, shapes):
    """Rays along x pass beside, through the corners of and along side faces that they see as lines."""
    v, t = x_cylinder()
    req = shapes.request(v, t, shapes.component(bounds_min=v.min(0).tolist(), bounds_max=v.max(0).tolist()))
    rng = np.random.default_rng(7)
    corners = v.astype(np.float64)
    along = lambda yz: np.column_stack([rng.uniform(-1.2, 1.2, len(yz)), yz])  # noqa: E731
    edges = corners[t[:, :2].astype(np.int64)].mean(1)
    points = np.concatenate([rng.uniform(-1.2, 1.2, (4000, 3)), along(corners[:, 1:]),
                             along(edges[:, 1:]), along(0.999 * corners[:, 1:]), along(1.001 * corners[:, 1:])])
    full, indexed, _, _ = hooks.turbid_containment_both(req, points.astype(np.float32))
    assert full == indexed
    assert 0.2 < np.mean(full) < 0.8

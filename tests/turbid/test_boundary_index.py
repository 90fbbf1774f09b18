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

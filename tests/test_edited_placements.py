"""One answer whatever the edit history: a 2 x 2 block of 0.25 m voxels placed by scales and offsets and a black
plate, one voxel and the plate turned 90 degrees about z and moved to x = 1000 after the scene was built, traced
against a fresh scene built with the same final transforms, rays in the voxels' shared face planes and between."""
import numpy as np
import pytest

from test_cross_backend import backend_of
from turbid_shapes import box

IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
NO_NORMALS = np.zeros((0, 3), np.float32)
V = 0.25
VOXELS = [np.float32([V, 0, 0, i * V, 0, V, 0, j * V, 0, 0, V, 0.5]) for j in range(2) for i in range(2)]
PLATE = np.float32([1, 0, 0, 2.0, 0, 1, 0, 2.0, 0, 0, 1, 0])
TURNED_VOXEL = np.float32([0, -V, 0, 1000.0, V, 0, 0, 0, 0, 0, V, 0.5])
TURNED_PLATE = np.float32([0, -1, 0, 1000.0, 1, 0, 0, 0, 0, 0, 1, 0])


def build(manager, voxels, plate):
    """Ground (instance 0), the voxels (1-4) and the plate (5)."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    black = s.add_material(0, 6)
    up = np.tile(np.float32([0, 0, 1]), (4, 1))
    quads = np.int32([[0, 1, 2], [0, 2, 3]])
    s.add_instance_xform(s.add_mesh(np.float32([[-3, -3, 0], [3, -3, 0], [3, 3, 0], [-3, 3, 0]]), up, quads, ground),
                         IDENTITY)
    s.set_optical_turbid_media([2.0], [0], [1], [0.05], [-1, 0, -1])
    vertices, triangles = box((0, 0, 0), (1, 1, 1))
    unit = s.add_mesh(vertices, NO_NORMALS, triangles, leaf)
    for xform in voxels:
        s.add_instance_xform(unit, xform)
    square = np.float32([[0, 0, 2], [0.3, 0, 2], [0.3, 0.3, 2], [0, 0.3, 2]])
    s.add_instance_xform(s.add_mesh(square, up, quads, black), plate)
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    return s


@pytest.mark.parametrize("apply", ["refit_ias", "build"])
@pytest.mark.parametrize("backend", ["cpu", "vulkan"])
def test_an_edited_scene_traces_as_a_fresh_one(vora, hooks, backend, apply):
    """Nadir rays over the block, in its face planes x = 0.25 and y = 0.25 and between, and over the moved voxel and
    plate: the same hits, distances and instances as the fresh scene's (the CPU once hit the voxel's top at t 9.25
    in the face plane x = 0.25 of the edited scene, the ground at t 10 in the fresh one)."""
    b = backend_of(backend, vora, hooks)
    edited = build(b.manager, VOXELS, PLATE)
    edited.build()
    edited.update_instance_transform(1, TURNED_VOXEL)
    edited.update_instance_transform(5, TURNED_PLATE)
    getattr(edited, apply)()
    fresh = build(b.manager, [TURNED_VOXEL] + VOXELS[1:], TURNED_PLATE)
    fresh.build()
    points = [(x, y) for x in (0.1, 0.25, 0.4, 0.5, 1000.0 - 0.1, 1000.0 - 0.25) for y in (0.05, 0.1, 0.25, 0.3, 0.45)]
    origins = np.float32([(x, y, 10.0) for x, y in points])
    directions = np.tile(np.float32([0, 0, -1]), (len(points), 1))
    a, f = (s.trace_closest(origins, directions) for s in (edited, fresh))
    for key in ("hit", "t", "instance_id"):
        np.testing.assert_array_equal(np.asarray(a[key]), np.asarray(f[key]), err_msg=key)
    assert np.asarray(f["hit"])[[x < 1.0 or y < 0.25 for x, y in points]].all()

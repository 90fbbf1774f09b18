"""Lidar pulses through touching turbid boxes of different sizes, which form no voxel lattice and are traced as
triangles, against the same volume as one box: slanted pulses across the line where three of them meet, and pulses
lying in the face two of them share. The one box gives Beer's law along each pulse."""
import numpy as np
import pytest

from test_cross_backend import backend_of
from turbid_shapes import box

BACKENDS = ["cpu", "vulkan", "optix"]
IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
NO_NORMALS = np.zeros((0, 3), np.float32)
HEIGHT, MEET = 10.0, 0.8  # pulse origins' height; height of the line where the three boxes meet (m)
# A 1 m cube and, against its face x = 1, two slabs of different heights that meet along z = MEET.
PIECES = [((0.0, 0.0, 0.5), (1.0, 1.0, 1.5)), ((1.0, 0.0, 0.5), (1.5, 1.0, MEET)), ((1.0, 0.0, MEET), (1.5, 1.0, 1.5))]
WHOLE = ((0.0, 0.0, 0.5), (1.5, 1.0, 1.5))
# Directions: slanted (no zero component), and in the plane x = const.
DIRECTIONS = {"slanted": (0.25, 0.125, -1.0), "in face planes x = const": (0.0, 0.3, -1.0)}


def build(manager, boxes, placement):
    """A black ground and the boxes of one medium (LAD 2, black leaves), each its own mesh in world coordinates or
    the unit box placed by a scale and an offset."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    plane = np.float32([[-3, -3, 0], [4, -3, 0], [4, 4, 0], [-3, 4, 0]])
    s.add_instance_xform(s.add_mesh(plane, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground), IDENTITY)
    s.set_optical_turbid_media([2.0], [0], [1], [0.05], [-1, 0])
    for lo, hi in boxes:
        if placement == "xform":
            sx, sy, sz = np.subtract(hi, lo)
            vertices, triangles = box((0, 0, 0), (1, 1, 1))
            xform = np.float32([sx, 0, 0, lo[0], 0, sy, 0, lo[1], 0, 0, sz, lo[2]])
        else:
            (vertices, triangles), xform = box(lo, hi), IDENTITY
        s.add_instance_xform(s.add_mesh(vertices, NO_NORMALS, triangles, leaf), xform)
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.set_measurement_plane(5.0)
    s.build()
    return s


@pytest.mark.parametrize("placement", ["world", "xform"], ids=["world", "scale_offset"])
@pytest.mark.parametrize("direction", DIRECTIONS.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_pulses_along_the_lines_of_touching_boxes_see_the_one_box(vora, hooks, backend, direction, placement):
    """Each pulse passes through a point (x, y, MEET) near the shared face x = 1, many of them on the line where
    the three boxes meet or in that face. Slanted pulses not tested watertight lost the medium across that line
    (CPU 20 of 189 pulses off, 1 with the boxes placed by scale and offset, OptiX 20 and 20; Beer's ratio 1.35), and
    on the CPU pulses in the face plane too (5 and 4): every pulse within 1 % of the one box."""
    b = backend_of(backend, vora, hooks)
    d = np.float64(DIRECTIONS[direction])
    through = [(1.0 + 0.05 * i, 0.05 * j, MEET) for i in range(-4, 5) for j in range(21)]
    origins = np.float32([np.add(p, (HEIGHT - MEET) / -d[2] * -d) for p in through])
    directions = np.tile(np.float32(d), (len(origins), 1))

    def returns(s):
        out = b.lidar(s, origins.ravel(), directions.ravel(), beam_samples_per_dim=1, sensor_area=0.1,
                      range_resolution=0.1, max_range=40.0)
        return out["waveform"].sum(axis=(1, 2)).astype(np.float64)

    one = returns(build(b.manager, [WHOLE], "world"))
    pieces = returns(build(b.manager, PIECES, placement))
    assert np.all(one > 0)
    off = np.abs(pieces / one - 1) > 0.01
    assert not off.any(), [(p, r) for p, r, o in zip(through, pieces / one, off) if o][:5]

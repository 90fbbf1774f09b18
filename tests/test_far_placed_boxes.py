"""Turbid boxes far from the origin (3e5 m, where a float step is 1/32 m) that touch no other box, placed by scale
and offset, by translation or as their own meshes: a nadir pulse one float step inside a box's upper x or y face
sees that box as it sees it alone, whatever other boxes lie elsewhere with faces a float step or two from its
coordinates. Black leaves over a grey ground: a nadir pulse's return through a box of height H is the bare
ground's times exp(-G LAD H) (Beer's law; the return retraces the pulse's path, whose gaps it sees open)."""
import math

import numpy as np
import pytest

from test_cross_backend import backend_of
from turbid_shapes import box

BACKENDS = ["cpu", "vulkan", "optix"]
IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
NO_NORMALS = np.zeros((0, 3), np.float32)
FAR = 3e5
LAD, G, Z0, H = 2.0, 0.5, 0.5, 0.5  # boxes span z in [Z0, Z0 + H]
BEER = math.exp(-G * LAD * H)
PLACEMENTS = ["scale_offset", "translation", "world"]


def step_below(x):
    return float(np.nextafter(np.float32(x), np.float32(-np.inf)))


def placed(lo, hi, placement):
    """Mesh vertices, triangles and transform of the box [lo, hi], with the box's corners as they are placed."""
    lo, hi = np.float32(lo), np.float32(hi)
    if placement == "scale_offset":
        size = hi - lo
        vertices, triangles = box((0, 0, 0), (1, 1, 1))
        xform = np.float32([size[0], 0, 0, lo[0], 0, size[1], 0, lo[1], 0, 0, size[2], lo[2]])
        corners = np.float32(np.float64(size) + np.float64(lo)), lo
    elif placement == "translation":
        vertices, triangles = box((0, 0, 0), hi - lo)
        xform = np.float32([1, 0, 0, lo[0], 0, 1, 0, lo[1], 0, 0, 1, lo[2]])
        corners = np.float32(np.float64(hi - lo) + np.float64(lo)), lo
    else:
        (vertices, triangles), xform, corners = box(lo, hi), IDENTITY, (hi, lo)
    return vertices, triangles, xform, corners[1], corners[0]


def build(manager, boxes, placement):
    """A grey ground under the boxes (one medium of black leaves); returns the scene and each box's placed
    corners."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    plane = np.float32([[FAR - 8, FAR - 8, 0], [FAR + 40, FAR - 8, 0], [FAR + 40, FAR + 40, 0], [FAR - 8, FAR + 40, 0]])
    s.add_instance_xform(s.add_mesh(plane, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground), IDENTITY)
    s.set_optical_turbid_media([LAD], [0], [1], [0.05], [-1, 0])
    corners = []
    for lo, hi in boxes:
        vertices, triangles, xform, placed_lo, placed_hi = placed(lo, hi, placement)
        s.add_instance_xform(s.add_mesh(vertices, NO_NORMALS, triangles, leaf), xform)
        corners.append((placed_lo, placed_hi))
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.set_measurement_plane(5.0)
    s.build()
    return s, corners


def nadir_returns(b, s, points):
    origins = np.float32([(x, y, 10.0) for x, y in points])
    directions = np.tile(np.float32([0, 0, -1]), (len(origins), 1))
    out = b.lidar(s, origins.ravel(), directions.ravel(), beam_samples_per_dim=1, sensor_area=0.1,
                  range_resolution=0.1, max_range=40.0)
    return out["waveform"].sum(axis=(1, 2)).astype(np.float64)


# Box A = [X, X + 0.5] x [Y, Y + 0.5]; box B 4.5 m away across the other axis, its lower end on the pulse's axis two
# float steps below A's upper end there.
SMALLEST = {
    "upper x face": (((FAR + 0.5 - 2 / 32, FAR + 5.0, Z0), (FAR + 1.0, FAR + 5.5, Z0 + H)),
                     (step_below(FAR + 0.5), FAR + 0.25)),
    "upper y face": (((FAR + 5.0, FAR + 0.5 - 2 / 32, Z0), (FAR + 5.5, FAR + 1.0, Z0 + H)),
                     (FAR + 0.25, step_below(FAR + 0.5))),
}


@pytest.mark.parametrize("face", SMALLEST.keys())
@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_box_far_away_keeps_its_face_however_near_an_unrelated_box_coordinate(vora, hooks, backend, placement,
                                                                                face):
    """Welded with the other box's coordinates, box A lost its upper face's last float steps: the pulse read the
    bare ground on Vulkan and OptiX. It must read what box A alone gives, Beer's law."""
    b = backend_of(backend, vora, hooks)
    other, point = SMALLEST[face]
    a = ((FAR, FAR, Z0), (FAR + 0.5, FAR + 0.5, Z0 + H))
    bare, alone = nadir_returns(b, build(b.manager, [a], placement)[0], [(FAR - 4.0, FAR - 4.0), point])
    both = nadir_returns(b, build(b.manager, [a, other], placement)[0], [point])[0]
    assert alone / bare == pytest.approx(BEER, rel=0.01)
    assert both == pytest.approx(alone, rel=0.01)


def random_boxes(count=400, per_row=20, seed=7):
    """Boxes of 0.3-0.6 m per axis in x and y (height H), rows 1 m apart in y, gaps of 0.1-0.4 m along each row:
    none touch, but the faces of boxes in different rows fall within a float step or two of each other."""
    rng = np.random.default_rng(seed)
    boxes = []
    for row in range(count // per_row):
        x = FAR + rng.uniform(0.0, 0.5)
        for _ in range(per_row):
            sx, sy = rng.uniform(0.3, 0.6, 2)
            y = FAR + row + rng.uniform(0.0, 0.4)
            boxes.append(((x, y, Z0), (x + sx, y + sy, Z0 + H)))
            x += sx + rng.uniform(0.1, 0.4)
    return boxes


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_400_far_boxes_that_touch_none_each_give_beers_law_at_their_upper_faces(vora, hooks, backend, placement):
    """400 boxes at 3e5 m, a nadir pulse one float step inside each box's upper x face and one inside its upper y
    face: every pulse reads Beer's law through its box (welded with the coordinates of boxes they do not touch,
    155 of the 800 pulses on the CPU and 489 on Vulkan lost their box placed by scale and offset, and 489 on OptiX
    in every placement)."""
    b = backend_of(backend, vora, hooks)
    s, corners = build(b.manager, random_boxes(), placement)
    points = [(step_below(hi[0]), (lo[1] + hi[1]) / 2) for lo, hi in corners]
    points += [((lo[0] + hi[0]) / 2, step_below(hi[1])) for lo, hi in corners]
    points.append((FAR - 4.0, FAR - 4.0))
    returns = nadir_returns(b, s, points)
    ratio = returns[:-1] / returns[-1]
    off = np.abs(ratio / BEER - 1) > 0.01
    assert not off.any(), (int(off.sum()), [(p, r) for p, r, o in zip(points, ratio, off) if o][:5])


# Two 1 m cubes of different media sharing the face x = x0 + 1, each as its own mesh, the unit cube moved (scale 1),
# or a 0.5 m cube scaled by 2 and moved.
MEDIA = (2.0, 0.5)
CUBE_PLACEMENTS = {
    "world": lambda lo: (box(lo, np.add(lo, 1.0)), IDENTITY),
    "moved": lambda lo: (box((0, 0, 0), (1, 1, 1)), np.float32([1, 0, 0, lo[0], 0, 1, 0, lo[1], 0, 0, 1, lo[2]])),
    "scaled": lambda lo: (box((0, 0, 0), (0.5, 0.5, 0.5)), np.float32([2, 0, 0, lo[0], 0, 2, 0, lo[1], 0, 0, 2, lo[2]])),
}
PAIRS = [("moved", "world"), ("moved", "scaled"), ("world", "moved"), ("scaled", "moved"), ("moved", "moved"),
         ("scaled", "world")]


def build_two_media(manager, x0, cubes):
    """A grey ground and the cubes, each (placement, medium, lower x)."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground = s.add_material(0, 1)
    leaves = [s.add_material(13, 2, [0.0, 0.0]) for _ in MEDIA]
    plane = np.float32([[x0 - 9, -9, 0], [x0 + 11, -9, 0], [x0 + 11, 11, 0], [x0 - 9, 11, 0]])
    s.add_instance_xform(s.add_mesh(plane, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground), IDENTITY)
    s.set_optical_turbid_media(list(MEDIA), [0, 0], [1, 1], [0.05, 0.05], [-1, 0, 1])
    for placement, medium, x in cubes:
        (vertices, triangles), xform = CUBE_PLACEMENTS[placement]((x, 0.0, Z0))
        s.add_instance_xform(s.add_mesh(vertices, NO_NORMALS, triangles, leaves[medium]), xform)
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.set_measurement_plane(5.0)
    s.build()
    return s


@pytest.mark.parametrize("x0", [0.0, 1000.0])
@pytest.mark.parametrize("placements", PAIRS, ids="-".join)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_pulse_in_the_face_two_media_share_reads_one_of_them_in_any_placement(vora, hooks, backend, placements,
                                                                                x0):
    """Pulses in the face plane x = x0 + 1 the two cubes share, nadir and 30 degrees off nadir along the face: each
    reads what one cube of either medium gives (on the CPU, a cube moved by scale 1 beside the other one counted
    both, 0.0805 where 0.5326 or 0.1511 is right, and a slanted pulse at x 1000 neither)."""
    b = backend_of(backend, vora, hooks)
    face = x0 + 1.0
    slant = math.radians(30.0)
    pulses = [((face, y, 10.0), (0.0, 0.0, -1.0)) for y in (0.1, 0.35, 0.5, 0.9)]
    # Entering the top at y 0.1, leaving the bottom at 0.1 + tan 30 = 0.68.
    top = (face, 0.1, Z0 + 1.0)
    d = (0.0, math.sin(slant), -math.cos(slant))
    pulses.append((tuple(np.subtract(top, np.multiply(d, 8.0))), d))
    origins = np.float32([p[0] for p in pulses])
    directions = np.float32([p[1] for p in pulses])

    def returns(s):
        out = b.lidar(s, origins.ravel(), directions.ravel(), beam_samples_per_dim=1, sensor_area=0.1,
                      range_resolution=0.1, max_range=40.0)
        return out["waveform"].sum(axis=(1, 2)).astype(np.float64)

    # Each medium's answer: one cube of it whose middle the face plane cuts.
    either = [returns(build_two_media(b.manager, x0, [("world", k, x0 + 0.5)])) for k in range(len(MEDIA))]
    both = returns(build_two_media(b.manager, x0, [(p, k, x0 + k) for k, p in enumerate(placements)]))
    assert np.all(np.abs(either[0] / either[1] - 1) > 0.1)
    off = np.min([np.abs(both / one - 1) for one in either], axis=0) > 0.01
    assert not off.any(), [(p[:2], r0, r1) for p, r0, r1, o in zip(pulses, both / either[0], both / either[1], off) if o]


# An 8 x 8 x 4 block of 0.3 m voxels placed around (3.1, -2.7), whose vertical column of cells (3, ROW) is WIDER m
# wider along x, the cells after it in their row moved by as much (or, "all rows", every row's fourth column): the
# boxes touch but fit no common grid, and are traced as their faces.
VOXEL, COUNTS, WIDER, CORNER, ROW = 0.3, (8, 8, 4), 1e-5, (3.1 - 1.2, -2.7 - 1.2), 3


def column_edges(j, rows):
    widths = [VOXEL + (WIDER if i == 3 and (rows == "all rows" or j == ROW) else 0.0) for i in range(COUNTS[0])]
    return np.concatenate([[0.0], np.cumsum(widths)]) + CORNER[0]


def build_nearly_a_grid(manager, voxels, placement, rows):
    """A grey ground and, with voxels, the block (black leaves of LAD 2), each voxel placed by a translation of a
    mesh of its size, or by a scale and an offset of the unit cube."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    plane = np.float32([[-20, -20, 0], [20, -20, 0], [20, 20, 0], [-20, 20, 0]])
    s.add_instance_xform(s.add_mesh(plane, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground), IDENTITY)
    s.set_optical_turbid_media([LAD], [0], [1], [0.05], [-1, 0])
    nx, ny, nz = COUNTS
    if voxels:
        meshes = {}
        for j in range(ny):
            xs = column_edges(j, rows)
            for i in range(nx):
                width = xs[i + 1] - xs[i]
                for k in range(nz):
                    lo = (xs[i], CORNER[1] + j * VOXEL, Z0 + k * VOXEL)
                    if placement == "translation":
                        if width not in meshes:
                            vertices, triangles = box((0, 0, 0), (width, VOXEL, VOXEL))
                            meshes[width] = s.add_mesh(vertices, NO_NORMALS, triangles, leaf)
                        s.add_instance_xform(meshes[width], np.float32([1, 0, 0, lo[0], 0, 1, 0, lo[1], 0, 0, 1, lo[2]]))
                    else:
                        if not meshes:
                            vertices, triangles = box((0, 0, 0), (1, 1, 1))
                            meshes[1] = s.add_mesh(vertices, NO_NORMALS, triangles, leaf)
                        s.add_instance_xform(meshes[1], np.float32([width, 0, 0, lo[0], 0, VOXEL, 0, lo[1], 0, 0,
                                                                    VOXEL, lo[2]]))
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.set_measurement_plane(5.0)
    s.build()
    return s


@pytest.mark.parametrize("rows", ["one row", "all rows"])
@pytest.mark.parametrize("placement", ["translation", "scale_offset"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_voxels_that_touch_but_fit_no_grid_scan_as_beers_law(vora, hooks, backend, placement, rows):
    """23 x 23 nadir pulses 0.1 m apart over the block, on its cells' faces and between them: each within 1 % of
    Beer's law through the block's height (by translation, the CPU lost the medium on 23 of 529 pulses and Vulkan
    on 9)."""
    b = backend_of(backend, vora, hooks)
    mid = CORNER[0] + COUNTS[0] * VOXEL / 2, CORNER[1] + COUNTS[1] * VOXEL / 2
    points = [(mid[0] + 0.1 * i, mid[1] + 0.1 * j) for i in range(-11, 12) for j in range(-11, 12)]
    bare = nadir_returns(b, build_nearly_a_grid(b.manager, False, placement, rows), points)
    ratio = nadir_returns(b, build_nearly_a_grid(b.manager, True, placement, rows), points) / bare
    off = np.abs(ratio / math.exp(-G * LAD * COUNTS[2] * VOXEL) - 1) > 0.01
    assert not off.any(), (int(off.sum()), [(p, r) for p, r, o in zip(points, ratio, off) if o][:5])

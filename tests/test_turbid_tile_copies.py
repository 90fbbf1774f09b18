"""Turbid volumes on a periodic tile placed as canopy scientists place them: centred on the origin, offset, as wide
as the tile across a face, wider than the tile. The copies of a volume that meet or overlap across a tile face are
volumes of their own: a point lies in every copy that holds it, and each adds its extinction. Black leaves of
spherical orientation (G = 0.5) in one layer of 0.25 m voxels (or one box of the block's size) over a grey ground on
a 2 m tile; the closed forms sum the extinction of every copy along the sun's path (forward ground share) and along
the sun's and the nadir view's paths (backward image), averaged over the tile."""
import functools
import math

import numpy as np
import pytest

import test_voxel_media as media
from periodic_tiles import add_mesh
from test_cross_backend import backend_of
from turbid_shapes import box

BACKENDS = ["cpu", "vulkan", "optix"]
TILE, VOXEL = 2.0, 0.25
SUN_ZENITH, SUN_AZIMUTH = 30.0, 20.0
SUN = (math.sin(math.radians(SUN_ZENITH)) * math.cos(math.radians(SUN_AZIMUTH)),
       math.sin(math.radians(SUN_ZENITH)) * math.sin(math.radians(SUN_AZIMUTH)), math.cos(math.radians(SUN_ZENITH)))
# Each placement's block: its corner and voxels per side.
PLACEMENTS = {
    "centred on the origin": ((-1.0, -1.0), 8),
    "offset": ((-0.1, -0.15), 8),
    "tile-wide across a face": ((-0.25, 0.0), 8),
    "wider than the tile": ((-0.25, -0.25), 10),
    "two tiles wide": ((0.0, 0.0), 16),
}
KINDS = {
    "one box": None,
    "voxels of one medium": lambda i, j: 0,
    "voxels of two media": lambda i, j: (i // 2 + 3 * j) % 2,
}


def volumes(kind, corner, n):
    """The kind's (lo, hi, medium) boxes of the block of n x n voxels from corner, one layer thick."""
    if KINDS[kind] is None:
        lo = (corner[0], corner[1], media.BOTTOM)
        return [(lo, (corner[0] + n * VOXEL, corner[1] + n * VOXEL, media.BOTTOM + VOXEL), 0)]
    return media.block((n, n, 1), VOXEL, lambda i, j, k: KINDS[kind](i, j), origin=(*corner, media.BOTTOM))


def density(kind, corner, n, x, y):
    """Leaf area density within the layer over the points (x, y) of the tile, summed over every copy of the kind's
    block that holds them."""
    cells, size = (1, n * VOXEL) if KINDS[kind] is None else (n, VOXEL)
    medium = np.array([[0 if KINDS[kind] is None else KINDS[kind](i, j) for j in range(cells)] for i in range(cells)])
    lad = np.asarray(media.LADS)[medium]
    total = np.zeros_like(x)
    for kx in range(-2, 3):
        for ky in range(-2, 3):
            i = np.floor((x - corner[0] - kx * TILE) / size).astype(int)
            j = np.floor((y - corner[1] - ky * TILE) / size).astype(int)
            inside = (i >= 0) & (i < cells) & (j >= 0) & (j < cells)
            total += np.where(inside, lad[np.clip(i, 0, cells - 1), np.clip(j, 0, cells - 1)], 0.0)
    return total


def closed_forms(lad, tile, bottom, top, points=96, steps=96):
    """(forward ground share, mean nadir radiance over the tile): the sun's and the nadir view's transmittance
    through lad(x, y, z), the leaf area density summed over the copies, at the midpoints of a grid over the tile and
    along the sun's path through the layer [bottom, top]."""
    g = (np.arange(points) + 0.5) * tile / points
    gx, gy = np.meshgrid(g, g, indexing="ij")
    dz = (top - bottom) / steps
    heights = bottom + (np.arange(steps) + 0.5) * dz
    view = np.exp(-media.G * dz * sum(lad(gx, gy, z) for z in heights))
    depth = sum(lad(gx + z / SUN[2] * SUN[0], gy + z / SUN[2] * SUN[1], z) for z in heights) * dz / SUN[2]
    sun = np.exp(-media.G * depth)
    radiance = media.RHO / math.pi * 1000.0 * SUN[2] * (sun * view).mean()
    return (1.0 - media.RHO) * sun.mean(), radiance


def rendered(b, scene, photons, spp, tile=TILE):
    """(ground share, its standard error), (mean nadir radiance over the tile, its standard error)."""
    r = b.forward(scene, photons, 1.0, per_leaf=True)
    share = float(np.asarray(r["leaf"], np.float64).ravel()[:2].sum() / np.asarray(r["incident"]).ravel()[0])
    # Each photon leaves the ground's share 1 - RHO or nothing there.
    p = share / (1.0 - media.RHO)
    share_se = (1.0 - media.RHO) * math.sqrt(max(p * (1.0 - p), 1e-4) / photons)
    scene.set_sensor(0, 8, 8, tile, tile, np.float32([1, 0, 0, tile / 2, 0, 1, 0, tile / 2, 0, 0, 1, 20, 0, 0, 0, 1]))
    image, se = (np.asarray(x, np.float64).ravel() for x in b.backward(scene, spp, 4))
    return (share, share_se), (image.mean(), math.sqrt(np.sum(se**2)) / image.size)


def assert_closed_forms(got, expected):
    """Ground share and mean radiance (rendered) within 4 standard errors of closed_forms'."""
    (share, share_se), (radiance, radiance_se) = got
    share_expected, radiance_expected = expected
    assert abs(share - share_expected) < 4 * share_se, (share, share_expected, share_se)
    assert abs(radiance - radiance_expected) < 4 * radiance_se + 1e-3 * radiance_expected, (
        radiance, radiance_expected, radiance_se)


@pytest.mark.parametrize("kind", KINDS.keys())
@pytest.mark.parametrize("placement", PLACEMENTS.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_copies_meeting_across_a_tile_face_add_their_extinction(vora, hooks, backend, placement, kind):
    """Forward ground share and the backward nadir image over the tile within 4 standard errors of the closed form
    that sums every copy's extinction (the copies of a volume as wide as the tile crossing a face once lost it:
    ground 0.959 for the centred voxels where 0.841 is right, and wider volumes counted their overlap once: 0.842
    for 16 x 16 voxels where 0.500 is right)."""
    b = backend_of(backend, vora, hooks)
    corner, n = PLACEMENTS[placement]
    scene = media.build(b.manager, volumes(kind, corner, n), (TILE, TILE), "scale", TILE, SUN, leaf_size=1e-4)

    def lad(x, y, z):
        return density(kind, corner, n, x, y)
    assert_closed_forms(rendered(b, scene, 20_000, 16), closed_forms(lad, TILE, media.BOTTOM, media.BOTTOM + VOXEL))


def pulse_origins(direction, n=9, span=TILE, step=VOXEL, mid=media.BOTTOM + VOXEL / 2):
    """n x n pulses through the height mid over [0, span]^2, every third on a voxel line (step apart) within it."""
    d = np.float64(media.DIRECTIONS[direction])
    s = (media.HEIGHT - mid) / -d[2]
    out = []
    for i in range(n):
        for j in range(n):
            x, y = span * (i + 0.5) / n, span * (j + 0.5) / n
            if (i + j) % 3 == 0:
                x = step * min(max(round(x / step), 1), round(span / step) - 1)
            out.append((x - s * d[0], y - s * d[1], media.HEIGHT))
    return out


@pytest.mark.parametrize("direction", ["nadir", "slanted"])
@pytest.mark.parametrize("kind", KINDS.keys())
@pytest.mark.parametrize("placement", PLACEMENTS.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_pulses_through_a_volume_meeting_its_copies_see_it_as_placed(vora, hooks, backend, placement, kind,
                                                                      direction):
    """The lidar follows no tile: each pulse over the tile within 1 % of Beer's law through the volume as placed,
    whatever its copies do."""
    b = backend_of(backend, vora, hooks)
    corner, n = PLACEMENTS[placement]
    boxes = volumes(kind, corner, n)
    origins, d = pulse_origins(direction), media.DIRECTIONS[direction]
    bare = media.returns(b, media.build(b.manager, [], (TILE, TILE), tile=TILE), origins, d)
    got = media.returns(b, media.build(b.manager, boxes, (TILE, TILE), "scale", TILE), origins, d)
    seen = bare > 0
    assert seen.sum() >= len(origins) // 2
    off = [(o, r) for o, r in zip(np.array(origins)[seen], got[seen] / bare[seen])
           if not media.beer_agrees(r, boxes, o, d)]
    assert not off, off[:5]


# The 10 x 10 x 2 m canopy, 1 m up, as 50 x 50 x 40 voxels centred on the origin of its 10 m tile (the copies of the
# grid meet across every tile face and fill the tile): one medium of LAD 1, or each voxel's medium drawn from 256 of
# LAD 0.5 to 1.5.
CANOPY_TILE, CANOPY_BOTTOM, CANOPY_TOP = 10.0, 1.0, 3.0
CANOPY_MEDIA = {"one medium": 1, "256 media drawn per voxel": 256}


@functools.cache
def canopy(name):
    count = CANOPY_MEDIA[name]
    drawn = np.random.default_rng(7).integers(0, count, size=(50, 50, 40))
    lads = [1.0] if count == 1 else np.linspace(0.5, 1.5, count)
    return media.Grid((-5.0, -5.0, CANOPY_BOTTOM), (0.2, 0.2, 0.05), drawn, lads)


@functools.cache
def canopy_closed_forms(name):
    grid = canopy(name)

    def lad(x, y, z):
        # The copies fill the tile: a point lies in one of them, the one at the point moved onto [-5, 5)^2.
        def wrap(u):
            return np.mod(u + CANOPY_TILE / 2, CANOPY_TILE) - CANOPY_TILE / 2
        return grid.density(np.stack([wrap(x), wrap(y), np.full_like(x, z)], -1))
    return closed_forms(lad, CANOPY_TILE, CANOPY_BOTTOM, CANOPY_TOP, points=160, steps=160)


def canopy_scene(b, name):
    grid = canopy(name)
    return media.build(b.manager, [], (CANOPY_TILE, CANOPY_TILE), "scale", CANOPY_TILE, SUN, leaf_size=1e-4,
                       lads=grid.lads, grid=grid)


@pytest.mark.parametrize("name", CANOPY_MEDIA.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_voxel_canopy_centred_on_its_tile_is_the_uniform_layer(vora, hooks, backend, name):
    """The canopy's copies fill the tile: forward ground share and the backward nadir image within 4 standard
    errors of the closed form through the layer they make, the depth summed over the drawn media of the voxels
    along each path (centred, the canopy once lost most of its depth: ground 0.82 where 0.22 is right)."""
    b = backend_of(backend, vora, hooks)
    got = rendered(b, canopy_scene(b, name), 20_000, 64, CANOPY_TILE)
    assert_closed_forms(got, canopy_closed_forms(name))


@pytest.mark.parametrize("direction", ["nadir", "slanted"])
@pytest.mark.parametrize("name", CANOPY_MEDIA.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_pulses_through_a_voxel_canopy_centred_on_its_tile_see_it_as_placed(vora, hooks, backend, name, direction):
    """Pulses over the quarter of the tile the canopy covers as placed (the lidar follows no tile): each within 1 %
    of Beer's law through the voxels it crosses."""
    b = backend_of(backend, vora, hooks)
    grid = canopy(name)
    origins = pulse_origins(direction, span=5.0, step=0.2, mid=(CANOPY_BOTTOM + CANOPY_TOP) / 2)
    d = media.DIRECTIONS[direction]
    bare = media.returns(b, media.build(b.manager, [], (CANOPY_TILE, CANOPY_TILE), tile=CANOPY_TILE), origins, d)
    got = media.returns(b, canopy_scene(b, name), origins, d)
    seen = bare > 0
    assert seen.sum() == len(origins)
    off = [(o, r) for o, r in zip(np.array(origins)[seen], got[seen] / bare[seen])
           if not media.beer_agrees(r, grid, o, d)]
    assert not off, off[:5]


# Volumes reaching further than one tile past a face, their copies along no axis could show (corner, voxels per
# side of the block, its turn about the vertical in degrees about its centre).
REACHING = {
    "4 m from (0.125, 0.125)": ((0.125, 0.125), 16, 0.0),
    "2.5 tiles centred on the origin": ((-2.5, -2.5), 20, 0.0),
    "3 m square turned 45 degrees about the origin": ((-1.5, -1.5), 12, 45.0),
}


def reaching_scene(b, kind, corner, n, turn):
    """The block of REACHING on the 2 m tile: one box (turned by its transform) or its voxels."""
    if turn == 0.0:
        return media.build(b.manager, volumes(kind, corner, n), (TILE, TILE), "scale", TILE, SUN, leaf_size=1e-4)
    scene = media.build(b.manager, [], (TILE, TILE), "scale", TILE, SUN, leaf_size=1e-4)
    c, s, side = math.cos(math.radians(turn)), math.sin(math.radians(turn)), n * VOXEL
    centre = (corner[0] + side / 2, corner[1] + side / 2)
    unit = add_mesh(scene, box((0, 0, 0), (1, 1, 1)), 1, vertex_normals=True)
    # The unit box scaled to the square, turned about its centre and moved there.
    scene.add_instance_xform(unit, np.float32([side * c, -side * s, 0, centre[0] - side * (c - s) / 2,
                                               side * s, side * c, 0, centre[1] - side * (s + c) / 2,
                                               0, 0, VOXEL, media.BOTTOM]))
    scene.build()
    return scene


@pytest.mark.parametrize("placement, kind", [(p, k) for p in REACHING for k in ("one box", "voxels of two media")
                                              if REACHING[p][2] == 0.0 or k == "one box"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_volumes_reaching_past_the_neighbouring_tiles_are_refused_as_voxels_are(vora, hooks, backend, placement,
                                                                                  kind):
    """A volume reaching more than one tile past a face, whose copies one tile over cannot add up to every copy
    over a point, is refused when a render starts, as its voxels are, with their text (it was cut at the tile
    faces: ground 0.60 for the 4 m box from (0.125, 0.125) where every copy adding gives 0.35, and a strip of the
    tile left empty)."""
    b = backend_of(backend, vora, hooks)
    corner, n, turn = REACHING[placement]
    scene = reaching_scene(b, kind, corner, n, turn)
    for render in (lambda: b.forward(scene, 1000, 1.0), lambda: b.backward(scene, 1, 1)):
        with pytest.raises(ValueError, match="periodic scene: geometry reaches more than one tile past a face"):
            render()


def offset_ground_scene(b, zenith):
    """A black ground [0.125, 4.125]^2 alone on the 2 m tile, under a sun zenith degrees from the zenith."""
    scene = b.manager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([1000.0, 0.0]))
    ground = np.float32([[0.125, 0.125, 0], [4.125, 0.125, 0], [4.125, 4.125, 0], [0.125, 4.125, 0]])
    scene.add_instance_xform(scene.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)),
                                            np.int32([[0, 1, 2], [0, 2, 3]]), scene.add_material(0, 1)),
                             media.IDENTITY)
    scene.set_repetitive(8, TILE, TILE)
    t = math.radians(zenith)
    scene.set_emitter(0, np.float32([math.sin(t) * math.cos(0.3), math.sin(t) * math.sin(0.3), math.cos(t)]), 0)
    scene.set_sensor(0, 8, 8, TILE, TILE, np.float32([1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 20, 0, 0, 0, 1]))
    scene.build()
    return scene


@pytest.mark.parametrize("zenith", [0.0, 30.0, 60.0])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_ground_reaching_more_than_a_tile_past_a_face_covers_the_tile(vora, hooks, backend, zenith):
    """A ground twice the tile wide from (0.125, 0.125) repeats edge to edge: it absorbs the whole sun (0.88 once:
    the tile cut it and photons fell through the strip along two faces it left bare)."""
    b = backend_of(backend, vora, hooks)
    r = b.forward(offset_ground_scene(b, zenith), 20_000, 1.0, per_leaf=True)
    incident = 1000.0 * math.cos(math.radians(zenith)) * TILE**2
    assert np.asarray(r["leaf"], np.float64).ravel()[:2].sum() / incident == pytest.approx(1.0, abs=1e-5)


# Volumes over one point, copies included: more than a path can be inside at once (8) is refused at build(); the
# blocks of voxels and boxes on the tile (corner, voxels per side), or coincident boxes in a plain scene.
CROWDED = {
    "5 m box on the 2 m tile": ("one box", ((-1.5, -1.5), 20), "9 volumes, tile copies included, hold one point "
                                r"\(instance 1 x9\)"),
    "5 m of voxels on the 2 m tile": ("voxels of one medium", ((-1.5, -1.5), 20), "9 volumes, tile copies "
                                      r"included, hold one point \(instances "),
    "nine coincident boxes": (9, None, r"9 volumes hold one point \(instances 1, 2, 3, 4, 5, 6, 7, 8, 9\)"),
}


def coincident_boxes(count):
    """count coincident boxes reaching well past the 2 m square the camera sees, in a plain scene."""
    return [((-5.0, -5.0, media.BOTTOM), (7.0, 7.0, media.BOTTOM + VOXEL), 0)] * count


@pytest.mark.parametrize("case", CROWDED.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_more_volumes_over_a_point_than_a_path_holds_are_refused_at_build(vora, hooks, backend, case):
    """Nine volumes over a point, a volume's own copies included, are refused at build() naming the limit and the
    instances (they once ended the path on the CPU and OptiX, or counted it as escaped: a quarter of the sun over
    the 5 m box, its nadir image 0 over the tile's middle metre, while Vulkan counted all nine)."""
    b = backend_of(backend, vora, hooks)
    kind, block_of, message = CROWDED[case]
    with pytest.raises(ValueError, match=message + ".*; a path can be inside at most 8 at once"):
        if block_of is None:
            media.build(b.manager, coincident_boxes(kind), (TILE, TILE), leaf_size=1e-4)
        else:
            media.build(b.manager, volumes(kind, *block_of), (TILE, TILE), "scale", TILE, SUN, leaf_size=1e-4)


@pytest.mark.parametrize("backend", BACKENDS)
def test_eight_coincident_volumes_each_add_their_extinction(vora, hooks, backend):
    """Eight volumes over a point, as many as a path holds, all count: the nadir image of a ground under eight
    coincident boxes within 4 standard errors of Beer's law through their summed density along the sun's and the
    view's paths."""
    b = backend_of(backend, vora, hooks)
    scene = media.build(b.manager, coincident_boxes(8), (TILE, TILE), sun=SUN, leaf_size=1e-4)
    image, se = (np.asarray(x, np.float64).ravel() for x in b.backward(scene, 64, 4))
    depth = media.G * 8 * media.LADS[0] * VOXEL
    expected = media.RHO / math.pi * 1000.0 * SUN[2] * math.exp(-depth - depth / SUN[2])
    assert abs(image.mean() - expected) < 4 * math.sqrt(np.sum(se**2)) / image.size + 1e-3 * expected, (
        image.mean(), expected)

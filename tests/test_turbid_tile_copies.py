"""Turbid volumes on a periodic tile placed as canopy scientists place them: centred on the origin, offset, as wide
as the tile across a face, wider than the tile. The copies of a volume that meet or overlap across a tile face are
volumes of their own: a point lies in every copy that holds it, and each adds its extinction. Black leaves of
spherical orientation (G = 0.5) in one layer of 0.25 m voxels (or one box of the block's size) over a grey ground on
a 2 m tile; the closed forms sum the extinction of every copy along the sun's path (forward ground share) and along
the sun's and the nadir view's paths (backward image), averaged over the tile."""
import math

import numpy as np
import pytest

import test_voxel_media as media
from test_cross_backend import backend_of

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


def closed_forms(kind, corner, n, points=96, steps=96):
    """(forward ground share, mean nadir radiance over the tile): the sun's and the nadir view's transmittance
    through the summed extinction of the copies, at the midpoints of a grid over the tile and along the sun's path
    through the layer."""
    g = (np.arange(points) + 0.5) * TILE / points
    gx, gy = np.meshgrid(g, g, indexing="ij")
    view = np.exp(-media.G * VOXEL * density(kind, corner, n, gx, gy))
    along = (media.BOTTOM + (np.arange(steps) + 0.5) * VOXEL / steps) / SUN[2]
    depth = sum(density(kind, corner, n, gx + t * SUN[0], gy + t * SUN[1]) for t in along) * VOXEL / steps / SUN[2]
    sun = np.exp(-media.G * depth)
    radiance = media.RHO / math.pi * 1000.0 * SUN[2] * (sun * view).mean()
    return (1.0 - media.RHO) * sun.mean(), radiance


def rendered(b, boxes, photons, spp):
    """(ground share, its standard error), (mean nadir radiance over the tile, its standard error)."""
    scene = media.build(b.manager, boxes, (TILE, TILE), "scale", TILE, SUN, leaf_size=1e-4)
    r = b.forward(scene, photons, 1.0, per_leaf=True)
    share = float(np.asarray(r["leaf"], np.float64).ravel()[:2].sum() / np.asarray(r["incident"]).ravel()[0])
    # Each photon leaves the ground's share 1 - RHO or nothing there.
    p = share / (1.0 - media.RHO)
    share_se = (1.0 - media.RHO) * math.sqrt(max(p * (1.0 - p), 1e-4) / photons)
    scene.set_sensor(0, 8, 8, TILE, TILE, np.float32([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, 20, 0, 0, 0, 1]))
    image, se = (np.asarray(x, np.float64).ravel() for x in b.backward(scene, spp, 4))
    return (share, share_se), (image.mean(), math.sqrt(np.sum(se**2)) / image.size)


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
    (share, share_se), (radiance, radiance_se) = rendered(b, volumes(kind, corner, n), 20_000, 16)
    share_expected, radiance_expected = closed_forms(kind, corner, n)
    assert abs(share - share_expected) < 4 * share_se, (share, share_expected, share_se)
    assert abs(radiance - radiance_expected) < 4 * radiance_se + 1e-3 * radiance_expected, (
        radiance, radiance_expected, radiance_se)


def pulse_origins(direction, n=9):
    """n x n pulses through the layer's middle over the tile, every third on a voxel line within it."""
    d = np.float64(media.DIRECTIONS[direction])
    mid = media.BOTTOM + VOXEL / 2
    s = (media.HEIGHT - mid) / -d[2]
    out = []
    for i in range(n):
        for j in range(n):
            x, y = TILE * (i + 0.5) / n, TILE * (j + 0.5) / n
            if (i + j) % 3 == 0:
                x = VOXEL * min(max(round(x / VOXEL), 1), round(TILE / VOXEL) - 1)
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

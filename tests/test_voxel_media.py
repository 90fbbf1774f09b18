"""Voxel grids as canopy scientists build them from lidar: a leaf density per voxel, so several media in one grid,
and grids of two spacings meeting. Black leaves over a grey ground: a nadir or slanted pulse's summed return is the
ground's, attenuated by Beer's law there and back, exp(-2 G sum(LAD_i l_i)), with l_i the pulse's path in each
voxel; the ground alone gives the unattenuated return."""
import math

import numpy as np
import pytest

from periodic_tiles import add_mesh
from test_cross_backend import backend_of
from turbid_shapes import box

BACKENDS = ["cpu", "vulkan", "optix"]
IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
RHO, AREA, HEIGHT, DR, G, BOTTOM = 0.3, 0.1, 10.0, 0.01, 0.5, 0.5
LADS = (1.2, 3.6)


def build(manager, voxels, size, placement="world", tile=0.0, sun=(0.0, 0.0, 1.0), ground_tile=None, leaf_angle=0,
          leaf=(0.0, 0.0), leaf_size=0.05, lads=LADS, grid=None):
    """A ground around size (x, y) from the origin and the voxels: each (lo, hi, medium) its own instance, its box in
    world coordinates, with placement "scale" the unit box scaled and moved there, with "translate" a box of its
    size moved there; no voxel gives the bare ground. tile > 0: the ground is the periodic tile [0, tile]^2 (or
    [0, ground_tile]^2). leaf_angle: the media's leaf angle distribution (0 spherical); leaf: the leaves'
    reflectance and transmittance (black by default); leaf_size: their characteristic length (m); lads: the media's
    leaf area densities. grid: a Grid's voxels too, the unit box scaled and moved, instanced in bulk per medium."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, RHO, *(tuple(leaf) * len(lads)), 0.0, 0.0, 0.0]))
    ground_material = s.add_material(0, 1)
    leaves = [s.add_material(13, 2 + 2 * m, [0.0, 0.0]) for m in range(len(lads))]
    w, h = size
    ground_tile = tile if ground_tile is None else ground_tile
    lo, hi = ((0.0, 0.0), (ground_tile, ground_tile)) if ground_tile > 0 else ((-w, -h), (2 * w, 2 * h))
    ground = np.float32([[lo[0], lo[1], 0], [hi[0], lo[1], 0], [hi[0], hi[1], 0], [lo[0], hi[1], 0]])
    s.add_instance_xform(s.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground_material), IDENTITY)
    s.set_optical_turbid_media(list(lads), [leaf_angle] * len(lads), [1] * len(lads), [leaf_size] * len(lads),
                               [-1] + list(range(len(lads))))
    units = {}
    for lo, hi, medium in voxels:
        e = [b - a for a, b in zip(lo, hi)]
        if placement == "scale":
            if medium not in units:
                units[medium] = add_mesh(s, box((0, 0, 0), (1, 1, 1)), leaves[medium], vertex_normals=True)
            s.add_instance_xform(units[medium], np.float32([e[0], 0, 0, lo[0], 0, e[1], 0, lo[1], 0, 0, e[2], lo[2]]))
        elif placement == "translate":
            key = (medium, *np.round(e, 9))
            if key not in units:
                units[key] = add_mesh(s, box((0, 0, 0), e), leaves[medium], vertex_normals=True)
            s.add_instance_xform(units[key], np.float32([1, 0, 0, lo[0], 0, 1, 0, lo[1], 0, 0, 1, lo[2]]))
        else:
            s.add_instance_xform(add_mesh(s, box(lo, hi), leaves[medium], vertex_normals=True), IDENTITY)
    if grid is not None:
        for medium, xforms in grid.xforms():
            s.add_instances_xform(add_mesh(s, box((0, 0, 0), (1, 1, 1)), leaves[medium], vertex_normals=True), xforms)
    if tile > 0:
        s.set_repetitive(8, tile, tile)
    s.set_emitter(0, np.float32(sun), 0)
    s.set_sensor(0, 4, 4, w, h, np.float32([1, 0, 0, w / 2, 0, 1, 0, h / 2, 0, 0, 1, 20, 0, 0, 0, 1]))
    s.set_measurement_plane(5.0)
    s.build()
    return s


def returns(b, scene, origins, direction):
    o = np.float32(origins).ravel()
    d = np.float32([direction] * len(origins)).ravel()
    out = b.lidar(scene, o, d, beam_samples_per_dim=1, sensor_area=AREA, range_resolution=DR)
    return out["waveform"].sum(axis=(1, 2)).astype(np.float64)


def beer(voxels, origin, direction):
    """exp(-G depth), the depth counted as the lidar counts it: LAD DR for each range bin whose centre lies in a voxel
    (a centre in a face plane in the voxel above it)."""
    d = np.float64(direction) / np.linalg.norm(direction)
    o = np.float64(origin)
    ground = -o[2] / d[2]
    points = o + ((np.arange(int(ground / DR)) + 0.5) * DR)[:, None] * d
    if isinstance(voxels, Grid):
        return math.exp(-G * DR * voxels.density(points).sum())
    depth = 0.0
    for lo, hi, medium in voxels:
        inside = np.all((points >= np.float64(lo)) & (points < np.float64(hi)), axis=1)
        depth += LADS[medium] * DR * np.count_nonzero(inside)
    return math.exp(-G * depth)


def beer_agrees(ratio, voxels, origin, direction):
    """Whether ratio is within 1 % of Beer's law along the pulse, or, for a pulse lying in a face plane of two voxels
    (or on an edge line of four), along the pulse in either of them: which one holds it depends on the rounding of
    the face."""
    shifts = [(sx * 1e-7, sy * 1e-7, 0.0) for sx in (-1, 0, 1) for sy in (-1, 0, 1)]
    return any(abs(ratio / beer(voxels, np.add(origin, s), direction) - 1) <= 0.01 for s in shifts)


class Grid:
    """A grid of counts voxels of size step from corner, each holding the medium of the array media (indexed i, j, k)
    among the leaf area densities lads; too large for a list of boxes."""

    def __init__(self, corner, step, media, lads):
        self.corner, self.step = np.float64(corner), np.float64(step)
        self.media, self.lads = np.asarray(media), np.float64(lads)

    def xforms(self):
        """(medium, the float32 transforms of its voxels' unit box) for each medium some voxel holds."""
        index = np.indices(self.media.shape).reshape(3, -1).T
        lo = self.corner + index * self.step
        x = np.zeros((len(lo), 12))
        x[:, [0, 5, 10]], x[:, [3, 7, 11]] = self.step, lo
        which = self.media.ravel()
        return [(m, np.float32(x[which == m])) for m in np.unique(which)]

    def density(self, points):
        """The leaf area density at each point (n x 3): 0 outside the grid; a point in a face plane lies in the
        voxel above the plane."""
        index = np.floor((np.asarray(points, np.float64) - self.corner) / self.step).astype(int)
        inside = np.all((index >= 0) & (index < self.media.shape), axis=-1)
        i = np.where(inside[..., None], index, 0)
        return np.where(inside, self.lads[self.media[i[..., 0], i[..., 1], i[..., 2]]], 0.0)


def block(counts, voxel, medium_of, origin=(0.0, 0.0, BOTTOM)):
    nx, ny, nz = counts
    x0, y0, z0 = origin
    return [((x0 + i * voxel, y0 + j * voxel, z0 + k * voxel),
             (x0 + (i + 1) * voxel, y0 + (j + 1) * voxel, z0 + (k + 1) * voxel), medium_of(i, j, k))
            for i in range(nx) for j in range(ny) for k in range(nz)]


def assert_beers_law(b, voxels, counts, voxel, direction, placement="world", tile=0.0, corner=(0.0, 0.0)):
    """Each pulse of a grid over the block of counts voxels from corner within 1 % of Beer's law (beer_agrees). The
    lidar does not follow a periodic tile: there only the pulses that meet the tile's ground count, and they meet no
    copy of the voxels."""
    size = (counts[0] * voxel, counts[1] * voxel)
    origins = [(x + corner[0], y + corner[1], z) for x, y, z in pulses(counts, voxel, direction)]
    bare = returns(b, build(b.manager, [], size, tile=tile), origins, direction)
    got = returns(b, build(b.manager, voxels, size, placement, tile), origins, direction)
    seen = bare > 0
    assert seen.sum() >= len(origins) // 3
    off = [(o, r) for o, r in zip(np.array(origins)[seen], got[seen] / bare[seen])
           if not beer_agrees(r, voxels, o, direction)]
    assert not off, off[:5]


LAYERED = {
    "2 x 2 x 4, layers 1-2-2-1": ((2, 2, 4), 0.3, lambda i, j, k: [0, 1, 1, 0][k]),
    "2 x 2 x 4, layers 1-2-1-2": ((2, 2, 4), 0.3, lambda i, j, k: [0, 1, 0, 1][k]),
    "8 x 8 x 4, alternating layers": ((8, 8, 4), 0.3, lambda i, j, k: k % 2),
    "8 x 8 x 4, slabs 1-2-2-1-1-2-2-1": ((8, 8, 4), 0.3, lambda i, j, k: [0, 1, 1, 0, 0, 1, 1, 0][i]),
    "8 x 8 x 4, checkerboard columns": ((8, 8, 4), 0.3, lambda i, j, k: (i + j) % 2),
    "4 x 4 x 3, random media": ((4, 4, 3), 0.25, lambda i, j, k: (7 * i + 3 * j + 5 * k + i * j * k) % 2),
}
DIRECTIONS = {"nadir": (0.0, 0.0, -1.0), "slanted": (0.31, 0.17, -1.0), "along x": (0.45, 0.0, -1.0)}


def pulses(counts, voxel, direction, n=9):
    """n x n pulses aimed at the block's mid-height over a grid through the block's own lines and between them."""
    nx, ny, nz = counts
    w, h = nx * voxel, ny * voxel
    mid = BOTTOM + nz * voxel / 2
    d = np.float64(direction)
    out = []
    for i in range(n):
        for j in range(n):
            x, y = w * (i + 0.5) / n, h * (j + 0.5) / n
            # Every third pulse on a voxel line.
            if (i + j) % 3 == 0:
                x = voxel * min(max(round(x / voxel), 1), nx - 1)
            s = (HEIGHT - mid) / -d[2]
            out.append((x - s * d[0], y - s * d[1], HEIGHT))
    return out


@pytest.mark.parametrize("direction", DIRECTIONS.keys())
@pytest.mark.parametrize("case", LAYERED.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_grid_of_several_media_gives_beers_law(vora, hooks, backend, case, direction):
    """One grid whose voxels hold two media: each pulse within 1 % of Beer's law through its voxels. Layers of two
    media once read no medium or the wrong one (1-2-2-1: 0.0000 or 0.4066 where 0.2369 is right)."""
    counts, voxel, medium_of = LAYERED[case]
    assert_beers_law(backend_of(backend, vora, hooks), block(counts, voxel, medium_of), counts, voxel,
                     DIRECTIONS[direction])


def layers_as_boxes(counts, voxel, medium_of):
    """The block of a layered case as one box per layer (a stack of touching boxes, no grid)."""
    nx, ny, nz = counts
    return [((0.0, 0.0, BOTTOM + k * voxel), (nx * voxel, ny * voxel, BOTTOM + (k + 1) * voxel), medium_of(0, 0, k))
            for k in range(nz)]


def renders(b, voxels, size, photons, spp, placement="world", tile=0.0, sun=(0.0, 0.0, 1.0), leaf=(0.0, 0.0)):
    """Leaf absorption of the sun (forward) and a nadir image over the block (value, standard error)."""
    import test_voxel_lattices as lattices
    scene = build(b.manager, voxels, size, placement, tile, sun, leaf=leaf)
    absorbed = lattices.leaf_absorption(b, scene, photons)
    image, se = (np.asarray(x, np.float64).ravel() for x in b.backward(scene, spp, 4))
    return absorbed, image, se


@pytest.mark.parametrize("case", ["2 x 2 x 4, layers 1-2-2-1", "2 x 2 x 4, layers 1-2-1-2"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_renders_of_a_grid_of_layered_media_are_the_layers_as_boxes_and_the_cpus(vora, hooks, backend, case):
    """Forward leaf absorption and a backward image of a block whose layers hold two media, as voxels of one grid,
    against the layers as one box each and against the CPU's voxels: within 4 combined standard errors (the forward
    ground share read 0.698 where Beer's law gives 0.237, the image 1.72 times the layers')."""
    b = backend_of(backend, vora, hooks)
    counts, voxel, medium_of = LAYERED[case]
    size = (counts[0] * voxel, counts[1] * voxel)
    photons, spp = 20_000, 64
    voxels = renders(b, block(counts, voxel, medium_of), size, photons, spp)
    references = [renders(b, layers_as_boxes(counts, voxel, medium_of), size, photons, spp)]
    if backend != "cpu":
        references.append(renders(backend_of("cpu", vora, hooks), block(counts, voxel, medium_of), size, photons, spp))
    assert_renders_agree(voxels, references, photons)


@pytest.mark.parametrize("backend", BACKENDS)
def test_light_scattered_within_a_grid_of_layered_media_is_the_layers_as_boxes_and_the_cpus(vora, hooks, backend):
    """Leaves that scatter (reflectance and transmittance 0.45) send light on along rays that start inside the grid,
    one after another, each drawing its leaves among the layers' media: forward leaf absorption and a backward image
    of the 8 x 8 x 4 block of alternating layers under a sun 30 degrees off within 4 combined standard errors of the
    layers as boxes and of the CPU's voxels."""
    b = backend_of(backend, vora, hooks)
    counts, voxel, medium_of = LAYERED["8 x 8 x 4, alternating layers"]
    size = (counts[0] * voxel, counts[1] * voxel)
    sun = (math.sin(math.radians(30)), 0.0, math.cos(math.radians(30)))
    photons, spp, leaf = 40_000, 64, (0.45, 0.45)
    voxels = renders(b, block(counts, voxel, medium_of), size, photons, spp, sun=sun, leaf=leaf)
    references = [renders(b, layers_as_boxes(counts, voxel, medium_of), size, photons, spp, sun=sun, leaf=leaf)]
    if backend != "cpu":
        references.append(renders(backend_of("cpu", vora, hooks), block(counts, voxel, medium_of), size, photons, spp,
                                  sun=sun, leaf=leaf))
    assert_renders_agree(voxels, references, photons)


def runs_as_boxes(counts, voxel, media, layers=None):
    """A block of slabs across x (media[i] for column i, None for none) as one box per run of equal media over the
    layers [k0, k1) (all of them by default): touching boxes of several widths, no grid, walked by their faces."""
    nx, ny, nz = counts
    k0, k1 = layers or (0, nz)
    out, start = [], 0
    for i in range(1, nx + 1):
        if i == nx or media[i] != media[start]:
            if media[start] is not None:
                out.append(((start * voxel, 0.0, BOTTOM + k0 * voxel), (i * voxel, ny * voxel, BOTTOM + k1 * voxel),
                            media[start]))
            start = i
    return out


# Slabs of two media across x in a block of 8 x ny x 3 voxels of 0.3 m: (placement, ny, media of the lower layers,
# media of the top layer, None for no voxel; the sun's zenith and azimuth from x, degrees; the leaves' reflectance
# and transmittance).
SLABS_LOWER = [0, 0, 1, 0, 1, 1, 0, 1]
SLABS_GAPS = [0, None, 1, 0, None, None, 0, 1]
SLABS = {
    "world": ("world", 2, SLABS_LOWER, SLABS_LOWER, 30, 0, (0.0, 0.0)),
    "scale": ("scale", 2, SLABS_LOWER, SLABS_LOWER, 30, 0, (0.0, 0.0)),
    "scale, gaps in the top layer": ("scale", 2, SLABS_LOWER, SLABS_GAPS, 30, 0, (0.0, 0.0)),
    "scale, gaps, sun off both axes, bright leaves": ("scale", 6, SLABS_LOWER, SLABS_GAPS, 50, 65, (0.4, 0.1)),
    "scale, gaps, low sun from -x and +y, bright leaves": ("scale", 6, SLABS_LOWER, SLABS_GAPS, 75, 120, (0.4, 0.1)),
}


@pytest.mark.parametrize("case", SLABS.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_renders_across_slabs_of_two_media_are_the_slabs_as_boxes(vora, hooks, backend, case):
    """Under a sun off the zenith (along x, off both axes, low), light crosses voxel slabs of two media side by side
    (the walks cross such a grid whole, drawing leaves against the larger extinction and summing the sun's depth
    through its cells, an empty cell adding none): forward leaf absorption and a backward image within 4 combined
    standard errors of the runs of equal slabs as boxes of several widths and of the CPU's voxels; the images' means
    too (the sun's depth counted in the medium it entered the grid by read 1.2 times the mean)."""
    b = backend_of(backend, vora, hooks)
    placement, ny, lower, top, zenith, azimuth, leaf = SLABS[case]
    counts, voxel = (8, ny, 3), 0.3
    voxels = [v for v in block(counts, voxel, lambda i, j, k: top[i] if k == counts[2] - 1 else lower[i])
              if v[2] is not None]
    size = (counts[0] * voxel, counts[1] * voxel)
    z, a = math.radians(zenith), math.radians(azimuth)
    sun = (math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), math.cos(z))
    photons, spp = 20_000, 1024
    rendered = renders(b, voxels, size, photons, spp, placement, sun=sun, leaf=leaf)
    boxes = runs_as_boxes(counts, voxel, lower) if top == lower else (
        runs_as_boxes(counts, voxel, lower, (0, counts[2] - 1)) +
        runs_as_boxes(counts, voxel, top, (counts[2] - 1, counts[2])))
    references = [renders(b, boxes, size, photons, spp, sun=sun, leaf=leaf)]
    if backend != "cpu":
        references.append(renders(backend_of("cpu", vora, hooks), voxels, size, photons, spp, placement, sun=sun,
                                  leaf=leaf))
    assert_renders_agree(rendered, references, photons)
    mean, mean_se = rendered[1].mean(), math.sqrt(np.sum(rendered[2] ** 2)) / rendered[2].size
    for _, image, se in references:
        assert abs(mean - image.mean()) < 4 * math.hypot(mean_se, math.sqrt(np.sum(se ** 2)) / se.size)


def assert_renders_agree(voxels, references, photons):
    """Leaf absorption and image (renders) within 4 combined standard errors of each reference's."""
    assert voxels[0] > 0.01 and voxels[1].mean() > 0
    for absorbed, image, se in references:
        sigma = math.sqrt(2 * absorbed * (1 - absorbed) / photons)
        assert abs(voxels[0] - absorbed) < 4 * sigma, (voxels[0], absorbed, sigma)
        assert np.all(np.abs(voxels[1] - image) < 4 * np.hypot(voxels[2], se) + 1e-6 * image)


# Two grids of one medium and different spacing meeting face to face: (voxels, ground size, pulse grid's counts and
# spacing).
MEETING = {
    "0.3 m beside 0.2 m": (block((2, 2, 4), 0.3, lambda i, j, k: 0) +
                           block((3, 3, 6), 0.2, lambda i, j, k: 0, origin=(0.6, 0.0, BOTTOM)), (4, 2, 4), 0.3),
    "0.3 m under 0.2 m": (block((8, 8, 2), 0.3, lambda i, j, k: 0) +
                          block((12, 12, 3), 0.2, lambda i, j, k: 1, origin=(0.0, 0.0, BOTTOM + 0.6)), (8, 8, 4), 0.3),
}


@pytest.mark.parametrize("direction", ["slanted", "along x"])
@pytest.mark.parametrize("case", MEETING.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_grids_of_two_spacings_meeting_give_beers_law(vora, hooks, backend, case, direction):
    """Grids of two spacings meet where their events lie at one float distance: each pulse within 1 % of Beer's law
    (the CPU once met one of two such events, 5-48 of 81 pulses off)."""
    voxels, counts, voxel = MEETING[case]
    assert_beers_law(backend_of(backend, vora, hooks), voxels, counts, voxel, DIRECTIONS[direction])


# Blocks on a periodic tile: (placement, corner, counts, voxel size, media by layer, tile).
TILED = {
    "inside a 4 m tile, by translation": ("translate", (0.8, 0.8), (8, 8, 4), 0.3, (0, 0, 0, 0), 4.0),
    "across a tile face, by translation": ("translate", (2.8, 0.5), (8, 8, 4), 0.3, (0, 0, 0, 0), 4.0),
    "filling the tile, layers 1-2-2-1, by scale": ("scale", (0.0, 0.0), (8, 8, 4), 0.3, (0, 1, 1, 0), 2.4),
}


@pytest.mark.parametrize("case", TILED.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_voxels_on_a_periodic_tile_are_walked_as_a_grid(vora, hooks, backend, case):
    """A periodic scene walks its voxel grids too, their copies one tile over included: nadir pulses over the tile
    within 1 % of Beer's law (the lidar follows no tile; 29-33 of 225 pulses once lost the medium), and forward leaf
    absorption under a sun 30 degrees off the zenith and a backward image within 4 standard errors of the block's
    layers as boxes (walked by their faces) and of the CPU's voxels."""
    b = backend_of(backend, vora, hooks)
    placement, corner, counts, voxel, media, tile = TILED[case]
    voxels = block(counts, voxel, lambda i, j, k: media[k], origin=(*corner, BOTTOM))
    assert_beers_law(b, voxels, counts, voxel, DIRECTIONS["nadir"], placement, tile, corner)
    nx, ny, nz = counts
    layers = [((corner[0], corner[1], BOTTOM + k * voxel), (corner[0] + nx * voxel, corner[1] + ny * voxel,
                                                             BOTTOM + (k + 1) * voxel), media[k]) for k in range(nz)]
    sun = (math.sin(math.radians(30)), 0.0, math.cos(math.radians(30)))
    size, photons, spp = (tile, tile), 20_000, 32
    rendered = renders(b, voxels, size, photons, spp, placement, tile, sun)
    references = [renders(b, layers, size, photons, spp, "world", tile, sun)]
    if backend != "cpu":
        references.append(renders(backend_of("cpu", vora, hooks), voxels, size, photons, spp, placement, tile, sun))
    assert_renders_agree(rendered, references, photons)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_tile_changed_after_the_build_moves_the_grids_copies(vora, hooks, backend):
    """The copies of a grid crossing a tile face follow the tile: a tile changed after build() gives the forward
    leaf absorption of a scene built with that tile, bit for bit."""
    import test_voxel_lattices as lattices
    b = backend_of(backend, vora, hooks)
    voxels = block((8, 8, 4), 0.3, lambda i, j, k: 0, origin=(2.8, 0.5, BOTTOM))
    sun = (math.sin(math.radians(30)), 0.0, math.cos(math.radians(30)))
    edited = build(b.manager, voxels, (4.0, 4.0), "translate", 4.0, sun)
    edited.set_repetitive(8, 3.6, 3.6)
    fresh = build(b.manager, voxels, (4.0, 4.0), "translate", 3.6, sun, ground_tile=4.0)
    assert lattices.leaf_absorption(b, edited, 20_000) == lattices.leaf_absorption(b, fresh, 20_000)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_sun_moved_after_the_build_is_the_sun_of_a_scene_built_with_it(vora, hooks, backend):
    """The sun's depth across a grid of several media of flat leaves reads each cell's extinction along the sun: a
    sun moved after build() gives the backward image of a scene built with that sun, bit for bit, and differs from
    the old sun's."""
    b = backend_of(backend, vora, hooks)
    counts, voxel, media = (8, 2, 3), 0.3, [0, 0, 1, 0, 1, 1, 0, 1]
    voxels = block(counts, voxel, lambda i, j, k: media[i])
    size = (counts[0] * voxel, counts[1] * voxel)
    old = (math.sin(math.radians(30)), 0.0, math.cos(math.radians(30)))
    new = (-math.sin(math.radians(55)), 0.0, math.cos(math.radians(55)))
    edited = build(b.manager, voxels, size, "scale", sun=old, leaf_angle=1)
    before = np.asarray(b.backward(edited, 64, 4)[0])
    edited.update_emitter_direction(np.float32(new))
    moved = np.asarray(b.backward(edited, 64, 4)[0])
    fresh = np.asarray(b.backward(build(b.manager, voxels, size, "scale", sun=new, leaf_angle=1), 64, 4)[0])
    assert np.array_equal(moved, fresh)
    assert not np.array_equal(moved, before)

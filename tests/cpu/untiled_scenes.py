"""Scenes without a periodic tile, built alike on the CPU, Vulkan and OptiX scene
classes, with what their grids and totals hold in closed form.

The grid is the orthographic footprint [0, 4) x [0, 4) in 2 x 2 cells of 2 m;
the ground reaches well past it on two sides, so most photons are absorbed
beside the grid. The sun shines from +x, 30 degrees off the zenith."""

import math
import types

import numpy as np

DIFFUSE, THIN_LEAF = 0, 13
IRRADIANCE = 1000.0
ZENITH = 30.0
COS, SIN = math.cos(math.radians(ZENITH)), math.sin(math.radians(ZENITH))
GRID, CELLS = 4.0, 2
CELL_AREA = (GRID / CELLS) ** 2
LAYERS = np.float32([-1.0, 0.5, 2.0])
GROUND = (-1.0, 11.0)  # x and y range of the ground of the closed-form scenes
UP = np.float32([0, 0, 1])


def rectangle(x0, y0, x1, y1, z):
    v = np.float32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]])
    return v, np.tile(UP, (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]])


def box(lo, hi):
    """Closed box, four vertices per face so that each face has its own normal."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    faces = [([x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1], [0, 0, 1]),
             ([x0, y0, z0], [x0, y1, z0], [x1, y1, z0], [x1, y0, z0], [0, 0, -1]),
             ([x1, y0, z0], [x1, y1, z0], [x1, y1, z1], [x1, y0, z1], [1, 0, 0]),
             ([x0, y0, z0], [x0, y0, z1], [x0, y1, z1], [x0, y1, z0], [-1, 0, 0]),
             ([x0, y1, z0], [x0, y1, z1], [x1, y1, z1], [x1, y1, z0], [0, 1, 0]),
             ([x0, y0, z0], [x1, y0, z0], [x1, y0, z1], [x0, y0, z1], [0, -1, 0])]
    v = np.float32([corner for f in faces for corner in f[:4]])
    n = np.float32([f[4] for f in faces for _ in range(4)])
    t = np.int32([[4 * i, 4 * i + 1, 4 * i + 2] for i in range(6)] + [[4 * i, 4 * i + 2, 4 * i + 3] for i in range(6)])
    return v, n, t


def quarter_turn(k):
    """3 x 4 transform turning the world k quarter turns about the grid's centre axis."""
    c, s = [(1, 0), (0, 1), (-1, 0), (0, -1)][k % 4]
    h = GRID / 2
    return np.float64([[c, -s, 0, h - c * h + s * h], [s, c, 0, h - s * h - c * h], [0, 0, 1, 0]])


def unturn(values, k, axes):
    """A grid of a scene turned k quarter turns, seen in the unturned scene."""
    return np.rot90(np.asarray(values), k, axes=axes)


class Builder:
    """One-band scene: materials, meshes and lights go to scene in the order given."""

    def __init__(self, scene, turns=0):
        self.scene = scene
        self.turn = quarter_turn(turns)
        self.turns = turns
        self.params = []
        self.materials = 0
        scene.set_num_bands(1)

    def values(self, *values):
        offset = len(self.params)
        self.params.extend(float(v) for v in values)
        return offset

    def material(self, kind, *values, scalar=()):
        self.materials += 1
        return self.scene.add_material(kind, self.values(*values), list(scalar))

    def add(self, mesh, material, transforms=(np.eye(3, 4),)):
        """Instances of mesh, each under one 3 x 4 transform, then the scene's turn; the first id."""
        vertices, normals, triangles = mesh
        mesh_id = self.scene.add_mesh(vertices, normals, triangles, material)
        turned = [self.turn[:, :3] @ np.asarray(m, np.float64) + np.c_[np.zeros((3, 3)), self.turn[:, 3]]
                  for m in transforms]
        return self.scene.add_instances_xform(mesh_id, np.float32([m.reshape(12) for m in turned]))

    def finish(self, sky=None, medium=None):
        """Sun, sky (radiance), optical turbid medium (material, leaf area density) and grid; built."""
        a = math.radians(90.0 * self.turns)
        sun = np.float32([SIN * math.cos(a), SIN * math.sin(a), COS])
        self.scene.set_emitter(0, sun, self.values(IRRADIANCE))
        if sky is not None:
            self.scene.set_sky(self.values(sky))
        camera = np.float32([1, 0, 0, GRID / 2, 0, 1, 0, GRID / 2, 0, 0, 1, 10, 0, 0, 0, 1])
        self.scene.set_sensor(0, 4, 4, GRID, GRID, camera)
        self.scene.upload_spectral_params(np.float32(self.params))
        if medium is not None:
            material, density = medium
            ids = [-1] * self.materials
            ids[material] = 0
            self.scene.set_optical_turbid_media([density], [0], [1], [0.05], ids)
        self.scene.build()
        return self.scene


def sun_power(height):
    """Sun power entering the ground's box of the given height (top and sunlit side)."""
    span = GROUND[1] - GROUND[0]
    return IRRADIANCE * (COS * span * span + SIN * span * height)


def closed_form(scene, kind, sky=None, unused_medium=False):
    """Builds one of the closed-form scenes; returns what its runs must give.

    plane: a grey Lambertian ground (0.3). black: a black one. box: a black
    ground with a black 0.6 m x 1 m x 1 m box in cell (0, 0) whose shadow stays
    in that cell. slab: a black ground under a 1 m slab of black spherical
    leaves (leaf area density 0.8) from z = 0.5 to 1.5. The ground is instance
    0. Light entering the box or slab scene's box near its shaded side passes
    beside the ground, so only the flat grounds have a closed escaped total."""
    b = Builder(scene)
    reflectance = 0.3 if kind == "plane" else 0.0
    b.add(rectangle(GROUND[0], GROUND[0], GROUND[1], GROUND[1], 0.0), b.material(DIFFUSE, reflectance))
    height, medium = 0.0, None
    column = IRRADIANCE * COS * CELL_AREA  # the sun on one cell's footprint
    grid = np.zeros((2, CELLS, CELLS, 1))
    grid[0] = (1 - reflectance) * column
    if kind == "box":
        height = 1.0
        (x0, y0, z0), (x1, y1, z1) = lo, hi = (1.2, 0.5, 0.0), (1.8, 1.5, height)
        b.add(box(lo, hi), b.material(DIFFUSE, 0.0))
        # Its top and the upper half of its sunlit side lie in the upper layer.
        upper = IRRADIANCE * (y1 - y0) * ((x1 - x0) * COS + 0.5 * (z1 - z0) * SIN)
        grid[1, 0, 0] = upper
        grid[0, 0, 0] = column - upper
    elif kind == "slab":
        height = 1.5
        leaves = b.material(THIN_LEAF, 0.0, 0.0, 0.0, scalar=(0.0, 0.0))
        b.add(box((GROUND[0], GROUND[0], 0.5), (GROUND[1], GROUND[1], height)), leaves)
        medium = (leaves, 0.8)
        reaching = math.exp(-0.5 * 0.8 * 1.0 / COS)
        grid[1] = column * (1 - reaching)
        grid[0] = column * reaching
    if unused_medium:
        medium = (b.material(THIN_LEAF, 0.5, 0.5, 0.2, scalar=(0.5, 0.2)), 1.0)
    b.finish(sky=sky, medium=medium)
    incident = sun_power(height)
    return types.SimpleNamespace(
        grid=grid, downwelling=np.full((CELLS, CELLS, 1), column),
        upwelling=np.full((CELLS, CELLS, 1), reflectance * column),
        incident=incident, escaped=reflectance * incident if height == 0.0 else None,
        photon_power=lambda n: incident / n)


def agree_with_closed_form(measured, expected, photon_power):
    """Every photon that reaches a cell adds at most photon_power: the cell's count
    is binomial, its standard error below sqrt(expected x photon_power)."""
    measured = np.asarray(measured, np.float64)
    sigma = np.sqrt(expected * photon_power)
    assert measured.shape == expected.shape
    assert np.all(np.abs(measured - expected) <= 4 * sigma + 1e-6 * expected.max()), (measured, expected)


def canopy(scene, turns=0):
    """A grey ground 8 m across centred on the grid, 40 thin leaves over it, some
    mirrored, under the sun and a uniform sky; turned k quarter turns."""
    rng = np.random.default_rng(11)
    b = Builder(scene, turns)
    b.add(rectangle(-2.0, -2.0, 6.0, 6.0, 0.0), b.material(DIFFUSE, 0.2))
    leaf = (np.float32([[0, 0, 0], [0.5, 0, 0], [0.5, 0.5, 0.08], [0, 0.5, 0]]),
            np.float32([[0.1, 0, 1], [0, 0.1, 1], [-0.1, 0, 1], [0, -0.1, 1]]) / math.sqrt(1.01),
            np.int32([[0, 1, 2], [0, 2, 3]]))
    transforms = []
    for i in range(40):
        a, tilt = rng.uniform(0, 2 * math.pi), rng.uniform(-1.0, 1.0)
        rz = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
        rx = np.array([[1, 0, 0], [0, math.cos(tilt), -math.sin(tilt)], [0, math.sin(tilt), math.cos(tilt)]])
        mirror = np.diag([-1.0 if i % 3 == 0 else 1.0, 1.0, 1.0])
        position = rng.uniform([-1.5, -1.5, 0.3], [5.5, 5.5, 1.5])
        transforms.append(np.c_[rz @ rx @ mirror, position])
    b.add(leaf, b.material(THIN_LEAF, 0.45, 0.35, 0.4, scalar=(0.45, 0.4)), transforms)
    return b.finish(sky=60.0)


def chunked_standard_error(run, n, chunks=8):
    """Standard error of run(n), from chunks of n / chunks photons: photons are
    drawn by index, so run(k n / chunks) holds the first k chunks."""
    step = n // chunks
    totals = [np.zeros(1)] + [np.asarray(run(k * step), np.float64) * k for k in range(1, chunks + 1)]
    parts = np.array([totals[k] - totals[k - 1] for k in range(1, chunks + 1)])
    return parts.std(axis=0, ddof=1) / math.sqrt(chunks)

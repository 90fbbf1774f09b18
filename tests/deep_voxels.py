"""Voxel canopies: turbid media built of touching 0.5 m voxels (a unit cube placed by scale-and-translate transforms,
or boxes in world coordinates), on any scene manager (CPU, OptiX, Vulkan), with the checks the tests of every backend
make. A deep canopy of black leaves fills a 4 x 4 m periodic tile over a black ground: a sun ray crosses hundreds of
coincident voxel faces on its way down; crowns of touching voxels and voxels standing apart, with grey leaves, put
their leaf absorption only inside the voxels."""
import math

import numpy as np

from turbid_shapes import box

TILE = 4.0
VOXEL = 0.5
IRRADIANCE = 1000.0
G = 0.5  # spherical leaf-angle distribution
SUN_AZIMUTH = 20.0
NO_NORMALS = np.zeros((0, 3), np.float32)
IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
# Enough tile crossings for a sun ray 80 degrees from the zenith through a 20 m deep canopy.
REPETITIONS = 1000
# depth (m), placement, height of the canopy's bottom over the ground (m)
DEEP_CANOPIES = {"10 m, transforms": (10.0, "xform", 0.0), "10 m, world": (10.0, "world", 0.0),
                 "10 m, transforms, lifted 1 mm": (10.0, "xform", 1e-3),
                 "10 m, world, lifted 1 mm": (10.0, "world", 1e-3),
                 "20 m, transforms": (20.0, "xform", 0.0), "20 m, world, lifted 1 mm": (20.0, "world", 1e-3)}
SUN_ZENITHS = [0.0, 60.0, 70.0, 80.0]


def sun_direction(zenith, azimuth=SUN_AZIMUTH):
    th, ph = math.radians(zenith), math.radians(azimuth)
    return np.float32([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)])


def _xform(lo, hi):
    """The unit cube scaled to [lo, hi]."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    return np.float32([x1 - x0, 0, 0, x0, 0, y1 - y0, 0, y0, 0, 0, z1 - z0, z0])


def add_voxels(s, voxels, material, placement):
    """Each voxel (lo, hi) its own instance: the unit cube placed by a transform, or its box in world coordinates."""
    unit = None
    for lo, hi in voxels:
        if placement == "xform":
            if unit is None:
                vertices, triangles = box((0, 0, 0), (1, 1, 1))
                unit = s.add_mesh(vertices, NO_NORMALS, triangles, material)
            s.add_instance_xform(unit, _xform(lo, hi))
        else:
            vertices, triangles = box(lo, hi)
            s.add_instance_xform(s.add_mesh(vertices, NO_NORMALS, triangles, material), IDENTITY)


def canopy_voxels(depth, z0=0.0, voxel=None):
    voxel = VOXEL if voxel is None else voxel
    n = int(round(TILE / voxel))
    layers = int(round(depth / voxel))
    return [((i * voxel, j * voxel, z0 + k * voxel), ((i + 1) * voxel, (j + 1) * voxel, z0 + (k + 1) * voxel))
            for i in range(n) for j in range(n) for k in range(layers)]


def build_deep_canopy(manager, depth, placement, z0, zenith, repetitions=REPETITIONS, voxel=None):
    """A canopy of black leaves, G LAD depth = 1, filling the tile over a black ground."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([IRRADIANCE, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground_material = s.add_material(0, 1)
    leaf_material = s.add_material(13, 2, [0.0, 0.0])
    # A solid ground: a photon that wraps at a tile face a hair under its top, where a voxel's bottom face lies
    # on it, still ends in it (the tile rule passes a medium face within 0.5 mm of a tile face as the crossing).
    vertices, triangles = box((0, 0, -1), (TILE, TILE, 0))
    s.add_instance_xform(s.add_mesh(vertices, NO_NORMALS, triangles, ground_material), IDENTITY)
    s.set_optical_turbid_media([1.0 / (G * depth)], [0], [1], [0.05], [-1, 0])
    add_voxels(s, canopy_voxels(depth, z0, voxel), leaf_material, placement)
    s.set_emitter(0, sun_direction(zenith), 0)
    s.set_measurement_plane(depth + 1.0)
    s.set_repetitive(repetitions, TILE, TILE)
    s.build()
    return s


# Forward renders of the canopy keep one cell over the whole tile: ground, canopy and what lies above.
LAYERS = np.float32([-1.0, 0.0, 1e-4, 30.0])


def ground_share(result):
    """(ground absorption, escaped, incident) of a forward result with per-triangle absorption: the ground is the
    first twelve triangles."""
    return (float(np.asarray(result["leaf"], np.float64)[:12, 0].sum()), float(result["escaped"][0]),
            float(result["incident"][0]))


def assert_ground_follows_beers_law_under_a_deep_canopy(manager, forward, case, zenith, photons, voxel=None):
    """forward(scene, photons) -> forward result with per-triangle absorption over LAYERS: the ground gets
    exp(-G LAI / cos) of the beam within 4 standard errors, and nothing leaves the closed black tile. case: a key of
    DEEP_CANOPIES or its (depth, placement, z0); voxel: the voxels' edge (m), VOXEL when None."""
    depth, placement, z0 = DEEP_CANOPIES[case] if isinstance(case, str) else case
    ground, escaped, incident = ground_share(forward(build_deep_canopy(manager, depth, placement, z0, zenith,
                                                                       voxel=voxel), photons))
    p = math.exp(-1.0 / math.cos(math.radians(zenith)))
    sigma = math.sqrt(p * (1 - p) / photons)
    assert abs(ground / incident - p) < 4 * sigma, (ground / incident, p, (ground / incident - p) / sigma)
    assert escaped / incident < 1e-6, escaped / incident



# Four crowns of touching voxels (grey leaves, LAD 1) on a 10 m tile, and a photon grid whose cells do not share the
# voxels' faces. Photons scattered inside cross the voxels' faces at every angle: at a grazing one the coincident
# face of the next voxel lies far along the ray from the crossing point.
CROWN_TILE = 10.0
CROWN_CELLS = 37
CROWN_LAYERS = np.float32(np.concatenate([[-1.0, 0.05], np.arange(0.13, 8.0, 0.27), [30.0]]))


def crown_voxels():
    voxels = []
    for cx, cy in [(2.5, 2.5), (7.5, 2.5), (2.5, 7.5), (7.5, 7.5)]:
        for i in range(-4, 4):
            for j in range(-4, 4):
                for k in range(8):
                    x, y, z = cx + (i + 0.5) * VOXEL, cy + (j + 0.5) * VOXEL, 2.0 + (k + 0.5) * VOXEL
                    if (x - cx) ** 2 + (y - cy) ** 2 + (z - 4.0) ** 2 <= 1.6**2:
                        lo = (cx + i * VOXEL, cy + j * VOXEL, 2.0 + k * VOXEL)
                        voxels.append((lo, (lo[0] + VOXEL, lo[1] + VOXEL, lo[2] + VOXEL)))
    return voxels


# Voxels that share no face, edge or corner, not even with their tile copies: 500 on a 1 m lattice, lifted by an odd
# fraction of a metre so that no face lies on the grid's or the ground's planes.
ISOLATED_LIFT = 1.0 / 64.0


def isolated_voxels():
    return [((0.25 + i, 0.25 + j, ISOLATED_LIFT + k), (0.75 + i, 0.75 + j, ISOLATED_LIFT + k + VOXEL))
            for k in range(5) for j in range(10) for i in range(10)]


# voxels, periodic tile
VOXEL_SCENES = {"crowns": (crown_voxels, True), "isolated": (isolated_voxels, True),
                "isolated, no tile": (isolated_voxels, False)}


def build_crowns(manager, placement, voxels=crown_voxels, tiled=True):
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([IRRADIANCE, 0.2, 0.3, 0.2, 0.3, 0.2, 0.0]))
    ground_material = s.add_material(0, 1)
    leaf_material = s.add_material(13, 2, [0.3, 0.2])
    ground = np.float32([[0, 0, 0], [CROWN_TILE, 0, 0], [CROWN_TILE, CROWN_TILE, 0], [0, CROWN_TILE, 0]])
    s.add_instance_xform(s.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground_material), IDENTITY)
    s.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    add_voxels(s, voxels(), leaf_material, placement)
    s.set_emitter(0, sun_direction(30.0), 0)
    s.set_measurement_plane(9.0)
    if tiled:
        s.set_repetitive(REPETITIONS, CROWN_TILE, CROWN_TILE)
    else:
        h = CROWN_TILE / 2
        s.set_sensor(0, 4, 4, CROWN_TILE, CROWN_TILE, np.float32([1, 0, 0, h, 0, 1, 0, h, 0, 0, 1, 20, 0, 0, 0, 1]))
    s.build()
    return s


def cells_without_voxels(voxels=crown_voxels):
    """[layers, cells, cells] of the crowns' grid: the cells no voxel reaches into (above the ground layer)."""
    edges = np.linspace(0.0, CROWN_TILE, CROWN_CELLS + 1)
    held = np.zeros((len(CROWN_LAYERS) - 1, CROWN_CELLS, CROWN_CELLS), bool)
    for lo, hi in voxels():
        ix = np.where((edges[1:] > lo[0]) & (edges[:-1] < hi[0]))[0]
        iy = np.where((edges[1:] > lo[1]) & (edges[:-1] < hi[1]))[0]
        iz = np.where((CROWN_LAYERS[1:] > lo[2]) & (CROWN_LAYERS[:-1] < hi[2]))[0]
        held[np.ix_(iz, iy, ix)] = True
    held[0] = True
    return ~held


def assert_crowns_keep_their_leaves_inside(manager, forward, placement, photons=400_000, scene="crowns"):
    """forward(scene, cells, layers, photons) -> grid [layers, cells, cells] of absorption: no cell that holds no
    voxel gets leaf absorption. Rays through a voxel's edge, which the intersector may class as crossing one face
    there and not the other, once kept paths in voxels they had left or never entered (1M photons: crowns 25 cells
    on the CPU and 7 on Vulkan, isolated voxels without a tile 4 and 3). Before that, grazing crossings missed the
    next voxel's coincident face (200000 photons: 340-370 such cells on the CPU, 180 on Vulkan)."""
    voxels, tiled = VOXEL_SCENES[scene]
    grid_ = np.asarray(forward(build_crowns(manager, placement, voxels, tiled), CROWN_CELLS, CROWN_LAYERS, photons),
                       np.float64)
    outside = grid_[1:][cells_without_voxels(voxels)[1:]]
    assert np.count_nonzero(outside) == 0, (np.count_nonzero(outside), outside.sum() / grid_[1:].sum())

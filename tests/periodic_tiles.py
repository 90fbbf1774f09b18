"""A small canopy over a ground on a periodic tile, with leaves that cross the tile faces, built on any scene
manager on a tile or as explicit copies without a tile, and the comparisons of the two that the periodic tile tests
of every backend make (a leaf reaches past a face by a few cm, sun paths through the canopy cross at most one tile,
so the outer copies of 5 x 5 leave nothing out that the error shows)."""
import math

import numpy as np
import pytest
from cpu.untiled_scenes import chunked_standard_error

TILE = 2.0
COPIES = 5
SUN_ZENITH, SUN_AZIMUTH = 30.0, 20.0
IRRADIANCE = 1000.0
TOP = 1.3  # above every leaf: periodic photons start here
NO_NORMALS = np.zeros((0, 3), np.float32)
LEAF_TRIANGLES = 60
BOX_TRIANGLES = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                          [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])


def leaves(seed=5, count=30, side=0.3, inside=False):
    """Square leaves of random tilt between 0.3 and 1.0 m; their centres spread a little past the tile, so that
    about a third of them cross a face (inside: all within the tile)."""
    rng = np.random.default_rng(seed)
    spread = (0.25, TILE - 0.25) if inside else (-0.1, TILE + 0.1)
    centres = np.column_stack([rng.uniform(*spread, count), rng.uniform(*spread, count),
                               rng.uniform(0.3, 1.0, count)])
    vertices, triangles = [], []
    for k, c in enumerate(centres):
        a = rng.normal(size=3)
        a /= np.linalg.norm(a)
        b = np.cross(a, rng.normal(size=3))
        b /= np.linalg.norm(b)
        h = side / 2
        vertices += [c - h * a - h * b, c + h * a - h * b, c + h * a + h * b, c - h * a + h * b]
        triangles += [[4 * k, 4 * k + 1, 4 * k + 2], [4 * k, 4 * k + 2, 4 * k + 3]]
    assert len(triangles) == LEAF_TRIANGLES
    return np.float32(vertices), np.int32(triangles)


def box(lo, hi):
    c = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], np.float32)[[0, 1, 3, 2, 4, 5, 7, 6]]
    return np.float32(lo) + c * (np.float32(hi) - np.float32(lo)), BOX_TRIANGLES


GROUND = (np.float32([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]]), np.int32([[0, 1, 2], [0, 2, 3]]))
# A medium that only switches the photons to the turbid walk: tiny and nearly empty.
UNUSED_MEDIUM = (box((0.2, 0.2, 1.2), (0.25, 0.25, 1.25)), 1e-6)
# A turbid crown crossing the x = 0 face, and one inside the tile.
CROWN = (box((-0.3, 0.6, 0.2), (0.4, 1.4, 0.9)), 2.0)
INSIDE_CROWN = (box((0.3, 0.6, 0.2), (1.0, 1.4, 0.9)), 2.0)


def add_mesh(scene, shape, material, vertex_normals=False):
    """vertex_normals: each vertex gets the normal of its last triangle (the face normal of a flat leaf or
    ground), for managers that need one normal per vertex."""
    vertices, triangles = shape
    normals = NO_NORMALS
    if vertex_normals:
        faces = np.cross(vertices[triangles[:, 1]] - vertices[triangles[:, 0]],
                         vertices[triangles[:, 2]] - vertices[triangles[:, 0]])
        normals = np.zeros_like(vertices)
        normals[triangles.ravel()] = np.repeat(faces / np.linalg.norm(faces, axis=1)[:, None], 3, axis=0)
    return scene.add_mesh(vertices, np.float32(normals), triangles, material)


def build(manager, copies, canopy=True, medium=None, ground_reflectance=0.2, vertex_normals=False, inside=False):
    """The tile's ground and canopy (and medium: (mesh, leaf area density)) in the scene manager() makes, on a
    tile when copies is 1, else as copies x copies copies; returns the scene and the central copy's instance ids
    (ground, canopy or medium). inside: the canopy lies within the tile."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([IRRADIANCE, ground_reflectance, 0.4, 0.3, 0.4, 0.1, 0.1, 0.1]))
    ground_material = s.add_material(0, 1)
    leaf_material = s.add_material(13, 2, [0.4, 0.4])
    meshes = [add_mesh(s, GROUND, ground_material, vertex_normals)]
    if canopy:
        meshes.append(add_mesh(s, leaves(inside=inside), leaf_material, vertex_normals))
    if medium is not None:
        medium_material = s.add_material(13, 5, [0.1, 0.1])
        meshes.append(add_mesh(s, medium[0], medium_material, vertex_normals))
        s.set_optical_turbid_media([medium[1]], [0], [1], [0.05], [-1, -1, 0])
    r = copies // 2
    central = None
    for i in range(-r, r + 1):
        for j in range(-r, r + 1):
            xform = np.float32([1, 0, 0, i * TILE, 0, 1, 0, j * TILE, 0, 0, 1, 0])
            ids = [s.add_instance_xform(mesh, xform) for mesh in meshes]
            if i == j == 0:
                central = ids
    th, ph = math.radians(SUN_ZENITH), math.radians(SUN_AZIMUTH)
    s.set_emitter(0, np.float32([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)]), 0)
    s.set_measurement_plane(TOP)
    if copies == 1:
        s.set_repetitive(100, TILE, TILE)
    s.build()
    # Orthographic nadir view of the (central) tile.
    camera = np.eye(4)
    camera[:3, 1], camera[:3, 3] = [0, -1, 0], [TILE / 2, TILE / 2, 5.0]
    s.set_sensor(0, 16, 16, TILE, TILE, np.float32(camera.ravel()))
    return s, central


def assert_backward_matches_copies(manager, render, medium):
    """The backward image of the tile against the central copy's, per pixel and in the mean; render(scene) gives
    the result with its standard error."""
    (tiled, se_tiled), (copied, se_copied) = [
        (np.asarray(r["payload"], np.float64).ravel(), np.asarray(r["standard_error"], np.float64).ravel())
        for r in (render(build(manager, copies, medium=medium)[0]) for copies in (1, COPIES))]
    sigma = np.sqrt(se_tiled**2 + se_copied**2)
    assert np.all(np.abs(tiled - copied) < 4 * sigma + 1e-4 * copied)
    z = (tiled.mean() - copied.mean()) / (math.sqrt(np.sum(sigma**2)) / tiled.size)
    assert abs(z) < 4


def bounded_sigma(value, incident, photons):
    """Standard error of a tally that each photon adds at most its energy to (a variable within [0, 1] per
    photon has variance at most p (1 - p))."""
    p = min(max(value / incident, 0.0), 1.0)
    return incident * math.sqrt(p * (1 - p) / photons)


def assert_forward_matches_copies(manager, forward, medium, photons=100_000):
    """Absorption of the central copy's ground and canopy on the tile and among the copies, and the tile's energy
    closure; forward(scene, photons) gives the per-triangle result. Each photon carries at most its own energy
    into any tally until roulette lifts its weight (the CPU runs without, OptiX from the third scattering, which few
    photons here reach), so the bounded error holds."""
    cos_sun = math.cos(math.radians(SUN_ZENITH))
    per_copy = 2 + LEAF_TRIANGLES + (len(BOX_TRIANGLES) if medium is not None else 0)
    tallies = {}
    for copies in (1, COPIES):
        scene, central = build(manager, copies, medium=medium)
        result = forward(scene, photons)
        leaf = np.asarray(result["leaf"], np.float64)[:, 0]
        first = central[0] // len(central) * per_copy
        incident = IRRADIANCE * cos_sun * (copies * TILE) ** 2
        tallies[copies] = (leaf[first:first + 2].sum(), leaf[first + 2:first + 2 + LEAF_TRIANGLES].sum(), incident)
        if copies == 1:
            # Everything entering the tile is absorbed or leaves upwards: nothing passes the ground (the
            # per-triangle tallies add in single precision).
            assert (leaf.sum() + result["albedo"][0]) / incident == pytest.approx(1.0, abs=1e-3)
    for k, name in enumerate(("ground", "canopy")):
        a, b = tallies[1][k], tallies[COPIES][k]
        sigma = math.hypot(bounded_sigma(a, tallies[1][2], photons), bounded_sigma(b, tallies[COPIES][2], photons))
        assert abs(a - b) < 4 * sigma, name


def assert_flux_matches_copies(manager, flux, medium, photons=40_000, vertex_normals=False):
    """The downwelling map of the tile against the central copy's, per cell within 4 combined standard errors (the
    copies' photons spread over all copies: 25 times as many), and the tile's energy closure where the result holds
    the totals; flux(scene, photons) gives the 4 x 4 flux result. The upwelling map is left out: an arrival in a
    neighbouring copy lies outside the copies' grid, so their upwelling counts fewer moves between cells."""
    maps, sigmas = [], []
    for copies in (1, COPIES):
        scene, _ = build(manager, copies, medium=medium, vertex_normals=vertex_normals)
        n = photons * copies**2
        result = flux(scene, n)
        maps.append(result["downwelling"])
        sigmas.append(chunked_standard_error(lambda m: flux(scene, m)["downwelling"], n))
        if copies == 1 and "grid" in result:
            absorbed = np.asarray(result["grid"], np.float64).sum() + float(result["terrain"][0])
            closure = (absorbed + float(result["escaped"][0])) / float(result["incident"][0])
            assert closure == pytest.approx(1.0, abs=1e-3)
    sigma = np.hypot(*sigmas)
    assert sigma.min() > 0.0
    z = (maps[0] - maps[1]) / sigma
    assert np.all(np.abs(z) < 4), z


def assert_measurement_plane_leaves_the_light_unchanged(manager, forward, photons=50_000, vertex_normals=False):
    """Photons start above both the measurement plane and the top of the scene: with the plane left at the ground,
    the canopy is lit as with the plane above it. forward(scene, photons) gives named tallies (W), each one a
    photon adds at most its energy to."""
    incident = IRRADIANCE * math.cos(math.radians(SUN_ZENITH)) * TILE**2
    tallies = []
    for plane in (TOP, 0.0):
        scene, _ = build(manager, 1, vertex_normals=vertex_normals)
        scene.set_measurement_plane(plane)
        tallies.append({name: np.asarray(value, np.float64).ravel() for name, value in forward(scene, photons).items()})
    for name, above in tallies[0].items():
        for k, (a, b) in enumerate(zip(above, tallies[1][name])):
            sigma = math.hypot(bounded_sigma(a, incident, photons), bounded_sigma(b, incident, photons))
            assert abs(a - b) < 4 * sigma + 1e-6 * incident, (name, k, a, b)

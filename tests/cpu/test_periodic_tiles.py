"""A periodic scene is an endless repetition of its tile: geometry that crosses a tile face is met inside the tile
from every side. Each scene is rendered once on a tile (set_repetitive) and once laid out as 5 x 5 explicit copies
without a tile; the central copy of the latter is the reference (a leaf reaches past a face by a few cm, sun paths
through the canopy cross at most one tile, so the outer copies leave nothing out that the error shows)."""
import math

import numpy as np
import pytest

TILE = 2.0
COPIES = 5
SUN_ZENITH, SUN_AZIMUTH = 30.0, 20.0
IRRADIANCE = 1000.0
TOP = 1.3  # above every leaf: periodic photons start here
NO_NORMALS = np.zeros((0, 3), np.float32)
LEAF_TRIANGLES = 60
BOX_TRIANGLES = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                          [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])


def leaves(seed=5, count=30, side=0.3):
    """Square leaves of random tilt between 0.3 and 1.0 m; their centres spread a little past the tile, so that
    about a third of them cross a face."""
    rng = np.random.default_rng(seed)
    centres = np.column_stack([rng.uniform(-0.1, TILE + 0.1, count), rng.uniform(-0.1, TILE + 0.1, count),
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
# A turbid crown crossing the x = 0 face.
CROWN = (box((-0.3, 0.6, 0.2), (0.4, 1.4, 0.9)), 2.0)


def add_mesh(scene, shape, material):
    vertices, triangles = shape
    return scene.add_mesh(vertices, NO_NORMALS, triangles, material)


def build(vora, copies, canopy=True, medium=None, ground_reflectance=0.2):
    """The tile's ground and canopy (and medium: (mesh, leaf area density)), on a tile when copies is 1, else as
    copies x copies copies; returns the scene and the central copy's instance ids (ground, canopy or medium)."""
    s = vora.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([IRRADIANCE, ground_reflectance, 0.4, 0.3, 0.4, 0.1, 0.1, 0.1]))
    ground_material = s.add_material(0, 1)
    leaf_material = s.add_material(13, 2, [0.4, 0.4])
    meshes = [add_mesh(s, GROUND, ground_material)]
    if canopy:
        meshes.append(add_mesh(s, leaves(), leaf_material))
    if medium is not None:
        medium_material = s.add_material(13, 5, [0.1, 0.1])
        meshes.append(add_mesh(s, medium[0], medium_material))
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


def backward(vora, scene):
    result = vora.simulate_cpu(scene, 48, 16, outputs=["standard_error"])
    return np.asarray(result["payload"], np.float64).ravel(), np.asarray(result["standard_error"], np.float64).ravel()


@pytest.mark.parametrize("medium", [None, CROWN], ids=["canopy", "turbid_crown"])
def test_backward_image_matches_explicit_copies(vora, medium):
    tiled, se_tiled = backward(vora, build(vora, 1, medium=medium)[0])
    copied, se_copied = backward(vora, build(vora, COPIES, medium=medium)[0])
    sigma = np.sqrt(se_tiled**2 + se_copied**2)
    assert np.all(np.abs(tiled - copied) < 4 * sigma + 1e-4 * copied)
    z = (tiled.mean() - copied.mean()) / (math.sqrt(np.sum(sigma**2)) / tiled.size)
    assert abs(z) < 4


def forward(hooks, scene, photons):
    """Photons without roulette, so that each carries at most its own energy into any tally."""
    return hooks.render_forward(scene, 1, 1, [-1.0, 0.1, 3.0], photons, per_leaf=True, max_depth=100,
                                rr_depth=100, brf_directions=[0, 0, 1])


def central_tallies(result, central, per_copy):
    """Absorbed by the central copy's ground and canopy; per_copy: the triangles of one copy."""
    leaf = np.asarray(result["leaf"], np.float64)[:, 0]
    first = central[0] // len(central) * per_copy
    ground = leaf[first:first + 2].sum()
    canopy = leaf[first + 2:first + 2 + LEAF_TRIANGLES].sum()
    return ground, canopy


def bounded_sigma(value, incident, photons):
    """Standard error of a tally that each photon adds at most its energy to (a variable within [0, 1] per
    photon has variance at most p (1 - p))."""
    p = min(max(value / incident, 0.0), 1.0)
    return incident * math.sqrt(p * (1 - p) / photons)


@pytest.mark.parametrize("medium", [None, UNUSED_MEDIUM], ids=["plain_walk", "unused_medium"])
def test_forward_absorption_and_closure_match_explicit_copies(vora, hooks, medium):
    photons = 100_000
    cos_sun = math.cos(math.radians(SUN_ZENITH))
    incident = {1: IRRADIANCE * cos_sun * TILE**2, COPIES: IRRADIANCE * cos_sun * (COPIES * TILE) ** 2}
    per_copy = 2 + LEAF_TRIANGLES + (len(BOX_TRIANGLES) if medium is not None else 0)
    tallies = {}
    for copies in (1, COPIES):
        scene, central = build(vora, copies, medium=medium)
        result = forward(hooks, scene, photons)
        tallies[copies] = central_tallies(result, central, per_copy)
        if copies == 1:
            # Everything entering the tile is absorbed or leaves upwards: nothing passes the ground (the
            # per-triangle tallies add in single precision).
            absorbed = np.asarray(result["leaf"], np.float64).sum()
            assert (absorbed + result["albedo"][0]) / incident[1] == pytest.approx(1.0, abs=1e-3)
    for k, name in enumerate(("ground", "canopy")):
        a, b = tallies[1][k], tallies[COPIES][k]
        sigma = math.hypot(bounded_sigma(a, incident[1], photons), bounded_sigma(b, incident[COPIES], photons))
        assert abs(a - b) < 4 * sigma, name


def test_unused_medium_changes_nothing(vora, hooks):
    """The turbid walk crosses the tile faces by the plain walk's rule: a medium no photon enters changes the
    ground's and the canopy's absorption and the light leaving upwards by no more than their errors."""
    photons = 50_000
    incident = IRRADIANCE * math.cos(math.radians(SUN_ZENITH)) * TILE**2
    plain = forward(hooks, build(vora, 1)[0], photons)
    turbid = forward(hooks, build(vora, 1, medium=UNUSED_MEDIUM)[0], photons)
    for name, a, b in [("ground", *(np.asarray(r["leaf"], np.float64)[:2].sum() for r in (plain, turbid))),
                       ("canopy", *(np.asarray(r["leaf"], np.float64)[2:2 + LEAF_TRIANGLES].sum()
                                    for r in (plain, turbid))),
                       ("upwards", plain["albedo"][0], turbid["albedo"][0])]:
        assert abs(a - b) < 4 * math.sqrt(2) * bounded_sigma(a, incident, photons), name


@pytest.mark.parametrize("zenith", [45.0, 60.0, 75.0])
def test_no_photon_passes_a_black_ground_covering_the_tile(vora, hooks, zenith):
    """Photons cross the tile faces just above the ground and still meet it, with and without a medium."""
    for medium in (None, UNUSED_MEDIUM):
        scene, _ = build(vora, 1, canopy=False, medium=medium, ground_reflectance=0.0)
        th = math.radians(zenith)
        scene.update_emitter_direction(np.float32([math.sin(th), 0.0, math.cos(th)]))
        photons = 50_000
        result = forward(hooks, scene, photons)
        incident = IRRADIANCE * math.cos(th) * TILE**2
        ground = np.asarray(result["leaf"], np.float64)[:2].sum()
        assert ground / incident == pytest.approx(1.0, abs=1e-6)


def test_geometry_reaching_past_a_neighbouring_tile_is_refused(vora):
    scene, _ = build(vora, 1, canopy=False)
    far = add_mesh(scene, box((2.5 * TILE, 0.5, 0.5), (2.5 * TILE + 0.3, 0.8, 0.8)), 0)
    scene.add_instance(far)
    scene.build()
    with pytest.raises(ValueError, match="more than one tile past a face"):
        vora.simulate_cpu(scene, 1, 1)

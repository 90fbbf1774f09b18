"""Periodic scenes taller than their tile, on every backend, against geometry's closed forms.

Black roof strips cover the half x < 5 of a 10 m tile at a height H over a grey ground, the sun in the x-z
plane: the strips repeat without a gap along y, so exactly half of the ground lies in their shadow at any sun
angle and height, and the ground absorbs (1 - rho) E cos / 2 of the sun; what the ground reflects meets a black
strip or leaves the scene, and never comes back. A nadir camera sees the strips black and the ground's half
x > 5 lit where the shadow (shifted by H tan(sun zenith)) leaves it. A uniform sky lights the strips' plane
evenly: half of it passes between the strips, and all of that reaches the ground."""
import hashlib
import math
import time

import numpy as np
import pytest
from scipy import special

from periodic_tiles import add_mesh
from test_cross_backend import backend_of
from test_voxel_media import Grid
from turbid_shapes import box as turbid_box

BACKENDS = ["cpu", "vulkan", "optix"]
SUN = 1000.0
SKY = 50.0
GROUND = 0.5
TILE = 10.0
SQUARE = np.int32([[0, 1, 2], [0, 2, 3]])


def square(x0, y0, x1, y1, z):
    return np.float32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]])


def sun_direction(zenith):
    t = math.radians(zenith)
    return np.float32([math.sin(t), 0.0, math.cos(t)])


def scene(manager, meshes, count, tile=TILE, zenith=0.0, sky=False):
    """meshes: (vertices, reflectance) squares, placed as they are on a periodic tile; built."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    for i, (v, reflectance) in enumerate(meshes):
        manager.add_material(0, i, [])
        manager.add_mesh(v, np.float32(np.tile([0, 0, 1], (4, 1))), SQUARE, i)
        manager.add_instance(i, 0.0, 0.0, 0.0)
    n = len(meshes)
    manager.upload_spectral_params(np.float32([m[1] for m in meshes] + [SUN, SKY]))
    manager.set_emitter(0, sun_direction(zenith), n)
    if sky:
        manager.set_sky(n + 1)
    manager.set_repetitive(count, tile, tile)
    manager.build()
    return manager


def roof_strips(manager, height, count, zenith=0.0, sky=False):
    return scene(manager, [(square(0, 0, TILE, TILE, 0.0), GROUND), (square(0, 0, TILE / 2, TILE, height), 0.0)],
                 count, zenith=zenith, sky=sky)


def lit_visible_ground(height, zenith):
    """Share of a nadir view of the tile that shows sunlit ground: the ground x in (5, 10) whose point
    x + H tan(zenith) towards the sun passes the strips, (x + s) mod 10 in (5, 10)."""
    s = (height * math.tan(math.radians(zenith))) % TILE
    x = (np.arange(200_000) + 0.5) / 200_000 * TILE / 2 + TILE / 2
    return float(np.mean((x + s) % TILE >= TILE / 2)) / 2


def ground_absorbed(result):
    return float(np.asarray(result["leaf"], np.float64)[:2].sum())


def photon_sigma(value, incident, photons):
    p = min(max(value / incident, 0.0), 1.0)
    return incident * math.sqrt(max(p * (1 - p), 1e-4) / photons)


PHOTONS = 40_000
ROOFS = [(height, zenith, count) for height in (2.0, 30.0, 300.0) for zenith in (0.0, 60.0, 70.0, 80.0)
         for count in (1, 8)]


@pytest.mark.parametrize("height,zenith,count", ROOFS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_roof_strips_shade_half_the_ground_forward(vora, hooks, backend, height, zenith, count):
    b = backend_of(backend, vora, hooks)
    s = roof_strips(b.manager(), height, count, zenith)
    incident = SUN * math.cos(math.radians(zenith)) * TILE * TILE
    expected = (1 - GROUND) * incident / 2
    got = ground_absorbed(b.forward(s, PHOTONS, 1.0, per_leaf=True))
    assert abs(got - expected) < 4 * photon_sigma(expected, incident, PHOTONS), (got, expected)


@pytest.mark.parametrize("height,zenith,count", ROOFS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_roof_strips_shade_half_the_ground_backward(vora, hooks, backend, height, zenith, count):
    b = backend_of(backend, vora, hooks)
    s = roof_strips(b.manager(), height, count, zenith)
    camera = np.eye(4)
    camera[:3, 3] = [TILE / 2, TILE / 2, height + 10.0]
    s.set_sensor(0, 32, 32, TILE, TILE, np.float32(camera).ravel())
    image, error = b.backward(s, 16, 4)
    lit = GROUND * SUN * float(sun_direction(zenith)[2]) / math.pi
    expected = lit * lit_visible_ground(height, zenith)
    # Each pixel's samples are lit or not: a mean of 0/1 draws scaled by lit.
    sigma = lit * math.sqrt(0.25 / (32 * 32 * 16))
    assert abs(float(np.mean(image)) - expected) < 4 * sigma + 1e-4 * lit, (float(np.mean(image)), expected)


@pytest.mark.parametrize("height,count", [(2.0, 1), (30.0, 1), (30.0, 8), (300.0, 8)])
@pytest.mark.parametrize("backend", BACKENDS)
def test_roof_strips_under_a_sky_lose_nothing(vora, hooks, backend, height, count):
    b = backend_of(backend, vora, hooks)
    s = roof_strips(b.manager(), height, count, sky=True)
    incident = math.pi * SKY * TILE * TILE
    expected = (1 - GROUND) * incident / 2
    got = ground_absorbed(b.forward(s, PHOTONS, 0.0, per_leaf=True))
    assert abs(got - expected) < 4 * photon_sigma(expected, incident, PHOTONS), (got, expected)


def total_absorbed(result):
    return float(np.asarray(result["leaf"], np.float64).sum())


def box_faces(lo, hi):
    """The six faces of an axis-aligned box as squares (vertices, triangles), normals out."""
    c = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], np.float64)[[0, 1, 3, 2, 4, 5, 7, 6]]
    v = np.float32(np.float64(lo) + c * (np.float64(hi) - np.float64(lo)))
    t = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    return v, t


def flat_normals(v, t):
    """One normal per vertex, its triangle's (the vertices of a box's faces are shared: the last face wins)."""
    faces = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    normals = np.zeros_like(v)
    normals[t.ravel()] = np.repeat(faces / np.linalg.norm(faces, axis=1)[:, None], 3, axis=0)
    return np.float32(normals)


def closed_black_scene(manager, tile, count, zenith, azimuth, extra, x0=0.0):
    """A black ground covering the tile (from x0, x0) and black meshes extra ((vertices, triangles)), sun only:
    every photon entering the tile is absorbed by one of them."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.0, SUN]))
    black = manager.add_material(0, 0, [])
    shapes = [(square(x0, x0, x0 + tile, x0 + tile, 0.0), SQUARE)] + extra
    for v, t in shapes:
        manager.add_instance(manager.add_mesh(v, flat_normals(v, t), t, black), 0.0, 0.0, 0.0)
    th, ph = math.radians(zenith), math.radians(azimuth)
    manager.set_emitter(0, np.float32([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)]), 1)
    manager.set_repetitive(count, tile, tile)
    manager.build()
    return manager, SUN * math.cos(th) * tile * tile


TALL_AND_THIN = {
    # A 30 m mast 10 cm thick on the 10 m tile, count 8, sun at 70 degrees.
    "mast": (10.0, 8, 70.0, 20.0, [box_faces((4.95, 4.95, 0.0), (5.05, 5.05, 30.0))]),
    # A 1 cm speck 1 km over a 4 m tile, count 50, sun at 60 degrees.
    "speck": (4.0, 50, 60.0, 35.0, [(square(2.0, 2.0, 2.01, 2.01, 1000.0), SQUARE)]),
}


@pytest.mark.parametrize("case", sorted(TALL_AND_THIN))
@pytest.mark.parametrize("backend", BACKENDS)
def test_tall_thin_scenes_lose_no_light(vora, hooks, backend, case):
    b = backend_of(backend, vora, hooks)
    tile, count, zenith, azimuth, extra = TALL_AND_THIN[case]
    s, incident = closed_black_scene(b.manager(), tile, count, zenith, azimuth, extra)
    assert total_absorbed(b.forward(s, 20_000, 1.0, per_leaf=True)) / incident == pytest.approx(1.0, abs=1e-4)


# Masts walked face by face on the CPU: the tall one above, and a 1 cm mast 3 m tall on a 1 m tile at sun 85.
# Their forward (one layer up the mast) and flux results at fixed seeds, bit for bit as the walk gave them before
# its per-face step was reworked for speed.
MASTS = {
    "mast": (TALL_AND_THIN["mast"], 30.0, {"forward": "262eb3e036cb6f6f", "flux": "1a4dc25a168b3b3c"}),
    "short mast": ((1.0, 8, 85.0, 20.0, [box_faces((0.495, 0.495, 0.0), (0.505, 0.505, 3.0))]), 3.0,
                   {"forward": "0e535c58bb683e52", "flux": "8bebc27121f00869"}),
}


def result_digest(result):
    """The bytes of a render's values, in the order of their keys."""
    values = [np.ascontiguousarray(np.asarray(result[k])) for k in sorted(result) if not isinstance(result[k], dict)]
    return hashlib.sha256(b"".join(v.tobytes() for v in values)).hexdigest()[:16]


@pytest.mark.parametrize("mode", ["forward", "flux"])
@pytest.mark.parametrize("case", sorted(MASTS))
def test_masts_walked_face_by_face_keep_their_results(vora, case, mode):
    (tile, count, zenith, azimuth, extra), height, digests = MASTS[case]
    s, _ = closed_black_scene(vora.EmbreeSceneManager(), tile, count, zenith, azimuth, extra)
    if mode == "forward":
        result = vora.simulate_forward_cpu(s, 2, 2, np.float32([0.0, height]), 20_000, 1, per_leaf=True,
                                           max_depth=8)
    else:
        result = vora.simulate_flux_cpu(s, 2, 2, 20_000, 1, max_depth=8)
    assert result_digest(result) == digests[mode]


# The strip scene scaled to tiles from 1 cm to 1 m: the strip 0.3 tile up, the sun at 50 degrees.
SMALL_TILES = [0.01, 0.03, 0.3, 1.0]


def scaled_strip(manager, tile, zenith):
    return scene(manager, [(square(0, 0, tile, tile, 0.0), GROUND), (square(0, 0, tile / 2, tile, 0.3 * tile), 0.0)],
                 8, tile=tile, zenith=zenith)


@pytest.mark.parametrize("tile", SMALL_TILES)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_strip_shades_small_tiles_exactly(vora, hooks, backend, tile):
    b = backend_of(backend, vora, hooks)
    zenith = 50.0
    s = scaled_strip(b.manager(), tile, zenith)
    camera = np.eye(4)
    camera[:3, 3] = [tile / 2, tile / 2, tile]
    s.set_sensor(0, 32, 32, tile, tile, np.float32(camera).ravel())
    image, _ = b.backward(s, 16, 4)
    lit = GROUND * SUN * float(sun_direction(zenith)[2]) / math.pi
    share = lit_visible_ground(0.3 * tile / tile * TILE, zenith)  # the same shares as the 10 m scene's
    sigma = lit * math.sqrt(0.25 / (32 * 32 * 16))
    assert abs(float(np.mean(image)) - lit * share) < 4 * sigma + 1e-4 * lit
    incident = SUN * math.cos(math.radians(zenith)) * tile * tile
    got = ground_absorbed(b.forward(s, PHOTONS, 1.0, per_leaf=True))
    expected = (1 - GROUND) * incident / 2
    assert abs(got - expected) < 4 * photon_sigma(expected, incident, PHOTONS), (got, expected)


@pytest.mark.parametrize("shift", [0.0, -0.5, 1.0], ids=["origin", "centred", "offset"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_strip_over_a_huge_tile_takes_half_the_light(vora, hooks, backend, shift):
    """A 1e7 m tile, the black strip 3e6 m up: photons start above it, not in its plane; the scene placed at the
    origin, centred on it, or shifted by a tile (vertices 2e7 m out)."""
    b = backend_of(backend, vora, hooks)
    tile = 1e7
    x0 = shift * tile
    s, incident = closed_black_scene(b.manager(), tile, 8, 30.0, 0.0, [(square(x0, x0, x0 + tile / 2, x0 + tile, 3e6),
                                                                         SQUARE)], x0)
    leaf = np.asarray(b.forward(s, 20_000, 1.0, per_leaf=True)["leaf"], np.float64)
    assert leaf[2:].sum() / incident == pytest.approx(0.5, abs=4 * math.sqrt(0.25 / 20_000))
    assert leaf.sum() / incident == pytest.approx(1.0, abs=1e-4)


@pytest.mark.parametrize("update", ["refit_ias", "build_reuse_gas"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_moved_plate_is_lit_from_above_its_new_height(vora, hooks, backend, update):
    """A black 4 m plate moved from 1 m to 3 m over the ground takes the sun on its whole top: photons start
    above where it now stands."""
    b = backend_of(backend, vora, hooks)
    plate = (square(-2, -2, 2, 2, 0.0), SQUARE)
    s, incident = closed_black_scene(b.manager(), TILE, 8, 30.0, 0.0, [plate])
    move = lambda z: np.float32([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, z])
    s.update_instance_transform(1, move(1.0))
    getattr(s, update)()
    s.update_instance_transform(1, move(3.0))
    getattr(s, update)()
    leaf = np.asarray(b.forward(s, 20_000, 1.0, per_leaf=True)["leaf"], np.float64)
    share = 16.0 / TILE**2
    assert leaf[2:].sum() / incident == pytest.approx(share, abs=4 * math.sqrt(share * (1 - share) / 20_000))


def medium_scene(manager, medium, zenith):
    """A black ground covering the tile under a turbid medium (vertices, triangles) of black leaves standing
    on it; built."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.0, 0.0, 0.0, SUN]))
    ground = manager.add_material(0, 0, [])
    leaves = manager.add_material(13, 0, [0.0, 0.0])
    for (v, t), material in (((square(0, 0, TILE, TILE, 0.0), SQUARE), ground), (medium, leaves)):
        manager.add_instance(manager.add_mesh(v, flat_normals(v, t), t, material), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media([0.5], [0], [1], [0.05], [-1, 0])
    manager.set_emitter(0, sun_direction(zenith), 3)
    manager.set_repetitive(8, TILE, TILE)
    manager.build()
    return manager


MEDIA_ON_THE_GROUND = {
    "box across the corner": box_faces((-2.0, -2.0, 0.0), (3.0, 3.0, 2.0)),
    "layer filling the tile": box_faces((0.0, 0.0, 0.0), (TILE, TILE, 2.0)),
}


@pytest.mark.parametrize("zenith", [40.0, 70.0])
@pytest.mark.parametrize("medium", sorted(MEDIA_ON_THE_GROUND))
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_medium_on_the_ground_lets_nothing_through_it(vora, hooks, backend, medium, zenith):
    b = backend_of(backend, vora, hooks)
    s = medium_scene(b.manager(), MEDIA_ON_THE_GROUND[medium], zenith)
    result = b.forward(s, 100_000, 1.0)
    assert float(np.asarray(result["escaped"], np.float64).sum()) == 0.0


def turbid_layer(manager, tile, depth, g_lai, zenith, ground, count=100_000, leaf=0.0):
    """Spherical leaves (G LAI = g_lai; reflectance and transmittance `leaf`, black by default) in one box filling
    the tile up to depth, its sides in the tile faces, over a ground of reflectance `ground`; lit by the sun at
    zenith (20 degrees off the x axis), or by a uniform sky alone when zenith is None; a nadir camera over the tile;
    built. Without a leaf size there is no hot spot, so a camera ray and a sun ray are attenuated apart. The
    default count lets a near-level sky path cross tiles until the layer takes it."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([ground, leaf, leaf, leaf, 0.0 if zenith is None else SUN, SKY]))
    soil = manager.add_material(0, 0, [])
    leaves = manager.add_material(13, 1, [leaf, leaf])
    layer = box_faces((0.0, 0.0, 0.0), (tile, tile, depth))
    manager.add_instance(manager.add_mesh(square(0, 0, tile, tile, 0.0), np.float32(np.tile([0, 0, 1], (4, 1))),
                                          SQUARE, soil), 0.0, 0.0, 0.0)
    manager.add_instance(manager.add_mesh(layer[0], flat_normals(*layer), layer[1], leaves), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media([g_lai / (0.5 * depth)], [0], [1], [0.0], [-1, 0])
    th, ph = math.radians(zenith or 0.0), math.radians(20.0)
    manager.set_emitter(0, np.float32([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)]), 4)
    if zenith is None:
        manager.set_sky(5)
    manager.set_repetitive(count, tile, tile)
    manager.build()
    camera = np.eye(4)
    camera[:3, 3] = [tile / 2, tile / 2, depth + 10.0]
    manager.set_sensor(0, 8, 8, tile, tile, np.float32(camera).ravel())
    return manager


def layer_transmittance(g_lai, zenith):
    """Share of the sun's beam (Beer's law) or of a uniform sky (2 E3) that passes the layer."""
    return 2.0 * special.expn(3, g_lai) if zenith is None else math.exp(-g_lai / math.cos(math.radians(zenith)))


# tile (m), depth (m), G LAI: a path crosses hundreds of tile faces, each where a side of the layer lies.
TILE_FILLING_LAYERS = [(0.1, 20.0, 0.5), (1.0, 50.0, 0.2)]
LAYER_LIGHTS = [70.0, 85.0, None]


# The sky alone at count 8: its paths within 0.57 degrees of the level cross the empty space between their start
# and the layer's top, and the layer, for free; they once passed the count there (1.5e-4 of the incident escaped).
@pytest.mark.parametrize("zenith,count", [(z, 100_000) for z in LAYER_LIGHTS] + [(None, 8)])
@pytest.mark.parametrize("tile,depth,g_lai", TILE_FILLING_LAYERS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_layer_filling_the_tile_follows_beers_law_forward(vora, hooks, backend, tile, depth, g_lai, zenith, count):
    b = backend_of(backend, vora, hooks)
    s = turbid_layer(b.manager(), tile, depth, g_lai, zenith, ground=0.0, count=count)
    photons = 10_000 if count > 8 else 60_000  # enough level paths to lose some past the count
    result = b.forward(s, photons, 0.0 if zenith is None else 1.0, per_leaf=True)
    incident = float(np.asarray(result["incident"], np.float64).sum())
    share = ground_absorbed(result) / incident
    p = layer_transmittance(g_lai, zenith)
    assert abs(share - p) < 4 * math.sqrt(p * (1 - p) / photons), (share, p)
    assert float(np.asarray(result["escaped"], np.float64).sum()) / incident < 1e-6


@pytest.mark.parametrize("tile,depth,g_lai", TILE_FILLING_LAYERS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_no_path_scattered_in_a_layer_filling_the_tile_passes_the_count(vora, hooks, backend, tile, depth, g_lai):
    """Grey leaves scatter about 1 % of their paths within 0.57 degrees of the level, where every face counts:
    inside the layer a leaf stops them, so a count of 8 loses nothing that a count of 100,000 keeps (the draws
    are the same: the tallies agree to their rounding). Count 8 once let 0.4 % of the incident escape."""
    b = backend_of(backend, vora, hooks)
    results = []
    for count in (8, 100_000):
        s = turbid_layer(b.manager(), tile, depth, g_lai, 40.0, ground=0.0, count=count, leaf=0.45)
        result = b.forward(s, 10_000, 1.0, per_leaf=True)
        results.append([float(np.asarray(result[key], np.float64).sum()) for key in ("leaf", "escaped", "incident")])
    assert results[0] == pytest.approx(results[1], rel=1e-5), results


@pytest.mark.parametrize("zenith", LAYER_LIGHTS)
@pytest.mark.parametrize("tile,depth,g_lai", TILE_FILLING_LAYERS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_layer_filling_the_tile_follows_beers_law_backward(vora, hooks, backend, tile, depth, g_lai, zenith):
    """The nadir image: the ground's reflection of what passed the layer, attenuated on its way up."""
    b = backend_of(backend, vora, hooks)
    s = turbid_layer(b.manager(), tile, depth, g_lai, zenith, ground=GROUND)
    image, error = (np.asarray(x, np.float64) for x in b.backward(s, 16, 4))
    lit = SKY * math.pi if zenith is None else SUN * math.cos(math.radians(zenith))
    expected = GROUND * lit / math.pi * layer_transmittance(g_lai, zenith) * math.exp(-g_lai)
    sigma = math.sqrt(np.sum(error**2)) / error.size
    assert abs(float(image.mean()) - expected) < 4 * sigma + 1e-5 * expected, (float(image.mean()), expected)


COLUMNS = 64


def slanted_striped_view(manager, tile, zenith):
    """A ground of a grey stripe (x < tile / 2) and a black one under the sun at the zenith, seen by an
    orthographic camera tilted by zenith about y (looking towards -x), 64 columns over one tile of ground around
    x = 0.3 tile; returns the scene and each column's exact value: the lit share of the ground x it covers."""
    scene(manager, [(square(0, 0, tile / 2, tile, 0.0), GROUND), (square(tile / 2, 0, tile, tile, 0.0), 0.0)], 1,
          tile=tile)
    th = math.radians(zenith)
    c, s, height, x0 = math.cos(th), math.sin(th), 10.0, 0.3 * tile
    camera = np.float32([[c, 0, s, x0 + height * math.tan(th)], [0, 1, 0, tile / 2], [-s, 0, c, height], [0, 0, 0, 1]])
    manager.set_sensor(0, COLUMNS, 4, tile * c, tile * c / 16, camera.ravel())
    # A camera x of l meets the ground at x0 + l / cos(zenith).
    edges = x0 + (np.arange(COLUMNS + 1) / COLUMNS - 0.5) * tile
    x = edges[:-1, None] + np.diff(edges)[:, None] * (np.arange(10_000) + 0.5) / 10_000
    return manager, GROUND * SUN / math.pi * np.mean(x % tile < tile / 2, axis=1)


def assert_columns_are(rendered, expected):
    """Each column of a backward render's (image, error) has the mean expected within 4 standard errors."""
    image, error = (np.asarray(x, np.float64)[..., 0] for x in rendered)
    column = image.mean(axis=0)
    sigma = np.sqrt(np.sum(error**2, axis=0)) / image.shape[0]
    wrong = np.flatnonzero(np.abs(column - expected) > 4 * sigma + 1e-4 * expected.max())
    assert wrong.size == 0, (wrong, column[wrong], expected[wrong])


@pytest.mark.parametrize("zenith", [30.0, 50.0, 70.0])
@pytest.mark.parametrize("tile", [0.01, 0.03, 1.0])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_slanted_camera_sees_the_stripes_where_they_lie(vora, hooks, backend, tile, zenith):
    b = backend_of(backend, vora, hooks)
    s, expected = slanted_striped_view(b.manager(), tile, zenith)
    assert_columns_are(b.backward(s, 64, 2), expected)


WALL_HEIGHT = 30.0
WALLS_IN_TILE_FACES = {  # a black wall of no thickness across a 1 m tile, lying in a tile face
    "x = 0": np.float32([[0, 0, 0], [0, 1, 0], [0, 1, WALL_HEIGHT], [0, 0, WALL_HEIGHT]]),
    "x = L": np.float32([[1, 0, 0], [1, 1, 0], [1, 1, WALL_HEIGHT], [1, 0, WALL_HEIGHT]]),
    "y = 0": np.float32([[0, 0, 0], [1, 0, 0], [1, 0, WALL_HEIGHT], [0, 0, WALL_HEIGHT]]),
}


def canyon_materials(manager, ground, sun=None):
    """One band: black and a ground of reflectance `ground`, under the sky, or the sun given its direction."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.0, ground, SKY, 0.0 if sun is None else SUN]))
    return manager.add_material(0, 0, []), manager.add_material(0, 1, [])


def lit_and_viewed(manager, sun, count):
    """The canyon under the sky alone or the sun alone, repeated over the 1 m tile, with a nadir camera; built."""
    manager.set_emitter(0, np.float32([0, 0, 1] if sun is None else sun), 3)
    if sun is None:
        manager.set_sky(2)
    manager.set_repetitive(count, 1.0, 1.0)
    manager.build()
    camera = np.eye(4)
    camera[:3, 3] = [0.5, 0.5, WALL_HEIGHT + 10.0]
    manager.set_sensor(0, 8, 8, 1.0, 1.0, np.float32(camera).ravel())
    return manager


def canyon(manager, wall, ground, sun=None):
    """The wall over a ground of reflectance `ground` covering the 1 m tile, count 1: an endless canyon 1 m wide
    between walls 30 m tall, under a uniform sky alone or, given its direction, the sun alone; a nadir camera over
    the tile; built."""
    black, soil = canyon_materials(manager, ground, sun)
    for v, material in ((square(0, 0, 1, 1, 0.0), soil), (wall, black)):
        normal = np.cross(v[1] - v[0], v[3] - v[0])
        normals = np.float32(np.tile(normal / np.linalg.norm(normal), (4, 1)))
        manager.add_instance(manager.add_mesh(v, normals, SQUARE, material), 0.0, 0.0, 0.0)
    return lit_and_viewed(manager, sun, 1)


def canyon_sky_view(s):
    """The sky's view factor from the canyon's floor at a distance s (m) from one wall (1 m between the walls):
    the half sum of the sines of the angles from the zenith to the two walls' tops."""
    h = WALL_HEIGHT
    return 0.5 * ((1 - s) / np.hypot(1 - s, h) + s / np.hypot(s, h))


@pytest.mark.parametrize("wall", sorted(WALLS_IN_TILE_FACES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_wall_in_a_tile_face_closes_the_canyon_forward(vora, hooks, backend, wall):
    b = backend_of(backend, vora, hooks)
    s = canyon(b.manager(), WALLS_IN_TILE_FACES[wall], 0.0)
    photons = 40_000
    share = ground_absorbed(b.forward(s, photons, 0.0, per_leaf=True)) / (math.pi * SKY)
    p = math.hypot(WALL_HEIGHT, 1.0) - WALL_HEIGHT
    assert abs(share - p) < 4 * math.sqrt(p * (1 - p) / photons), (share, p)


@pytest.mark.parametrize("wall", sorted(WALLS_IN_TILE_FACES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_wall_in_a_tile_face_closes_the_canyon_backward(vora, hooks, backend, wall):
    """Each pixel sees the floor lit by the sky through the canyon's opening: rho L F at the floor point it sees,
    a sample being rho L when its path from the floor leaves through the opening and 0 when it meets a wall."""
    b = backend_of(backend, vora, hooks)
    s = canyon(b.manager(), WALLS_IN_TILE_FACES[wall], GROUND)
    spp = 256
    image = np.asarray(b.backward(s, spp, 4)[0], np.float64)[..., 0]
    s_across = (np.arange(8_000) + 0.5) / 8_000
    pixels = canyon_sky_view(s_across).reshape(8, -1).mean(axis=1)
    columns = image.mean(axis=0) if wall.startswith("x") else image.mean(axis=1)
    sigma = GROUND * SKY * np.sqrt(pixels * (1 - pixels) / (spp * 8))
    assert np.all(np.abs(columns - GROUND * SKY * pixels) < 4 * sigma), (columns, GROUND * SKY * pixels)


@pytest.mark.parametrize("zenith", [89.0, 89.5, 89.9])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_sun_near_the_horizon_lights_the_photon_renders(vora, hooks, backend, zenith):
    """A black ground covering the tile takes all of E cos(zenith) X Y, in the forward and the flux render."""
    b = backend_of(backend, vora, hooks)
    s, incident = closed_black_scene(b.manager(), TILE, 8, zenith, 20.0, [])
    assert total_absorbed(b.forward(s, 4_000, 1.0, per_leaf=True)) / incident == pytest.approx(1.0, abs=1e-4)
    arrived = float(np.asarray(b.flux(s, 4_000, 1.0)["downwelling"], np.float64).sum())
    assert arrived / incident == pytest.approx(1.0, abs=1e-4)


@pytest.mark.parametrize("side", [1.0, -1.0])
@pytest.mark.parametrize("wall", sorted(WALLS_IN_TILE_FACES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_wall_in_a_tile_face_shades_the_canyon_from_either_side(vora, hooks, backend, wall, side):
    """A sun 30 degrees from the zenith across the wall: the walls' shadows, 17 m long, cover the floor."""
    b = backend_of(backend, vora, hooks)
    across = math.sin(math.radians(30.0)) * side
    sun = [across, 0.0, math.cos(math.radians(30.0))] if wall.startswith("x") else [0.0, across, math.cos(math.radians(30.0))]
    s = canyon(b.manager(), WALLS_IN_TILE_FACES[wall], GROUND, sun)
    assert float(np.max(b.backward(s, 16, 4)[0])) == 0.0
    assert ground_absorbed(b.forward(s, 4_000, 1.0, per_leaf=True)) == 0.0


BLOCK_WIDTH = 0.1
BLOCKS_IN_TILE_FACES = {  # an opaque black block 0.1 m thick across the 1 m tile, a side in a tile face
    "x = 0": ((0.0, 0.0, 0.0), (BLOCK_WIDTH, 1.0, WALL_HEIGHT)),
    "x = L": ((1.0 - BLOCK_WIDTH, 0.0, 0.0), (1.0, 1.0, WALL_HEIGHT)),
    "y = 0": ((0.0, 0.0, 0.0), (1.0, BLOCK_WIDTH, WALL_HEIGHT)),
}


def block_canyon(manager, block, ground, count):
    """The block over a ground of reflectance `ground` covering the 1 m tile: an endless canyon 0.9 m wide
    between blocks 30 m tall, under a uniform sky alone; a nadir camera over the tile; built."""
    black, soil = canyon_materials(manager, ground)
    v, t = box_faces(*block)
    manager.add_instance(manager.add_mesh(square(0, 0, 1, 1, 0.0), np.float32(np.tile([0, 0, 1], (4, 1))), SQUARE,
                                          soil), 0.0, 0.0, 0.0)
    manager.add_instance(manager.add_mesh(v, flat_normals(v, t), t, black), 0.0, 0.0, 0.0)
    return lit_and_viewed(manager, None, count)


def block_canyon_floor(block):
    """Where the canyon's floor starts across the tile (m) and its width."""
    lo, hi = block
    axis = 0 if hi[1] - lo[1] == 1.0 else 1
    return (hi[axis] if lo[axis] == 0.0 else 0.0), 1.0 - BLOCK_WIDTH


@pytest.mark.parametrize("count", [1, 8])
@pytest.mark.parametrize("block", sorted(BLOCKS_IN_TILE_FACES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_block_in_a_tile_face_closes_the_canyon(vora, hooks, backend, block, count):
    """The floor takes the sky through the opening, (sqrt(H^2 + W^2) - H) / W of it over the floor's width W,
    and each pixel of the nadir image sees the floor points under it lit by rho L F (the block's top black)."""
    b = backend_of(backend, vora, hooks)
    start, width = block_canyon_floor(BLOCKS_IN_TILE_FACES[block])
    photons = 40_000
    s = block_canyon(b.manager(), BLOCKS_IN_TILE_FACES[block], 0.0, count)
    share = ground_absorbed(b.forward(s, photons, 0.0, per_leaf=True)) / (math.pi * SKY)
    p = math.hypot(WALL_HEIGHT, width) - WALL_HEIGHT
    assert abs(share - p) < 4 * math.sqrt(p * (1 - p) / photons), (share, p)

    s = block_canyon(b.manager(), BLOCKS_IN_TILE_FACES[block], GROUND, count)
    spp = 256
    image = np.asarray(b.backward(s, spp, 4)[0], np.float64)[..., 0]
    across = (np.arange(8_000) + 0.5) / 8_000
    floor = (across >= start) & (across < start + width)
    d = np.clip((across - start) / width, 0.0, 1.0) * width
    view = 0.5 * ((width - d) / np.hypot(width - d, WALL_HEIGHT) + d / np.hypot(d, WALL_HEIGHT))
    pixels = np.where(floor, view, 0.0).reshape(8, -1).mean(axis=1)
    columns = image.mean(axis=0) if block.startswith("x") else image.mean(axis=1)
    sigma = GROUND * SKY * np.sqrt(pixels * (1 - pixels) / (spp * 8))
    assert np.all(np.abs(columns - GROUND * SKY * pixels) < 4 * sigma), (columns, GROUND * SKY * pixels)


# ---- scenes far taller than their tile ---------------------------------------------------------------------
# A path crosses for free the faces it needs to pass through the scene's heights at any height and tile size:
# a count of faces (16,384) once ended that, so that the sun reached nothing 10 km below a speck on a 1 m tile.


@pytest.mark.parametrize("tile, height", [(1.0, 1e4), (0.1, 1e3)])
@pytest.mark.parametrize("backend", BACKENDS)
def test_the_sun_reaches_a_ground_17000_faces_below_a_speck(vora, hooks, backend, tile, height):
    """A 1 cm black speck over a black ground, sun at 60 degrees: each sun photon crosses 17,321 faces on its way
    down, and every one is absorbed, nearly all of them by the ground."""
    b = backend_of(backend, vora, hooks)
    c = tile / 2
    speck = (square(c, c, c + 0.01, c + 0.01, height), SQUARE)
    s, incident = closed_black_scene(b.manager(), tile, 8, 60.0, 35.0, [speck])
    photons = 1000
    leaf = np.asarray(b.forward(s, photons, 1.0, per_leaf=True)["leaf"], np.float64)
    share = (0.01 / tile) ** 2
    assert leaf[:2].sum() / incident == pytest.approx(1.0 - share, abs=4 * math.sqrt(share / photons) + 1e-4)
    assert leaf.sum() / incident == pytest.approx(1.0, abs=1e-4)


@pytest.mark.parametrize("height", [1e3, 3e3])
@pytest.mark.parametrize("backend", BACKENDS)
def test_strips_kilometres_up_cast_their_shadow_at_the_exact_offset(vora, hooks, backend, height):
    """Black strips over half a 1 m tile, H up, sun at 70 degrees: the shadow on the ground lies H tan(70) away,
    2,747 and 8,242 faces along the sun ray. Every column of a nadir image of the ground's half x > 0.5 is lit or
    shaded as that offset says (the columns the shadow's edge crosses aside), and the whole image is the exact
    projection's mean."""
    b = backend_of(backend, vora, hooks)
    tile, zenith, columns = 1.0, 70.0, 64
    s = scene(b.manager(), [(square(0, 0, tile, tile, 0.0), GROUND), (square(0, 0, tile / 2, tile, height), 0.0)],
              8, tile=tile, zenith=zenith)
    camera = np.eye(4)
    camera[:3, 3] = [tile / 2, tile / 2, height + 10.0]
    s.set_sensor(0, columns, 4, tile, tile, np.float32(camera).ravel())
    image, _ = b.backward(s, 16, 4)
    lit = GROUND * SUN * float(sun_direction(zenith)[2]) / math.pi
    offset = (height * math.tan(math.radians(zenith))) % tile
    x = (np.arange(columns // 2) + 0.5) / columns * tile + tile / 2
    left, right = x - 0.5 * tile / columns, x + 0.5 * tile / columns
    inside = lambda a: (a + offset) % tile >= tile / 2
    # Pixels 2 mm or more from the shadow's edge (the float32 rounding of a 9 km sun ray is below 1 mm).
    sure = (inside(left - 2e-3) == inside(x)) & (inside(right + 2e-3) == inside(x))
    got = np.asarray(image, np.float64).reshape(-1, columns).mean(axis=0)[columns // 2:] / lit
    np.testing.assert_allclose(got[sure], inside(x)[sure].astype(float), atol=1e-4)
    share = sum(float(np.mean(inside(np.linspace(a, c, 1001)))) for a, c in zip(left, right)) / columns
    assert float(np.mean(image)) / lit == pytest.approx(share, abs=0.5 / columns)


def closed_black_scene_of(manager, tile, zenith, shapes):
    """closed_black_scene without its own ground: shapes ((vertices, triangles)) are the whole scene."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.0, SUN]))
    black = manager.add_material(0, 0, [])
    for v, t in shapes:
        manager.add_instance(manager.add_mesh(v, flat_normals(v, t), t, black), 0.0, 0.0, 0.0)
    manager.set_emitter(0, sun_direction(zenith), 1)
    manager.set_repetitive(8, tile, tile)
    manager.build()
    return manager


@pytest.mark.parametrize("renderer", ["forward", "flux"])
@pytest.mark.parametrize("height", [1e3, 3e3])
@pytest.mark.parametrize("backend", BACKENDS)
def test_strips_kilometres_up_cast_their_shadow_at_the_exact_offset_on_photons(vora, hooks, backend, height,
                                                                                renderer):
    """The strips' scene of the backward render above with a black ground of 64 columns, sun photons: each column
    absorbs (forward) or receives (flux) the sun through the shadow the strips cast H tan(70) away, and the offset
    that fits the columns best is the exact one within 5 mm."""
    b = backend_of(backend, vora, hooks)
    tile, zenith, columns, photons = 1.0, 70.0, 64, 32_000
    s = closed_black_scene_of(b.manager(), tile, zenith, [
        (np.float32([[[i / columns, 0, 0], [(i + 1) / columns, 0, 0], [(i + 1) / columns, tile, 0],
                      [i / columns, tile, 0]] for i in range(columns)]).reshape(-1, 3),
         (SQUARE[None] + 4 * np.arange(columns)[:, None, None]).reshape(-1, 3).astype(np.int32)),
        (square(0, 0, tile / 2, tile, height), SQUARE)])
    if renderer == "forward":
        got = np.asarray(b.forward(s, photons, 1.0, per_leaf=True)["leaf"], np.float64)[:2 * columns, 0]
        got = got.reshape(columns, 2).sum(axis=1)
    elif backend == "cpu":
        got = np.asarray(vora.simulate_flux_cpu(s, columns, 1, photons, 1)["downwelling"], np.float64)[0, :, 0]
    elif backend == "vulkan":
        got = np.asarray(s.simulate_flux(columns, 1, photons, 1)["downwelling"], np.float64)[0, :, 0]
    else:
        got = np.asarray(b.simulator.simulate_flux(s, columns, 1, photons, 1)["downwelling"], np.float64)[0, :, 0]
    got /= SUN * math.cos(math.radians(zenith)) * tile * tile / columns
    x = (np.arange(columns)[:, None] + (np.arange(1000) + 0.5) / 1000) / columns * tile
    lit = lambda offset: np.mean((x + offset) % tile >= tile / 2, axis=1)
    exact = (height * math.tan(math.radians(zenith))) % tile
    # The open half x > 0.5, where the shadow's edges lie.
    half = slice(columns // 2, columns)
    sigma = np.sqrt(np.maximum(lit(exact), 1 / 64) * columns / photons)[half]
    wrong = np.flatnonzero(np.abs(got[half] - lit(exact)[half]) > 4 * sigma)
    assert wrong.size == 0, (wrong, got[half][wrong], lit(exact)[half][wrong])
    offsets = exact + np.linspace(-0.05, 0.05, 1001)
    fitted = offsets[np.argmin([np.sum((got[half] - lit(o)[half]) ** 2) for o in offsets])]
    assert abs(fitted - exact) < 5e-3, (fitted, exact)


@pytest.mark.parametrize("height", [3e3, 1e4])
@pytest.mark.parametrize("backend", BACKENDS)
def test_photons_land_where_the_strips_shadow_falls_column_by_column(vora, hooks, backend, height):
    """The strips 3 km and 10 km over a 1 m tile, sun 70 degrees, over a black ground of 256 columns: each sun photon
    lands where its line meets the ground, 8,242 and 27,475 faces along, so every column absorbs the sun through
    the exact shadow of the strips' float32 heights under the float32 sun (photons once landed up to 4 mm off on
    Vulkan, where the next-tile point took an fma that lavapipe does not fuse: lit columns read 0.69)."""
    b = backend_of(backend, vora, hooks)
    tile, zenith, columns, photons = 1.0, 70.0, 256, 80_000
    edges = np.arange(columns + 1) / columns * tile
    ground = (np.float32([[[a, 0, 0], [c, 0, 0], [c, tile, 0], [a, tile, 0]]
                          for a, c in zip(edges, edges[1:])]).reshape(-1, 3),
              (SQUARE[None] + 4 * np.arange(columns)[:, None, None]).reshape(-1, 3).astype(np.int32))
    s = closed_black_scene_of(b.manager(), tile, zenith, [ground, (square(0, 0, tile / 2, tile, height), SQUARE)])
    got = np.asarray(b.forward(s, photons, 1.0, per_leaf=True)["leaf"], np.float64)[:2 * columns, 0]
    got = got.reshape(columns, 2).sum(axis=1) / (SUN * math.cos(math.radians(zenith)) * tile * tile / columns)
    d = sun_direction(zenith)
    offset = (float(np.float32(height)) * float(d[0]) / float(d[2])) % tile
    x = edges[:-1, None] + (np.arange(1000) + 0.5) / 1000 * tile / columns
    exact = np.mean((x + offset) % tile >= tile / 2, axis=1)
    sigma = np.sqrt(np.maximum(exact, 1 / 64) * columns / photons)
    wrong = np.flatnonzero(np.abs(got - exact) > 4 * sigma)
    assert wrong.size == 0, (wrong, got[wrong], exact[wrong])


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_measurement_plane_high_over_the_scene_changes_nothing(vora, hooks, backend):
    """Roof strips 2 m up over half a 0.5 m tile, sun at 85 degrees: half the ground lies in their shadow whatever
    the height of the plane the photons are aimed through."""
    b = backend_of(backend, vora, hooks)
    tile, zenith = 0.5, 85.0
    s = scene(b.manager(), [(square(0, 0, tile, tile, 0.0), GROUND), (square(0, 0, tile / 2, tile, 2.0), 0.0)],
              8, tile=tile, zenith=zenith)
    s.set_measurement_plane(1000.0)
    s.build()
    incident = SUN * math.cos(math.radians(zenith)) * tile * tile
    expected = (1 - GROUND) * incident / 2
    got = ground_absorbed(b.forward(s, PHOTONS, 1.0, per_leaf=True))
    assert abs(got - expected) < 4 * photon_sigma(expected, incident, PHOTONS), (got, expected)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_scene_sunk_a_kilometre_renders_as_at_the_ground(vora, hooks, backend):
    """The roof strips 1 m over a 1 m tile, sun at 60 degrees, at z = 0 and sunk to z = -1000: photons start just
    above the scene, so the empty kilometre above it costs no crossings (it took 20 to 100 times as long)."""
    b = backend_of(backend, vora, hooks)
    seconds = {}
    for z in (0.0, -1000.0):
        s = scene(b.manager(), [(square(0, 0, 1, 1, z), GROUND), (square(0, 0, 0.5, 1, z + 1.0), 0.0)], 8, tile=1.0,
                  zenith=60.0)
        runs = []
        for _ in range(3):  # the first one builds pipelines and caches
            start = time.process_time()
            got = ground_absorbed(b.forward(s, PHOTONS, 1.0, per_leaf=True))
            runs.append(time.process_time() - start)
        seconds[z] = min(runs[1:])
        incident = SUN * math.cos(math.radians(60.0))
        expected = (1 - GROUND) * incident / 2
        assert abs(got - expected) < 4 * photon_sigma(expected, incident, PHOTONS), (z, got, expected)
    assert seconds[-1000.0] < 1.5 * seconds[0.0] + 0.1, seconds


# Suns within a hair of the horizon, over a grey roof covering the tile at the scene's top: the sun ray from the
# roof makes no headway in float32 (5e-7 m a tile at z = 30) and counts every face it crosses, so the render ends
# and the roof is lit, rho E sun_z / pi.
LEVEL_SUNS = [(1.0, 0.0, 5e-8), (1.0, 0.0, 1e-6), (0.6, 0.8, 1e-7), (1.0, 0.0, 0.005)]


@pytest.mark.parametrize("height", [30.0, 3000.0])
@pytest.mark.parametrize("sun", LEVEL_SUNS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_roof_under_a_level_sun_renders_at_once(vora, hooks, backend, sun, height):
    b = backend_of(backend, vora, hooks)
    s = scene(b.manager(), [(square(0, 0, TILE, TILE, 0.0), GROUND), (square(0, 0, TILE, TILE, height), GROUND)], 8)
    d = np.float64(sun) / np.linalg.norm(sun)
    s.set_emitter(0, np.float32(d), 2)
    s.build()
    camera = np.eye(4)
    camera[:3, 3] = [TILE / 2, TILE / 2, height + 10.0]
    s.set_sensor(0, 2, 2, TILE, TILE, np.float32(camera).ravel())
    start = time.perf_counter()
    image, _ = b.backward(s, 1, 4)
    assert time.perf_counter() - start < 20.0
    np.testing.assert_allclose(np.asarray(image, np.float64), GROUND * SUN * float(np.float32(d[2])) / math.pi,
                               rtol=1e-4)


@pytest.mark.parametrize("tile", [10.0, 0.01])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_backward_render_under_a_horizon_sun_returns_at_any_count(vora, hooks, backend, tile):
    """Roof strips 0.3 tile over a grey ground, the sun at zenith 90 exactly (z = cos(pi/2) = 6.1e-17): a shadow
    ray from the ground runs level under the strips and passes its count in heights that hold nothing, told at
    once whatever the count (it walked 2^31 - 1 faces, 30 to 80 minutes a render). A horizontal surface takes
    E cos(90 degrees) of the sun, nothing: the image is the one of count 8."""
    b = backend_of(backend, vora, hooks)

    def build(count):
        s = scene(b.manager(), [(square(0, 0, tile, tile, 0.0), GROUND), (square(0, 0, tile / 2, tile, 0.3 * tile), 0.0)],
                  count, tile=tile)
        s.set_emitter(0, np.float32([1.0, 0.0, math.cos(math.pi / 2)]), 2)
        s.build()
        camera = np.eye(4)
        camera[:3, 3] = [tile / 2, tile / 2, tile + 10.0]
        s.set_sensor(0, 4, 4, tile, tile, np.float32(camera).ravel())
        return s

    image = endless_count_renders_at_once_as_count_8(b, build, 4)
    assert np.all(image <= GROUND * SUN * float(np.float32(math.cos(math.pi / 2))) / math.pi * (1 + 1e-5))


def endless_count_renders_at_once_as_count_8(b, build, depth):
    """The backward image of build(2^31 - 1), warm, within 2 processor s of build(8)'s (a render's work, which a
    busy machine does not stretch) and equal to it; returns it."""
    seconds, images = {}, {}
    for count in (8, 2**31 - 1):
        s = build(count)
        b.backward(s, 1, 2)  # pipelines and caches
        start = time.process_time()
        images[count] = np.asarray(b.backward(s, 4, depth)[0], np.float64)
        seconds[count] = time.process_time() - start
    assert seconds[2**31 - 1] < seconds[8] + 2.0, seconds
    np.testing.assert_array_equal(images[2**31 - 1], images[8])
    return images[8]


def turned(v, degrees, centre):
    """Vertices v turned about the vertical through centre (x, y)."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    x, y = np.float64(v[:, 0]) - centre[0], np.float64(v[:, 1]) - centre[1]
    return np.float32(np.c_[c * x - s * y + centre[0], s * x + c * y + centre[1], v[:, 2]])


def mesh_tree():
    """A closed trunk 4 cm thick and a closed crown (a squashed sphere 0.4 m wide) over it, as one mesh."""
    from turbid_shapes import uv_sphere
    crown, crown_triangles = uv_sphere(6, 8)
    trunk, trunk_triangles = box_faces((0.48, 0.48, 0.0), (0.52, 0.52, 0.25))
    return (np.float32(np.r_[trunk, crown * [0.2, 0.2, 0.15] + [0.5, 0.5, 0.35]]),
            np.int32(np.r_[trunk_triangles, np.int64(crown_triangles) + len(trunk)]))


# Black solids standing on the grey ground of a 1 m tile, 0.5 m tall: a box, three boxes, a hedge row 0.15 m wide
# along x from face to face, one along the tile's diagonal from corner to corner, and a mesh tree; and a box
# floating 0.2 m over the ground.
STANDING = {
    "box": [box_faces((0.35, 0.35, 0.0), (0.65, 0.65, 0.5))],
    "floating box": [box_faces((0.35, 0.35, 0.2), (0.65, 0.65, 0.5))],
    "three boxes": [box_faces((0.1, 0.1, 0.0), (0.25, 0.3, 0.4)), box_faces((0.5, 0.55, 0.0), (0.7, 0.7, 0.5)),
                    box_faces((0.75, 0.2, 0.0), (0.9, 0.35, 0.3))],
    "row": [box_faces((0.0, 0.425, 0.0), (1.0, 0.575, 0.5))],
    "diagonal row": [(lambda v, t: (turned(v, 45.0, (0.5, 0.5)), t))(
        *box_faces((0.5 - math.sqrt(0.5), 0.425, 0.0), (0.5 + math.sqrt(0.5), 0.575, 0.5)))],
    "mesh tree": [mesh_tree()],
}
# Turbid volumes of black leaves (leaf area density 2) standing there: a box centred on the tile, one across the
# corner of the tile's faces, a layer filling the tile, a closed mesh (a sphere sunk 5 cm into the ground) and four
# voxels; a grid of 4 x 4 x 2 voxels there, each voxel's medium drawn from 2 or 256 (leaf area density 1 to 3); and a
# box floating 0.2 m over the ground, under which a sun ray from the ground meets nothing.
TURBID_STANDING = {
    "turbid box": [box_faces((0.3, 0.3, 0.0), (0.7, 0.7, 0.5))],
    "turbid floating box": [box_faces((0.3, 0.3, 0.2), (0.7, 0.7, 0.5))],
    "turbid box across the faces": [box_faces((0.8, 0.7, 0.0), (1.2, 1.1, 0.5))],
    "turbid layer": [box_faces((0.0, 0.0, 0.0), (1.0, 1.0, 0.5))],
    "turbid sphere": [(lambda v, t: (np.float32(v * [0.2, 0.2, 0.25] + [0.5, 0.5, 0.2]), np.int32(t)))(
        *__import__("turbid_shapes").uv_sphere(6, 8))],
    "turbid voxels": [box_faces((0.3 + 0.2 * i, 0.3 + 0.2 * j, 0.0), (0.5 + 0.2 * i, 0.5 + 0.2 * j, 0.5))
                      for i in range(2) for j in range(2)],
    **{f"turbid voxel grid of {n} media": Grid((0.3, 0.3, 0.0), (0.1, 0.1, 0.25),
                                               np.random.default_rng(3).integers(0, n, size=(4, 4, 2)),
                                               np.linspace(1.0, 3.0, n)) for n in (2, 256)},
}
HORIZON_AZIMUTHS = (0, 7, 30, 45, 60, 90, 135, 180, 225, 270, 315)
# The azimuths whose course closes on itself after a tile or two, to the sun's float32 parts (45 degrees: equal x
# and y).
CLOSING_AZIMUTHS = (0, 45, 90, 135, 180, 225, 270, 315)


def horizon_sun(azimuth):
    """The sun at zenith 90 as a user computes it, (sin z cos a, sin z sin a, cos z) in doubles: the parts that
    should be 0 are 6.1e-17, 1.2e-16 or 1.8e-16."""
    z, a = np.pi / 2, np.radians(azimuth)
    return np.float32([np.sin(z) * np.cos(a), np.sin(z) * np.sin(a), np.cos(z)])


def standing_scene(b, name, azimuth, count):
    """STANDING or TURBID_STANDING[name] on the grey ground of a 1 m tile, the horizon sun at azimuth and the
    repetition count; a 4 x 4 nadir camera over the tile; built."""
    turbid = name in TURBID_STANDING
    m = b.manager()
    if hasattr(m, "set_populate_primitive_soa"):
        m.set_populate_primitive_soa(True)
    m.set_num_bands(1)
    m.upload_spectral_params(np.float32([GROUND, 0.0, 0.0, 0.0, SUN]))
    volumes = (TURBID_STANDING if turbid else STANDING)[name]
    lads = volumes.lads if isinstance(volumes, Grid) else [2.0]
    ground = m.add_material(0, 0, [])
    solids = [m.add_material(13, 1, [0.0, 0.0]) for _ in lads] if turbid else [m.add_material(0, 1, [])]
    v = square(0, 0, 1.0, 1.0, 0.0)
    m.add_instance(m.add_mesh(v, flat_normals(v, SQUARE), SQUARE, ground), 0.0, 0.0, 0.0)
    if isinstance(volumes, Grid):
        for medium, xforms in volumes.xforms():
            m.add_instances_xform(add_mesh(m, turbid_box((0, 0, 0), (1, 1, 1)), solids[medium], vertex_normals=True),
                                  xforms)
    else:
        for v, t in volumes:
            m.add_instance(m.add_mesh(v, flat_normals(v, t), t, solids[0]), 0.0, 0.0, 0.0)
    m.set_emitter(0, horizon_sun(azimuth), 4)
    m.set_repetitive(count, 1.0, 1.0)
    if turbid:
        m.set_optical_turbid_media(list(lads), [0] * len(lads), [1] * len(lads), [0.05] * len(lads),
                                   [-1, *range(len(lads))])
    m.build()
    camera = np.eye(4)
    camera[:3, 3] = [0.5, 0.5, 11.0]
    m.set_sensor(0, 4, 4, 1.0, 1.0, np.float32(camera).ravel())
    return m


def horizon_sweep(backend, name):
    """For each azimuth (HORIZON_AZIMUTHS): the processor seconds the backward image of count 2^31 - 1 takes
    beyond count 8's, warm, and how far it lies above and below count 8's at most (a share of count 8's brightest
    pixel). Processor time, of all the process's threads, is the render's work, which a busy machine does not
    stretch as it does the wall time (the Vulkan turbid box at 30 degrees: 0.52 s idle, 2.47 s in a loaded suite).
    Run in a child, whose time limit fails a render that hangs."""
    import importlib
    b = backend_of(backend, importlib.import_module("vora_gpu"), importlib.import_module("_vora_testing"))

    def timed(s):
        start = time.process_time()
        image = np.asarray(b.backward(s, 1, 4)[0], np.float64)
        return time.process_time() - start, image

    rows = []
    for azimuth in HORIZON_AZIMUTHS:
        scenes = {count: standing_scene(b, name, azimuth, count) for count in (8, 2**31 - 1)}
        seconds, images = {}, {}
        for count, s in scenes.items():
            b.backward(s, 1, 2)  # pipelines and caches
            seconds[count], images[count] = timed(s)
        # A busy machine may stretch one render: a slow pair is timed again and each count's faster figure kept.
        if seconds[2**31 - 1] - seconds[8] >= 1.0:
            for count, s in scenes.items():
                seconds[count] = min(seconds[count], timed(s)[0])
        scale = images[8].max() if images[8].max() > 0.0 else 1.0
        excess = images[2**31 - 1] - images[8]
        rows.append((azimuth, seconds[2**31 - 1] - seconds[8], excess.max() / scale, -excess.min() / scale))
    return rows


@pytest.mark.parametrize("name", sorted(STANDING) + sorted(TURBID_STANDING))
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_horizon_sun_over_solids_and_media_on_the_ground_renders_at_once_at_any_count(run_child, backend, name):
    """The sun at zenith 90 as a user computes it: a sun ray from the ground beside a solid runs level within its
    heights. Along x or y (whose other part is 6.1e-17 to 1.8e-16, a drift of 4.2e-7 m over 2^31 - 1 tiles, within
    the rounding of a crossing point) or the diagonal its course closes on itself after one or two tiles, so the
    rounds between its first and its last meet nothing new: the image of count 2^31 - 1 is the one of count 8
    (at azimuths 90 and 180 it walked 2^31 - 1 faces, no image within a minute). At 7, 30 and 60 degrees the
    course never closes: it meets the solid within a few tiles (the mesh tree's trunk, further than 8). A sun ray
    through a turbid volume gains each round's depth in the rounds it skips, and stops once no light passes (no
    image within a minute at any azimuth; on Vulkan from a depth of 110, where its float transmittance is 0,
    the sphere at 60 degrees 4.3 s -> 0.4 s): darker than count 8's where it runs through the volume, never
    brighter. A sun ray from the ground leaves it off its plane, as a shadow ray does: on Vulkan one left from
    under the ground, where the camera ray's hit lay by its rounding, ran under the copies of the box standing
    there and walked its whole count (no image within 100 s at 7 degrees). One running level under a floating
    box, between the heights that hold geometry, meets nothing and ends at once (it walked its whole count)."""
    rows = run_child(f"""
        from test_tall_periodic_scenes import horizon_sweep
        for row in horizon_sweep({backend!r}, {name!r}):
            report(*row)
    """, limit=120)
    turbid = name in TURBID_STANDING
    for azimuth, seconds, brighter, darker in (map(float, row.split()) for row in rows):
        assert seconds < 2.0, (azimuth, seconds)
        assert brighter <= 0.0, (azimuth, brighter)
        if not turbid and (azimuth in CLOSING_AZIMUTHS or name != "mesh tree"):
            assert darker <= 0.0, (azimuth, darker)
    assert len(rows) == len(HORIZON_AZIMUTHS)


@pytest.mark.parametrize("azimuth", [7, 90])
@pytest.mark.parametrize("backend", ["vulkan", "optix"])
def test_a_horizon_sun_from_the_ground_runs_through_a_turbid_box_standing_there_as_on_the_cpu(vora, hooks, backend,
                                                                                               azimuth):
    """Sun rays from the ground beside and under the turbid box, count 8, the draws of the CPU: each leaves the
    ground on the side the sun lights, whichever side the rounding of the camera ray's hit puts that point, so
    the image is the CPU's (on Vulkan a pixel under the box kept the whole sun, 9.7e-15, where the CPU's ray ran
    through the box's copies, 4.5e-15)."""
    images = [np.asarray(b.backward(standing_scene(b, "turbid box", azimuth, 8), 1, 4)[0], np.float64)
              for b in (backend_of("cpu", vora, hooks), backend_of(backend, vora, hooks))]
    np.testing.assert_allclose(images[1], images[0], rtol=1e-5, atol=0.0)


@pytest.mark.parametrize("backend", BACKENDS)
def test_strips_kilometres_over_a_small_tile_under_a_low_sun_cost_as_they_do_low(vora, hooks, backend):
    """Roof strips 3 km over a 0.1 m tile, sun 89.3: a photon crosses about 2.5 million faces of empty tile on its
    way down to the ground, in one step, so the render costs within 3 times the processor time of the strips 30 m
    up (200 photons took 13.6 s) and absorbs as much."""
    b = backend_of(backend, vora, hooks)
    tile, zenith, photons = 0.1, 89.3, 2000
    incident = SUN * math.cos(math.radians(zenith)) * tile * tile
    seconds, shares = {}, {}
    for height in (30.0, 3000.0):
        s = scene(b.manager(), [(square(0, 0, tile, tile, 0.0), GROUND), (square(0, 0, tile / 2, tile, height), 0.0)],
                  8, tile=tile, zenith=zenith)
        b.forward(s, 100, 1.0, per_leaf=True)  # pipelines and caches
        start = time.process_time()
        shares[height] = total_absorbed(b.forward(s, photons, 1.0, per_leaf=True)) / incident
        seconds[height] = time.process_time() - start
    assert seconds[3000.0] < 3 * seconds[30.0] + 0.05, seconds
    sigma = math.hypot(*(photon_sigma(shares[h] * incident, incident, photons) / incident for h in shares))
    assert abs(shares[3000.0] - shares[30.0]) < 4 * sigma, shares


@pytest.mark.parametrize("tile", [0.01, 1.0])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_photon_reflected_past_a_tile_face_meets_the_ground_once(vora, hooks, backend, tile):
    """A grey ground wider than a small tile: a ground hit found just past a tile face is reflected from there,
    and its photon leaves upwards through the face it lies beyond instead of stepping back below the ground and
    meeting it again. Every photon is absorbed once, in the share 1 - reflectance."""
    b = backend_of(backend, vora, hooks)
    reflectance, zenith = 0.2, 25.0
    s = scene(b.manager(), [(square(-1.0, -1.0, 2.0, 2.0, 0.0), reflectance)], 8, tile=tile, zenith=zenith)
    incident = SUN * math.cos(math.radians(zenith)) * tile * tile
    absorbed = float(np.asarray(b.forward(s, 100_000, 1.0)["grid"], np.float64).sum())
    assert absorbed == pytest.approx((1.0 - reflectance) * incident, rel=1e-5)


# Walks that wrap thousands of times keep the exact line: each wrap is worked out from where the straight stretch
# began and whole tiles, so the rounding of a position far up (6e-5 m at 1 km) does not add up over the faces.
FAR_VIEWS = [(1e3, 50.0), (3e3, 70.0)]


@pytest.mark.parametrize("top,zenith", FAR_VIEWS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_slanted_camera_over_a_tall_scene_sees_the_stripes_where_they_lie(vora, hooks, backend, top, zenith):
    """The striped ground of a 1 m tile under a 1 mm black speck standing upright at `top`, so the slanted
    orthographic camera's rays enter the scene there and cross 1,192 (1 km, 50 degrees) and 8,242 (3 km, 70
    degrees) tile faces on their way down: every column is the exact projection of the stripes."""
    b = backend_of(backend, vora, hooks)
    tile, th = 1.0, math.radians(zenith)
    speck = np.float32([[0.7, 0.2, top - 1e-3], [0.7, 0.201, top - 1e-3], [0.7, 0.201, top], [0.7, 0.2, top]])
    s = scene(b.manager(), [(square(0, 0, tile / 2, tile, 0.0), GROUND), (square(tile / 2, 0, tile, tile, 0.0), 0.0),
                            (speck, 0.0)], 1, tile=tile)
    c, sn, x0 = math.cos(th), math.sin(th), 0.3 * tile
    # The camera's line meets the ground at x0 (mod the tile) from a point over the tile.
    x = x0 + 10.0 * math.tan(th) + (top * math.tan(th)) % tile
    camera = np.float32([[c, 0, sn, x], [0, 1, 0, tile / 2], [-sn, 0, c, top + 10.0], [0, 0, 0, 1]])
    s.set_sensor(0, COLUMNS, 4, tile * c, tile * c / 16, camera.ravel())
    edges = x0 + (np.arange(COLUMNS + 1) / COLUMNS - 0.5) * tile
    u = edges[:-1, None] + np.diff(edges)[:, None] * (np.arange(10_000) + 0.5) / 10_000
    expected = GROUND * SUN / math.pi * np.mean(u % tile < tile / 2, axis=1)
    assert_columns_are(b.backward(s, 8, 1), expected)


SLAB_DEPTH = 0.05
SLAB_DENSITY = 20.0  # leaf area per volume; spherical leaves take half of it per unit length


def soil_and_black_leaves(manager, ground):
    """One band lit by the sun; the materials of a ground of reflectance `ground` and of black turbid leaves."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([ground, 0.0, 0.0, 0.0, SUN]))
    return manager.add_material(0, 0, []), manager.add_material(13, 1, [0.0, 0.0])


def add_slab(manager, height, depth, zenith, leaves):
    """Adds a slab of spherical leaves (material leaves) `depth` thick over the half x < 0.5 of a 1 m tile, `height`
    up, the sun at zenith in the x-z plane (spectral parameter 4) and the tiling; built. Returns the slab's
    (vertices, triangles) and the sun's direction."""
    slab = box_faces((0.0, 0.0, height), (0.5, 1.0, height + depth))
    manager.add_instance(manager.add_mesh(slab[0], flat_normals(*slab), slab[1], leaves), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media([SLAB_DENSITY], [0], [1], [0.0], [-1, 0])
    sun = sun_direction(zenith)
    manager.set_emitter(0, sun, 4)
    manager.set_repetitive(8, 1.0, 1.0)
    manager.build()
    return slab, sun


def turbid_slab(manager, height, zenith, ground):
    """A slab of black spherical leaves 5 cm thick over the half x < 0.5 of a 1 m tile, `height` up, over a ground
    of two stripes (x < 0.5 and x > 0.5) of reflectance `ground`, sun at zenith in the x-z plane; a nadir camera
    over the tile; built. Returns the scene and the sun's transmittance to the ground at x (the slab's shadow)."""
    soil, leaves = soil_and_black_leaves(manager, ground)
    up = np.float32(np.tile([0, 0, 1], (4, 1)))
    for stripe in (square(0, 0, 0.5, 1, 0.0), square(0.5, 0, 1, 1, 0.0)):
        manager.add_instance(manager.add_mesh(stripe, up, SQUARE, soil), 0.0, 0.0, 0.0)
    slab, sun = add_slab(manager, height, SLAB_DEPTH, zenith, leaves)
    camera = np.eye(4)
    camera[:3, 3] = [0.5, 0.5, height + 10.0]
    manager.set_sensor(0, COLUMNS, 4, 1.0, 1.0, np.float32(camera).ravel())
    slope = float(sun[0]) / float(sun[2])
    bottom, top = (float(z) for z in slab[0][[0, -1], 2])  # as float32 holds them: 0.05 m to 0.2 % at 3 km

    def transmittance(x):
        # The sun ray from the ground at x runs through the slab's heights over u = x + a .. x + a + w.
        a, w = bottom * slope, (top - bottom) * slope
        inside = lambda u: np.floor(u) * 0.5 + np.minimum(u - np.floor(u), 0.5)  # length of u' < u with u' mod 1 < 0.5
        length = (inside(x + a + w) - inside(x + a)) * math.hypot(1.0, 1.0 / slope)
        return np.exp(-0.5 * SLAB_DENSITY * length)

    return manager, transmittance


SLAB_HEIGHTS = [1e3, 3e3]


@pytest.mark.parametrize("height", SLAB_HEIGHTS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_turbid_slab_kilometres_up_casts_its_shadow_at_the_exact_offset_backward(vora, hooks, backend, height):
    """Sun at 70 degrees: the sun rays from the ground cross 2,747 and 8,242 faces up to the slab. The nadir image
    of the ground's open half x > 0.5 is the ground lit through the slab's shadow, column by column."""
    b = backend_of(backend, vora, hooks)
    zenith = 70.0
    s, transmittance = turbid_slab(b.manager(), height, zenith, GROUND)
    image, error = (np.asarray(v, np.float64)[..., 0] for v in b.backward(s, 4, 1))
    lit = GROUND * SUN * math.cos(math.radians(zenith)) / math.pi
    x = (np.arange(COLUMNS)[:, None] + (np.arange(10_000) + 0.5) / 10_000) / COLUMNS
    expected = lit * transmittance(x).mean(axis=1)
    half = slice(COLUMNS // 2, COLUMNS)
    column = image.mean(axis=0)[half]
    sigma = np.sqrt(np.sum(error**2, axis=0))[half] / image.shape[0]
    wrong = np.flatnonzero(np.abs(column - expected[half]) > 4 * sigma + 1e-4 * lit)
    assert wrong.size == 0, (wrong, column[wrong], expected[half][wrong])


@pytest.mark.parametrize("height", SLAB_HEIGHTS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_turbid_slab_kilometres_up_casts_its_shadow_at_the_exact_offset_forward(vora, hooks, backend, height):
    """The sun photons that pass the slab cross the same faces on their way down: each black stripe of the ground
    absorbs the sun's light through the slab's shadow over it."""
    b = backend_of(backend, vora, hooks)
    zenith, photons = 70.0, PHOTONS
    s, transmittance = turbid_slab(b.manager(), height, zenith, 0.0)
    leaf = np.asarray(b.forward(s, photons, 1.0, per_leaf=True)["leaf"], np.float64)
    incident = SUN * math.cos(math.radians(zenith))
    for k, x in enumerate(((np.arange(100_000) + 0.5) / 200_000, 0.5 + (np.arange(100_000) + 0.5) / 200_000)):
        expected = incident * 0.5 * float(np.mean(transmittance(x)))
        got = float(leaf[2 * k:2 * k + 2].sum())
        assert abs(got - expected) < 4 * photon_sigma(expected, incident, photons), (k, got, expected)


STRIPS = 2048  # ground columns 0.49 mm wide


@pytest.mark.parametrize("backend", BACKENDS)
def test_sun_photons_through_a_slab_side_3_km_up_land_where_their_lines_meet_the_ground(vora, hooks, backend):
    """A slab 1 cm thick 3 km up under a black roof 1 cm over it, open only where the sun reaches the slab through
    its side face x = 0.5: the photons go on from that face, where a float step of height is 2.4e-4 m, and cross
    8,242 faces down to a ground of 2,048 black strips. Each strip absorbs the sun through the gap and the slab
    over it, by Beer's law: paths restarted from rounded points on the face would land on lines 6.7e-4 m apart,
    leaving about every fourth strip dark."""
    b = backend_of(backend, vora, hooks)
    zenith, photons, depth, roof, gap = 70.0, 30_000, 0.01, 3000.02, (0.529, 0.553)
    m = b.manager()
    black, leaves = soil_and_black_leaves(m, 0.0)
    edges = np.float32(np.arange(STRIPS + 1) / STRIPS)
    ground = np.float32([[x, y, 0.0] for x in edges for y in (0.0, 1.0)])
    k = 2 * np.arange(STRIPS)[:, None]
    strips = np.int32(np.concatenate([k + [0, 2, 3], k + [0, 3, 1]], axis=1).reshape(-1, 3))
    covers = [(square(0, 0, gap[0], 1, roof), SQUARE), (square(gap[1], 0, 1, 1, roof), SQUARE)]
    for v, t in [(ground, strips)] + covers:
        m.add_instance(m.add_mesh(v, np.float32(np.tile([0, 0, 1], (len(v), 1))), t, black), 0.0, 0.0, 0.0)
    slab, sun = add_slab(m, 3000.0, depth, zenith, leaves)
    leaf = np.asarray(b.forward(m, photons, 1.0, per_leaf=True)["leaf"], np.float64)[:2 * STRIPS, 0]
    got = leaf.reshape(STRIPS, 2).sum(axis=1) / (SUN * float(sun[2]) / photons)
    # The sun ray from the ground at x passes the roof at x + H tan(zenith) and the slab's heights over it.
    slope = float(sun[0]) / float(sun[2])
    bottom, top = (float(z) for z in slab[0][[0, -1], 2])
    x = (np.arange(STRIPS)[:, None] + (np.arange(200) + 0.5) / 200) / STRIPS
    inside = lambda u: np.floor(u) * 0.5 + np.minimum(u - np.floor(u), 0.5)
    length = (inside(x + top * slope) - inside(x + bottom * slope)) * math.hypot(1.0, 1.0 / slope)
    at_roof = (x + float(np.float32(roof)) * slope) % 1
    through = (at_roof > gap[0]) & (at_roof < gap[1])
    expected = photons / STRIPS * np.mean(through * np.exp(-0.5 * SLAB_DENSITY * length), axis=1)
    # About 12 photons a lit strip: one chi-square over the strips the gap lights.
    lit = expected > 0.5
    chi2 = float(np.sum((got[lit] - expected[lit]) ** 2 / expected[lit]))
    assert chi2 < lit.sum() + 5 * math.sqrt(2 * lit.sum()), (chi2, lit.sum(), np.flatnonzero(lit & (got == 0)))


@pytest.mark.parametrize("backend", BACKENDS)
def test_count_0_switches_the_tiling_off_and_a_negative_count_is_refused(vora, hooks, backend):
    """A black strip 1 m over the half x < 0.5 of a black ground, sun at 60 degrees from +x: without tiling its
    shadow falls 1.73 m away, beside the ground, which takes E cos A; on the periodic tile it shades half of it."""
    b = backend_of(backend, vora, hooks)
    photons = 20_000
    leaf = {}
    for count in (0, 1):
        s, incident = closed_black_scene(b.manager(), 1.0, count, 60.0, 0.0, [(square(0, 0, 0.5, 1.0, 1.0), SQUARE)])
        leaf[count] = np.asarray(b.forward(s, photons, 1.0, per_leaf=True)["leaf"], np.float64)[:, 0] / incident
    # Alone, the scene draws its photons over the 2.73 m^2 from which the sun reaches the tile.
    share = 1.0 / (1.0 + math.tan(math.radians(60.0)))
    assert leaf[0][:2].sum() == pytest.approx(1.0, abs=4 * math.sqrt(share * (1 - share) / photons) / share)
    assert leaf[0][2:].sum() == pytest.approx(0.5, abs=4 * math.sqrt(share * (1 - share) / photons) / share)
    assert leaf[1][:2].sum() == pytest.approx(0.5, abs=4 * math.sqrt(0.25 / photons))
    with pytest.raises(ValueError, match=r"set_repetitive count must be >= 0 \(tile faces .*\), got -1"):
        b.manager().set_repetitive(-1, 1.0, 1.0)

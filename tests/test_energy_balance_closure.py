"""Energy balances that conserve energy, on every backend, single-band and multiband: the sun a surface reflects
reaches only the side the sun lights, a leaf lit on its front sends nothing out of its back unless it transmits,
and the surfaces of a scene that only the sun lights absorb no more than the sun brings in.

Monte Carlo results are checked within 4 standard errors from sample chunks (a sample's draws depend only on its
primitive and index; the CPU renders on one worker for that)."""
import math

import numpy as np
import pytest

from test_cross_backend import backend_of, chunked

BACKENDS = ["cpu", "vulkan", "optix"]
SUN = 1000.0
ZENITH = math.radians(20.0)
SUN_DIR = (math.sin(ZENITH), 0.0, math.cos(ZENITH))
DEPTH = 4  # the multiband paths' scattering events (the backends' multiband helper)


def single_band(b, hooks, s, n, albedos, sun_dir=SUN_DIR):
    """(top, bottom) of the single-band shortwave balance under the sun alone."""
    if b.name == "cpu":
        return np.stack(hooks.render_energy_balance(s, n, 0, SUN, 0.0, 0.0, sun_dir, True, np.float32(albedos),
                                                    num_threads=1)[:2])
    return b.balance(s, 0, n, SUN, 0.0, 0.0, sun_dir, np.float32(albedos))


def multiband(b, hooks, s, n, optics, sun_dir=SUN_DIR):
    """(top, bottom) per band [2, 2, primitives] of the two-band balance under the sun alone; optics holds the
    split reflectance, back reflectance and transmittance [band, primitive] or the albedos."""
    sun, sky = np.float32([SUN, SUN]), np.float32([0.0, 0.0])
    optics = {k: np.float32(v).ravel() for k, v in optics.items()}
    if b.name == "cpu":
        top, bottom, _ = hooks.render_energy_balance_multiband(s, 2, n, DEPTH, sun, sky, None, sun=sun_dir, **optics)
    else:
        top, bottom, _ = b.multiband(s, n, sun, sky, sun_dir, optics)
    return np.stack([np.reshape(top, (2, -1)), np.reshape(bottom, (2, -1))])


# --- closed forms ---------------------------------------------------------------------------------------------

def corner_view_factor(a, b, h):
    """View factor from a point to a parallel a x b rectangle at distance h with one corner above the point."""
    x, y = a / h, b / h
    return (x / np.sqrt(1 + x * x) * np.arctan(y / np.sqrt(1 + x * x))
            + y / np.sqrt(1 + y * y) * np.arctan(x / np.sqrt(1 + y * y))) / (2 * math.pi)


def view_factor(face, rectangle, h, order=24):
    """Mean view factor from the points of the rectangle face (x0, y0, x1, y1) to the parallel rectangle at
    distance h (Gauss-Legendre over the face)."""
    nodes, weights = np.polynomial.legendre.leggauss(order)
    x0, y0, x1, y1 = face
    x = (x0 + x1) / 2 + (x1 - x0) / 2 * nodes[:, None]
    y = (y0 + y1) / 2 + (y1 - y0) / 2 * nodes[None, :]
    r0, s0, r1, s1 = rectangle
    # The rectangle as signed sums of four rectangles with a corner above the point.
    total = 0.0
    for ex in (r1 - x, x - r0):
        for ey in (s1 - y, y - s0):
            total = total + np.sign(ex) * np.sign(ey) * corner_view_factor(np.abs(ex), np.abs(ey), h)
    return float(weights @ total @ weights / 4)


# --- a face that only sees one side of a sunlit surface ---------------------------------------------------------

def square(x0, y0, x1, y1, z, down=False):
    v = np.float32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]])
    t = np.int32([[0, 2, 1], [0, 3, 2]] if down else [[0, 1, 2], [0, 2, 3]])
    return v, np.tile(np.float32([0, 0, -1 if down else 1]), (4, 1)), t


def grey(untiled, manager, meshes):
    """A builder holding the meshes in order, every one of one grey material (the balances take their own
    optics), and that material."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    b = untiled.Builder(manager)
    material = b.material(0, 0.5)
    for mesh in meshes:
        b.add(mesh, material)
    return b, material


def build(untiled, manager, meshes):
    return grey(untiled, manager, meshes)[0].finish()


LEAF = (-1.0, -1.0, 1.0, 1.0)  # a 2 m leaf 0.5 m over a 1 m black plate it fully shades
PLATE = (-0.5, -0.5, 0.5, 0.5)
HEIGHT = 0.5
SHADOW_SHIFT = HEIGHT * math.tan(ZENITH)
# Front reflectance, back reflectance and transmittance of the sunlit surface in two bands.
SPLIT = np.float64([[0.5, 0.4], [0.45, 0.35], [0.3, 0.1]])
ALBEDO = 0.5
SAMPLES = 4096


@pytest.mark.parametrize("case", ["leaf_above", "leaf_above_turned_over", "grey_ground_below"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_reflected_sun_leaves_only_the_lit_side(vora, hooks, untiled, backend, case):
    """A black plate under a sunlit leaf (its normal up, or turned over: the lit side is the sun's, whatever the
    winding) receives nothing from an opaque leaf and tau E cos(z) F from one that transmits tau, F the plate's
    view factor to the leaf; a black plate facing a sunlit grey ground 0.5 m below receives rho E cos(z) F from
    the ground's lit part (the single-band balance counts a face lit when its centroid is)."""
    b = backend_of(backend, vora, hooks)
    cos = math.cos(ZENITH)
    if case == "grey_ground_below":
        ground = (-2.0, -2.0, 2.0, 2.0)
        s = build(untiled, b.manager(), [square(*ground, 0.0), square(*PLATE, HEIGHT, down=True)])
        whole = view_factor(PLATE, ground, HEIGHT)
        shadow = view_factor(PLATE, (PLATE[0] - SHADOW_SHIFT, PLATE[1], PLATE[2] - SHADOW_SHIFT, PLATE[3]), HEIGHT)
        expected_single = ALBEDO * SUN * cos * whole
        expected_bands = SPLIT[0] * SUN * cos * (whole - shadow)
    else:
        s = build(untiled, b.manager(), [square(*LEAF, HEIGHT, down=case.endswith("over")), square(*PLATE, 0.0)])
        expected_single = 0.0
        expected_bands = SPLIT[2] * SUN * cos * view_factor(PLATE, LEAF, HEIGHT)
    lit = np.float32([ALBEDO] * 2 + [0.0] * 2)
    plate, face = slice(2, 4), 0  # the plate's face towards the sunlit surface is its top

    # The plate's two triangles have one area: its irradiance is their mean.
    single = chunked(lambda n: single_band(b, hooks, s, n, lit)[face, plate].mean(keepdims=True), SAMPLES)
    split = {name: np.c_[np.repeat(values[:, None], 2, axis=1), np.zeros((2, 2))]
             for name, values in zip(("sw_reflectance", "sw_back_reflectance", "sw_transmittance"), SPLIT)}
    bands = chunked(lambda n: multiband(b, hooks, s, n, split)[face, :, plate].mean(axis=1), SAMPLES)
    for what, (mean, se), expected in (("single-band", single, expected_single),
                                       ("multiband", bands, expected_bands)):
        if not np.any(expected):
            assert np.all(mean == 0.0), (what, mean)
            continue
        assert np.all(np.abs(mean - expected) <= 4 * se + 1e-4 * np.abs(expected)), (what, mean, se, expected)


# --- a closed scene: grey leaves in a black box open to the sun -------------------------------------------------

BOX, BOX_HEIGHT = 2.0, 4.0
CELL = 1.0 / 3.0  # the box's faces are grids of squares of this side
LEAVES = 1200
LEAF_SIDE = 0.2


def random_turn(rng):
    """A rotation drawn uniformly (from a uniform unit quaternion)."""
    q = rng.normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def box_scene(untiled, manager):
    """A 2 m black box of height 4 m, open at the top, its five faces facing in, holding 1200 leaves of 0.2 m
    placed and turned at random. Returns the scene, the number of the box's triangles (the first ones) and
    every triangle's area."""
    rng = np.random.default_rng(5)
    h = BOX

    # Each face a grid of cells, so that its sunlit patches are sampled as finely as the leaves.
    def grid(rows, columns):
        """Vertices (u, v) of a rows x columns grid of cells of CELL, and its triangles (normal along u x v)."""
        u, v = (g.ravel() for g in np.meshgrid(np.arange(rows + 1) * CELL, np.arange(columns + 1) * CELL,
                                               indexing="ij"))
        corner = (np.arange(rows)[:, None] * (columns + 1) + np.arange(columns)[None, :]).ravel()
        cells = np.c_[corner, corner + columns + 1, corner + columns + 2, corner + 1]
        return u, v, np.int32(np.r_[cells[:, [0, 1, 2]], cells[:, [0, 2, 3]]])

    across, up = round(h / CELL), round(BOX_HEIGHT / CELL)
    u, v, floor = grid(across, across)
    faces = [(np.float32(np.c_[u, v, 0 * u]), np.tile(np.float32([0, 0, 1]), (len(u), 1)), floor)]
    u, v, side = grid(across, up)
    for turn in range(4):  # walls facing in: the face x = 0 turned about the box's axis
        c, s = math.cos(turn * math.pi / 2), math.sin(turn * math.pi / 2)
        x, y = 0 * u - h / 2, u - h / 2
        wall = np.float32(np.c_[h / 2 + c * x - s * y, h / 2 + s * x + c * y, v])
        faces.append((wall, np.tile(np.float32([c, s, 0]), (len(u), 1)), side))
    # The winding gives each face's normal: the floor's and the walls' point into the box.
    for v, _, t in faces:
        normal = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
        assert np.all(np.einsum("ij,ij->i", normal, [h / 2, h / 2, BOX_HEIGHT / 2] - v[t].mean(axis=1)) > 0)
    leaf = square(-LEAF_SIDE / 2, -LEAF_SIDE / 2, LEAF_SIDE / 2, LEAF_SIDE / 2, 0.0)
    b, material = grey(untiled, manager, faces)
    places = []
    for _ in range(LEAVES):
        places.append(np.c_[random_turn(rng), rng.uniform(0.2, h - 0.2, 3)])
    b.add(leaf, material, places)
    walls = len(floor) + 4 * len(side)
    return b.finish(), walls, np.r_[np.full(walls, CELL**2 / 2), np.full(2 * LEAVES, LEAF_SIDE**2 / 2)]


# The multiband paths cost several rays a sample and stay well within the sun.
BOX_SAMPLES = {"single_band": 256, "multiband_albedo": 64, "multiband_split": 64}


@pytest.mark.parametrize("renderer", ["single_band", "multiband_albedo", "multiband_split"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_grey_leaves_in_a_black_box_absorb_no_more_than_the_sun_brings(vora, hooks, untiled, backend, renderer):
    """The sun entering the box's opening, E cos(z) 4 m^2, is the only light: what the faces and the leaves absorb
    (albedo 0.2 and 0.5; or reflecting 0.25 and transmitting 0.1, and the reverse) cannot exceed it."""
    b = backend_of(backend, vora, hooks)
    s, n_walls, areas = box_scene(untiled, b.manager())
    leaves = len(areas) - n_walls
    incident = SUN * math.cos(ZENITH) * BOX * BOX
    black = np.zeros((2, n_walls))
    if renderer == "single_band":
        albedos = np.float64([0.2, 0.5])
        runs = [lambda n, a=a: single_band(b, hooks, s, n, np.r_[black[0], [a] * leaves]) for a in albedos]
        cases = [(f"albedo {a}", 1 - a, chunked(run, BOX_SAMPLES[renderer], chunks=4)) for a, run in zip(albedos, runs)]
    else:
        if renderer == "multiband_albedo":
            reflectance, transmittance = np.float64([0.2, 0.5]), np.zeros(2)
            optics = {"sw_albedos": np.c_[black, np.repeat(reflectance[:, None], leaves, axis=1)]}
        else:
            reflectance, transmittance = np.float64([0.25, 0.1]), np.float64([0.1, 0.25])
            leaf = [np.c_[black, np.repeat(v[:, None], leaves, axis=1)] for v in (reflectance, transmittance)]
            optics = {"sw_reflectance": leaf[0], "sw_back_reflectance": leaf[0], "sw_transmittance": leaf[1]}
        mean, se = chunked(lambda n: multiband(b, hooks, s, n, optics), BOX_SAMPLES[renderer], chunks=4)
        cases = [(f"band {k}", 1 - reflectance[k] - transmittance[k], (mean[:, k], se[:, k])) for k in (0, 1)]
    walls, leaf = slice(0, n_walls), slice(n_walls, None)
    for what, absorptance, ((top, bottom), (se_top, se_bottom)) in cases:
        total = np.sum(areas[walls] * top[walls]) + np.sum(areas[leaf] * absorptance * (top[leaf] + bottom[leaf]))
        spread = math.sqrt(np.sum((areas[walls] * se_top[walls]) ** 2)
                           + np.sum((areas[leaf] * absorptance) ** 2 * (se_top[leaf] ** 2 + se_bottom[leaf] ** 2)))
        assert total <= incident + 4 * spread, (what, total / incident, spread / incident)
        # Most of the sun stays in the box: nothing is lost to a sign or a face.
        assert total > 0.6 * incident, (what, total / incident)


# --- placed copies of a stand against its periodic repetition ---------------------------------------------------

TILE = 4.0
STAND_LEAVES = 200
STAND_LEAF = 0.4
# Thin leaves (front and back reflectance, transmittance) over a grey ground, low enough that 4 scattering
# events hold all but 1e-3 of the light.
STAND_OPTICS = (0.12, 0.08, 0.06)
STAND_GROUND = 0.15
PHOTONS = 400_000


def stand(untiled, manager, copies):
    """A 4 m tile of ground under 200 leaves of 0.4 m in 0.8 to 1.7 m (inside the tile and the forward grid's
    upper layer, 0.5 to 2 m), placed at the given tile offsets, the first one at the origin. Grounds come first,
    then each copy's leaves. The sun is 30 degrees off the zenith (the builder's)."""
    rng = np.random.default_rng(3)
    places = []
    for _ in range(STAND_LEAVES):
        places.append(np.c_[random_turn(rng), rng.uniform([0.4, 0.4, 0.8], [TILE - 0.4, TILE - 0.4, 1.7])])
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    b = untiled.Builder(manager)
    ground = b.material(0, STAND_GROUND)
    leaf = b.material(13, *STAND_OPTICS, scalar=(0.1, STAND_OPTICS[2]))
    shift = [np.float64([[0, 0, 0, i * TILE], [0, 0, 0, j * TILE], [0, 0, 0, 0]]) for i, j in copies]
    b.add(square(0, 0, TILE, TILE, 0.0), ground, [np.eye(3, 4) + d for d in shift])
    half = STAND_LEAF / 2
    b.add(square(-half, -half, half, half, 0.0), leaf, [p + d for d in shift for p in places])
    return b


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_block_of_placed_stands_absorbs_as_the_periodic_stand(vora, hooks, untiled, backend):
    """The middle stand of 3 x 3 placed copies: its leaves absorb in the multiband balance what the periodic
    forward render of one stand gives its leaves, as shares of the sun on the tile (the copies hold the sun's and
    nearly all the scattered light's paths: 1.7 m of canopy shades 1 m sideways)."""
    b = backend_of(backend, vora, hooks)
    incident = SUN * untiled.COS * TILE * TILE
    periodic = stand(untiled, b.manager(), [(0, 0)])
    periodic.scene.set_repetitive(8, TILE, TILE)
    scene = periodic.finish()
    forward = float(np.sum(b.forward(scene, PHOTONS, 1.0)["grid"][1])) / incident
    # Each photon leaves a share in [0, 1] of its power in the leaves: its variance is below p (1 - p).
    forward_se = math.sqrt(forward * (1 - forward) / PHOTONS)

    copies = [(0, 0)] + [(i, j) for i in (-1, 0, 1) for j in (-1, 0, 1) if (i, j) != (0, 0)]
    s = stand(untiled, b.manager(), copies).finish()
    n_prim = 2 * len(copies) * (1 + STAND_LEAVES)
    middle = slice(2 * len(copies), 2 * len(copies) + 2 * STAND_LEAVES)
    area = STAND_LEAF**2 / 2
    is_leaf = np.arange(n_prim) >= 2 * len(copies)
    front, back, tau = (np.where(is_leaf, v, g) for v, g in zip(STAND_OPTICS, (STAND_GROUND, STAND_GROUND, 0.0)))
    optics = {"sw_reflectance": [front, front], "sw_back_reflectance": [back, back],
              "sw_transmittance": [tau, tau]}
    sun = (untiled.SIN, 0.0, untiled.COS)

    def leaves(top, bottom):
        return area * np.sum((1 - front - tau)[middle] * top[middle] + (1 - back - tau)[middle] * bottom[middle])

    mean, se = chunked(lambda n: [leaves(*multiband(b, hooks, s, n, optics, sun)[:, 0]) / incident], 64, chunks=4)
    assert abs(mean[0] - forward) <= 4 * math.hypot(se[0], forward_se), (mean, se, forward, forward_se)

"""Turbid leaf boxes whose faces touch: one box against the same box split into touching boxes, a box standing on
the ground against one 1 mm above it, and a box beside a photon grid touching its face, built on any scene manager
(CPU, OptiX, Vulkan), with the comparisons the tests of every backend make. The scene is a 4 x 4 m periodic tile
with a ground of 4 x 4 cells (two triangles each, so that per-triangle results give the ground of every cell); the
box spans x, y in [1, 3] and z in [z0, z0 + 1]."""
import math

import numpy as np
import pytest

from turbid_shapes import box, grid

TILE = 4.0
CELLS = 4
IRRADIANCE = 1000.0
LAD = 2.0
HEIGHT = 1.0
G = 0.5  # spherical leaf-angle distribution
SUN_ZENITH, SUN_AZIMUTH = 30.0, 20.0
NO_NORMALS = np.zeros((0, 3), np.float32)
GROUND_TRIANGLES = 2 * CELLS * CELLS
# The ground lies in the second layer with the lowest 0.1 mm of a box standing on it.
LAYERS = [-1.0, 0.0, 1e-4, 0.5, 1.0, 2.0]
# Splits of the box into touching boxes along x, y and z.
SPLITS = {"2 boxes": (2, 1, 1), "8 boxes": (2, 2, 2), "27 boxes": (3, 3, 3)}
# Backward images also of 12 layers: a camera ray down through them meets more box instances than the 8 its
# hot-spot record holds.
BACKWARD_SPLITS = {**SPLITS, "12 layers": (1, 1, 12)}
# Cells of the ground that hold no medium above them (the outer ring of the tile).
OUTSIDE = np.ones((CELLS, CELLS), bool)
OUTSIDE[1:3, 1:3] = False


def sun_direction(zenith=SUN_ZENITH, azimuth=SUN_AZIMUTH):
    th, ph = math.radians(zenith), math.radians(azimuth)
    return np.float32([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)])


def split_boxes(split=(1, 1, 1), z0=0.0, lo=(1.0, 1.0), hi=(3.0, 3.0)):
    """The box [lo, hi] x [z0, z0 + 1] as nx x ny x nz touching boxes sharing their faces exactly."""
    edges = [np.linspace(a, b, n + 1) for a, b, n in zip((*lo, z0), (*hi, z0 + HEIGHT), split)]
    return [((x0, y0, z0_), (x1, y1, z1_))
            for x0, x1 in zip(edges[0][:-1], edges[0][1:])
            for y0, y1 in zip(edges[1][:-1], edges[1][1:])
            for z0_, z1_ in zip(edges[2][:-1], edges[2][1:])]


def build(manager, boxes, leaf_optics=(0.1, 0.1), ground_reflectance=0.0, periodic=True, zenith=SUN_ZENITH,
          mirror_first=False, ground_size=TILE, azimuth=SUN_AZIMUTH, plates=(), thin_plates=(), leaf_size=0.05):
    """The ground and the leaf boxes (one medium, each box its own instance) in the scene manager() makes.
    mirror_first: the first box is placed by a mirror (x -> 4 - x) of its own mirrored mesh, wound inward in
    object space. plates: black quads, each four corners; thin_plates: quads of thin leaf with the leaves'
    optics. leaf_size: the leaves' characteristic length (m), which sets the hot spot's width."""
    s = manager()
    s.set_num_bands(1)
    rho, tau = leaf_optics
    s.upload_spectral_params(np.float32([IRRADIANCE, ground_reflectance, rho, tau, rho, tau, 0.0]))
    ground_material = s.add_material(0, 1)
    leaf_material = s.add_material(13, 2, [rho, tau])
    ground = grid((0, 0, 0), (ground_size, 0, 0), (0, ground_size, 0), CELLS)
    identity = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
    s.add_instance_xform(s.add_mesh(*_with_normals(ground), ground_material), identity)
    s.set_optical_turbid_media([LAD], [0], [1], [leaf_size], [-1, 0])
    for k, (lo, hi) in enumerate(boxes):
        vertices, triangles = box(lo, hi)
        xform = identity
        if mirror_first and k == 0:
            vertices = vertices * np.float32([-1, 1, 1]) + np.float32([TILE, 0, 0])
            xform = np.float32([-1, 0, 0, TILE, 0, 1, 0, 0, 0, 0, 1, 0])
        s.add_instance_xform(s.add_mesh(vertices, NO_NORMALS, triangles, leaf_material), xform)
    black = s.add_material(0, 6)
    thin = s.add_material(13, 2, [rho, tau])
    for plate, material in [(p, black) for p in plates] + [(p, thin) for p in thin_plates]:
        normal = np.cross(plate[1] - plate[0], plate[2] - plate[0])
        s.add_instance_xform(s.add_mesh(np.float32(plate), np.tile(np.float32(normal / np.linalg.norm(normal)), (4, 1)),
                                        np.int32([[0, 1, 2], [0, 2, 3]]), material), identity)
    s.set_emitter(0, sun_direction(zenith, azimuth), 0)
    s.set_measurement_plane(2.0)
    if periodic:
        s.set_repetitive(100, TILE, TILE)
    s.build()
    camera = np.eye(4)
    camera[:3, 1], camera[:3, 3] = [0, -1, 0], [TILE / 2, TILE / 2, 5.0]
    s.set_sensor(0, 8, 8, TILE, TILE, np.float32(camera.ravel()))
    return s


def _with_normals(shape):
    vertices, triangles = shape
    return vertices, np.tile(np.float32([0, 0, 1]), (len(vertices), 1)), triangles


def ground_per_cell(per_triangle):
    """[cells, cells] absorption of the ground from the per-triangle result (triangles in grid order)."""
    ground = np.asarray(per_triangle, np.float64).reshape(-1)[:GROUND_TRIANGLES]
    return ground.reshape(CELLS, CELLS, 2).sum(axis=2)


def bounded_sigma(value, incident, photons):
    """Standard error of a tally each photon adds at most its energy to: per photon a variance of at most
    p (1 - p)."""
    p = np.clip(np.asarray(value, np.float64) / incident, 0.0, 1.0)
    return incident * np.sqrt(p * (1 - p) / photons)


def incident_power(zenith=SUN_ZENITH):
    return IRRADIANCE * math.cos(math.radians(zenith)) * TILE**2


def assert_same_within_errors(a, b, incident, photons, what):
    sigma = np.hypot(bounded_sigma(a, incident, photons), bounded_sigma(b, incident, photons))
    z = (np.asarray(a, np.float64) - np.asarray(b, np.float64)) / np.maximum(sigma, 1e-12)
    assert np.all(np.abs(z) < 4), (what, z)


def assert_forward_split_matches_whole(manager, forward, split, photons=40_000):
    """forward(scene, photons) -> (grid [layers, cells, cells], ground per triangle, escaped, incident). The
    absorption per cell and layer and the ground's per cell agree between the whole box and its split; no leaf
    absorbs anything above the box or beside it; the tile closes within 1e-4."""
    results = []
    for boxes in (split_boxes(), split_boxes(split)):
        grid_, per_triangle, escaped, incident = forward(build(manager, boxes), photons)
        grid_ = np.asarray(grid_, np.float64)
        assert np.all(grid_[4] == 0.0) and np.all(grid_[2:4][:, OUTSIDE] == 0.0)
        assert (grid_.sum() + escaped) / incident == pytest.approx(1.0, abs=1e-4)
        results.append((grid_, ground_per_cell(per_triangle), incident))
    (grid_a, ground_a, incident), (grid_b, ground_b, _) = results
    assert_same_within_errors(ground_a, ground_b, incident, photons, "ground")
    assert_same_within_errors(grid_a[1:4], grid_b[1:4], incident, photons, "cells")


def assert_flux_split_matches_whole(manager, flux, split, photons=40_000):
    """flux(scene, photons) -> (leaf grid [cells, cells], terrain, escaped, incident): leaf absorption per cell
    and the ground agree, cells outside the box get exactly nothing, the tile closes within 1e-4."""
    results = []
    for boxes in (split_boxes(), split_boxes(split)):
        leaves, terrain, escaped, incident = flux(build(manager, boxes), photons)
        leaves = np.asarray(leaves, np.float64).reshape(CELLS, CELLS)
        assert np.all(leaves[OUTSIDE] == 0.0)
        assert (leaves.sum() + terrain + escaped) / incident == pytest.approx(1.0, abs=1e-4)
        results.append((leaves, terrain, incident))
    (a, terrain_a, incident), (b, terrain_b, _) = results
    assert_same_within_errors(a, b, incident, photons, "leaves")
    assert_same_within_errors(terrain_a, terrain_b, incident, photons, "ground")


def assert_flux_maps_split_match_whole(manager, flux, split, photons=40_000):
    """flux(scene, photons) -> (downwelling, upwelling) [cells, cells] maps of first arrivals (each photon adds
    its energy at most once to a map): per cell within 4 combined standard errors."""
    (down_a, up_a), (down_b, up_b) = (flux(build(manager, boxes), photons)
                                      for boxes in (split_boxes(), split_boxes(split)))
    incident = incident_power()
    assert_same_within_errors(down_a, down_b, incident, photons, "downwelling")
    assert_same_within_errors(up_a, up_b, incident, photons, "upwelling")


def assert_backward_split_matches_whole(manager, render, split):
    """render(scene) -> (image, standard error): per pixel within 4 combined standard errors."""
    (a, se_a), (b, se_b) = (render(build(manager, boxes, leaf_optics=(0.3, 0.2), ground_reflectance=0.2))
                            for boxes in (split_boxes(), split_boxes(split)))
    a, b, se_a, se_b = (np.asarray(x, np.float64).ravel() for x in (a, b, se_a, se_b))
    sigma = np.hypot(se_a, se_b)
    assert np.all(np.abs(a - b) < 4 * sigma + 1e-6 * np.abs(a))
    assert a.mean() > 0


def assert_a_far_camera_sees_what_a_near_one_sees(manager, render, split=(2, 2, 2)):
    """An orthographic nadir view of the box split into touching boxes, from 5 m and from 3 km up: the camera rays
    enter the tile at the scene's top either way, so the images agree within their errors, per pixel and in the
    mean. render(scene) -> (image, standard error)."""
    images = []
    for height in (5.0, 3000.0):
        s = build(manager, split_boxes(split), leaf_optics=(0.3, 0.2), ground_reflectance=0.2)
        camera = np.eye(4)
        camera[:3, 1], camera[:3, 3] = [0, -1, 0], [TILE / 2, TILE / 2, height]
        s.set_sensor(0, 8, 8, TILE, TILE, np.float32(camera.ravel()))
        images.append([np.asarray(x, np.float64).ravel() for x in render(s)])
    (a, se_a), (b, se_b) = images
    sigma = np.hypot(se_a, se_b)
    assert np.all(np.abs(a - b) < 4 * sigma + 1e-6 * np.abs(a))
    assert abs(a.mean() - b.mean()) < 4 * math.sqrt(np.sum(sigma**2)) / a.size


# Leaves of 1 um leave no hot spot; leaves of 5 cm a hot spot whose shared gaps run on from layer to layer.
LEAF_SIZES = {"no hot spot": 1e-6, "hot spot": 0.05}


def assert_oblique_view_through_many_layers_matches_the_whole(manager, render, leaf_size, layers=20):
    """render(scene) -> (image, standard error). A slab over the whole tile split into 20 touching layers, seen 60
    degrees off nadir: camera rays cross the tile's faces after meeting more layers than the hot-spot record holds
    (8), and go on. Per pixel and over the image within 4 combined standard errors of the whole slab."""
    a = math.radians(60.0)
    turn = np.array([[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]])
    camera = np.eye(4)
    camera[:3, 1] = [0, -1, 0]
    camera[:3, :3] = turn @ camera[:3, :3]
    camera[:3, 3] = np.array([TILE / 2, TILE / 2, 0.5]) - 6.0 * (turn @ np.array([0.0, 0.0, -1.0]))
    images = []
    for split in ((1, 1, 1), (1, 1, layers)):
        scene = build(manager, split_boxes(split, lo=(0.0, 0.0), hi=(TILE, TILE)), leaf_optics=(0.3, 0.2),
                      ground_reflectance=0.2, leaf_size=leaf_size)
        scene.set_sensor(0, 8, 8, TILE, TILE, np.float32(camera.ravel()))
        images.append([np.asarray(x, np.float64).ravel() for x in render(scene)])
    (a, se_a), (b, se_b) = images
    assert np.all(np.abs(a - b) < 4 * np.hypot(se_a, se_b) + 1e-6 * np.abs(a))
    assert abs(a.mean() - b.mean()) < 4 * math.sqrt(np.sum(se_a**2 + se_b**2)) / a.size
    assert a.mean() > 0


def shaded_cells(zenith=SUN_ZENITH, azimuth=SUN_AZIMUTH, z0=0.0):
    """Ground cells whose every sun ray enters the box through its top face."""
    sun = sun_direction(zenith, azimuth)
    reach = (z0 + HEIGHT) * sun[:2] / sun[2]
    cells = []
    for i in range(CELLS):
        for j in range(CELLS):
            corners = np.array([[i + a, j + b] for a in (0, 1) for b in (0, 1)], float) * TILE / CELLS
            if np.all((corners >= 1) & (corners <= 3)) and np.all((corners + reach >= 1) & (corners + reach <= 3)):
                cells.append((j, i))  # (row y, column x)
    return cells


def beer_ground(photons, cells, zenith=SUN_ZENITH):
    """Sun power on that many ground cells under the box, exp(-G LAI / cos) of the direct beam, and its standard
    error when photons sun photons fall on the tile (each reaches the cells' ground or not)."""
    mu = math.cos(math.radians(zenith))
    p = math.exp(-G * LAD * HEIGHT / mu)
    beam = IRRADIANCE * mu * (TILE / CELLS) ** 2 * cells
    return beam * p, beam * math.sqrt(p * (1 - p) / (photons * cells / CELLS**2))


def assert_ground_follows_beers_law(manager, ground_cells, z0, mirrored, zenith=0.0, photons=400_000):
    """ground_cells(scene, photons) -> [cells, cells] ground absorption under a box of black leaves on a black
    ground: the cells under the box get exp(-G LAI / cos) of the beam."""
    scene = build(manager, split_boxes(z0=z0), leaf_optics=(0.0, 0.0), zenith=zenith, mirror_first=mirrored)
    ground = np.asarray(ground_cells(scene, photons), np.float64)
    cells = shaded_cells(zenith=zenith, z0=z0)
    expected, sigma = beer_ground(photons, len(cells), zenith)
    got = sum(ground[c] for c in cells)
    assert abs(got - expected) < 4 * sigma, got / expected


# Boxes beside the 4 x 4 m photon grid of a scene without a tile (the sensor's extent): apart from its face x = 4
# and touching it; the sun lies towards +x, so light crosses the box towards the grid.
BESIDE = {"apart": [((4.5, 1.0, 0.0), (5.5, 3.0, 1.0))], "touching": [((4.0, 1.0, 0.0), (5.0, 3.0, 1.0))]}


def build_beside(manager, boxes, leaf_optics):
    """Leaves on a black 6 x 6 m ground, the grid over its first 4 x 4 m."""
    return build(manager, boxes, leaf_optics=leaf_optics, periodic=False, ground_size=6.0)


# Leaf walks (the turbid radiation request's transport) in a slab of leaves over a black ground.
SLAB_SIZE = 20.0
SKY = 30.0


def build_slab(manager, z0, thickness, lad):
    """A slab of leaves [0, 20]^2 x [z0, z0 + thickness] over a black ground; returns the scene and the slab's
    instance id."""
    s = manager()
    s.add_material(0, -1)
    s.add_material(0, -1, [0.0])
    s.set_optical_turbid_media([lad], [0], [1], [0.05], [0, -1])
    vertices, triangles = box((0.0, 0.0, z0), (SLAB_SIZE, SLAB_SIZE, z0 + thickness))
    slab = s.add_instance(s.add_mesh(vertices, NO_NORMALS, triangles, 0), 0.0, 0.0, 0.0)
    ground = np.float32([[-5, -5, 0], [25, -5, 0], [25, 25, 0], [-5, 25, 0]])
    s.add_instance(s.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 1),
                   0.0, 0.0, 0.0)
    s.build()
    return s, slab


def leaf_walk_args(points, normals, slab, copies, leaf_optics=(0.0, 0.0), sun=0.0, zenith=SUN_ZENITH, **overrides):
    positions = np.repeat(np.float32(points), copies, axis=0)
    n = positions.shape[0]
    rho, tau = leaf_optics
    z = math.radians(zenith)
    args = dict(positions=positions, normals=np.repeat(np.float32(normals), copies, axis=0),
                medium_ids=np.zeros(n, np.int32), instance_ids=np.full(n, slab, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.int32([]),
                active_instance_ids=np.int32([]), n_bands=1, rays_per_sample=64, max_depth=8,
                sun_irradiance=np.float32([sun]), sky_diffuse_radiance=np.float32([SKY]),
                medium_reflectance=np.float32([rho]), medium_back_reflectance=np.float32([rho]),
                medium_transmittance=np.float32([tau]), instance_lw_radiance=np.float32([]),
                instance_emissivity=np.float32([]), sun_dir_x=math.sin(z), sun_dir_y=0.0, sun_dir_z=math.cos(z))
    args.update(overrides)
    return args


def per_sample(values, copies):
    grouped = np.asarray(values, np.float64).reshape(-1, copies)
    return grouped.mean(axis=1), grouped.std(axis=1, ddof=1) / math.sqrt(copies)


def sky_through_leaves(depth, lad):
    """Irradiance on an upward face at depth in a slab of black leaves under a uniform sky:
    2 pi L int_0^1 mu exp(-G lad depth / mu) dmu."""
    mu = (np.arange(200_000) + 0.5) / 200_000
    return 2 * math.pi * SKY * float(np.mean(mu * np.exp(-G * lad * depth / mu)))


NEAR_FACE_DEPTHS = [5e-5, 1e-4, 2.5e-4]


def assert_samples_near_a_face_match_closed_forms(manager, run, copies=48):
    """Samples 0.05 to 0.25 mm under the top face of a slab of black leaves at LAD 5: the sky irradiance on
    their upper face, and their sun transmittance, exp(-G LAD depth / cos), to float rounding."""
    lad = 5.0
    scene, slab = build_slab(manager, 0.0, 1.0, lad)
    points = [(10.0, 10.0, 1.0 - d) for d in NEAR_FACE_DEPTHS]
    normals = [(0, 0, 1)] * len(points)
    top = run(scene, **leaf_walk_args(points, normals, slab, copies))["payload"][0]
    mean, se = per_sample(top[0], copies)
    p_sun = run(scene, **leaf_walk_args(points, normals, slab, 1, sun=800.0, rays_per_sample=1))["payload"][4]
    for k, d in enumerate(NEAR_FACE_DEPTHS):
        expected = sky_through_leaves(d, lad)
        assert abs(mean[k] - expected) < 4 * se[k] + 1e-4 * expected, (d, mean[k] / expected)
        beam = math.exp(-G * lad * d / math.cos(math.radians(SUN_ZENITH)))
        assert p_sun[k] == pytest.approx(beam, rel=2e-6), d


def assert_direct_term_at_lad_5(manager, run):
    """The sun transmittance of samples deeper in the slab at LAD 5: exp(-G LAD depth / cos)."""
    lad = 5.0
    scene, slab = build_slab(manager, 0.0, 1.0, lad)
    depths = [0.01, 0.1, 0.4]
    points = [(10.0, 10.0, 1.0 - d) for d in depths]
    p_sun = run(scene, **leaf_walk_args(points, [(0, 0, 1)] * len(points), slab, 1, sun=800.0,
                                        rays_per_sample=1, max_depth=1))["payload"][4]
    cos_s = math.cos(math.radians(SUN_ZENITH))
    np.testing.assert_allclose(p_sun, [math.exp(-G * lad * d / cos_s) for d in depths], rtol=2e-5)


def assert_layer_on_the_ground_matches_one_above(manager, run, copies=48):
    """A 0.1 m layer of grey leaves at LAD 5 standing on a black ground against the same layer 1 mm above it:
    the same irradiance on both faces of samples inside, within 4 combined standard errors."""
    lad = 5.0
    results = []
    for z0 in (0.0, 1e-3):
        scene, slab = build_slab(manager, z0, 0.1, lad)
        points = [(10.0, 10.0, z0 + h) for h in (0.01, 0.05, 0.09)]
        normals = [(0, 0, 1), (0.6, 0, 0.8), (0, -0.8, 0.6)]
        payload = run(scene, **leaf_walk_args(points, normals, slab, copies, leaf_optics=(0.3, 0.2),
                                              sun=800.0))["payload"]
        results.append([per_sample(payload[k][0], copies) for k in (0, 1)])
    for (m0, s0), (m1, s1) in zip(*results):
        assert np.all(m0 > 0)
        assert np.all(np.abs(m0 - m1) < 4 * np.hypot(s0, s1)), (m0, m1)


# A slab of leaves standing apart over the ground, which the sun march from inside leaves through its top face; over
# it, nothing, a black plate, or a second slab of leaves in the slab's own mesh, a gap above the top.
ABOVE_THE_EXIT = {"nothing": None, "plate 0.1 mm over": ("plate", 1e-4), "plate 5 cm over": ("plate", 0.05),
                  "leaves 0.1 mm over": ("leaves", 1e-4), "leaves 5 cm over": ("leaves", 0.05),
                  "plate moved from 5 cm to 0.1 mm over": ("plate", 0.05, 1e-4)}
UPPER_SLAB = 0.2


def build_slab_under(manager, above, lad=5.0):
    """The slab [0, 20]^2 x [0.5, 1.5] over a black ground and what lies above it; returns the scene and the slab's
    instance id."""
    s = manager()
    s.add_material(0, -1)
    s.add_material(0, -1, [0.0])
    s.set_optical_turbid_media([lad], [0], [1], [0.05], [0, -1])
    vertices, triangles = box((0.0, 0.0, 0.5), (SLAB_SIZE, SLAB_SIZE, 1.5))
    if above is not None and above[0] == "leaves":
        upper, upper_triangles = box((0.0, 0.0, 1.5 + above[1]), (SLAB_SIZE, SLAB_SIZE, 1.5 + above[1] + UPPER_SLAB))
        vertices, triangles = np.vstack([vertices, upper]), np.vstack([triangles, upper_triangles + len(vertices)])
    slab = s.add_instance(s.add_mesh(vertices, NO_NORMALS, triangles, 0), 0.0, 0.0, 0.0)
    up = np.tile(np.float32([0, 0, 1]), (4, 1))
    quad = np.int32([[0, 1, 2], [0, 2, 3]])
    ground = np.float32([[-5, -5, 0], [25, -5, 0], [25, 25, 0], [-5, 25, 0]])
    s.add_instance(s.add_mesh(ground, up, quad, 1), 0.0, 0.0, 0.0)
    if above is not None and above[0] == "plate":
        plate = s.add_instance(s.add_mesh(ground, up, quad, 1), 0.0, 0.0, 1.5 + above[1])
    s.build()
    if above is not None and len(above) > 2:
        s.update_instance_transform(plate, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1.5 + above[2]]))
        s.refit_ias()
    return s, slab


def assert_sun_march_meets_what_lies_over_the_exit(manager, run, above):
    """The sun transmittance of samples under the slab's top: exp(-G LAD path / cos) through the leaves on the way,
    0 under the black plate, however close over the exit it lies."""
    lad = 5.0
    scene, slab = build_slab_under(manager, ABOVE_THE_EXIT[above], lad)
    depths = [0.01, 0.1]
    points = [(10.0, 10.0, 1.5 - d) for d in depths]
    p_sun = run(scene, **leaf_walk_args(points, [(0, 0, 1)] * len(points), slab, 1, sun=800.0,
                                        rays_per_sample=1, max_depth=1))["payload"][4]
    kind = ABOVE_THE_EXIT[above] and ABOVE_THE_EXIT[above][0]
    if kind == "plate":
        np.testing.assert_array_equal(p_sun, 0.0)
        return
    extra = UPPER_SLAB if kind == "leaves" else 0.0
    cos_s = math.cos(math.radians(SUN_ZENITH))
    np.testing.assert_allclose(p_sun, [math.exp(-G * lad * (d + extra) / cos_s) for d in depths], rtol=2e-5)


# A box of black leaves standing apart over the ground, under a black plate over part of its top and over a black
# strip under part of its bottom, a gap from its faces (none: neither), in sunlight 45 degrees from the zenith.
GAPS_AT_THE_EXITS = {"no plates": None, "0.1 mm": 1e-4, "5 cm": 0.05}


def rectangle(lo, hi, z):
    (x0, y0), (x1, y1) = lo, hi
    return np.float32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]])


def assert_backward_walks_meet_what_lies_near_exits(manager, render, gap):
    """render(scene) -> 8 x 8 radiance image of the 4 x 4 m tile (rows along -y, columns along x). Camera rays
    through the box over the strip leave its bottom into the strip, and the sun rays of the ground at
    x = 0.5-1 m leave its top under the plate: their pixels read exactly 0 however close the plates lie, and
    light without them."""
    plates = [] if gap is None else [rectangle((2.0, 0.5), (2.6, 3.5), 1.5 + gap),
                                     rectangle((1.5, 1.0), (2.0, 3.0), 0.5 - gap)]
    scene = build(manager, [((1.0, 1.0, 0.5), (3.0, 3.0, 1.5))], leaf_optics=(0.0, 0.0), ground_reflectance=0.2,
                  periodic=False, zenith=45.0, azimuth=0.0, plates=plates)
    image = np.asarray(render(scene), np.float64).reshape(8, 8)
    sun_through_the_top, ground_through_the_bottom = image[3:5, 1], image[3:5, 3]
    if gap is None:
        assert np.all(sun_through_the_top > 0) and np.all(ground_through_the_bottom > 0)
    else:
        np.testing.assert_array_equal(sun_through_the_top, 0.0)
        np.testing.assert_array_equal(ground_through_the_bottom, 0.0)


def assert_exit_by_a_tile_copy_meets_it(manager, render):
    """In the repeated tile, box A of black leaves crosses the tile face x = 4 and box B stands 0.1 mm from A's copy
    behind the opposite face: the sun rays of the ground at x = 0.5-2 m that leave B towards -x enter the copy at
    once. Their pixels match the same scene with A given as its two parts inside the tile (float rounding)."""
    b = ((0.5001, 1.0, 0.5), (1.5, 3.0, 1.5))
    images = [np.asarray(render(build(manager, boxes + [b], leaf_optics=(0.0, 0.0), ground_reflectance=0.2,
                                      periodic=True, zenith=45.0, azimuth=180.0)), np.float64).reshape(8, 8)
              for boxes in ([((3.5, 1.0, 0.5), (4.5, 3.0, 1.5))],
                            [((3.5, 1.0, 0.5), (4.0, 3.0, 1.5)), ((0.0, 1.0, 0.5), (0.5, 3.0, 1.5))])]
    crossing, parts = (image[2:6, 1:4] for image in images)
    assert np.all(parts > 0)
    np.testing.assert_allclose(crossing, parts, rtol=1e-4)


# A square of thin leaf 2 m over the ground over a black plate a gap below it (none: no plate), in sunlight 60
# degrees from the zenith.
GAPS_UNDER_A_LEAF = {"no plate": None, "0.1 mm": 1e-4}


def assert_paths_through_a_leaf_meet_what_lies_under_it(manager, render, gap):
    """render(scene) -> 8 x 8 radiance image. Camera rays that pass through the leaf meet the plate under it at once:
    the leaf's pixels read its reflected sunlight alone, rho E cos / pi, however close the plate lies, and more
    without it (light from the ground through the leaf)."""
    rho, tau, zenith = 0.3, 0.4, 60.0
    leaf = rectangle((1.5, 1.5), (2.5, 2.5), 2.0)
    plates = [] if gap is None else [rectangle((1.5, 1.5), (2.5, 2.5), 2.0 - gap)]
    scene = build(manager, [], leaf_optics=(rho, tau), ground_reflectance=0.5, periodic=False, zenith=zenith,
                  azimuth=0.0, plates=plates, thin_plates=[leaf])
    pixels = np.asarray(render(scene), np.float64).reshape(8, 8)[3:5, 3:5]
    reflected = rho * IRRADIANCE * math.cos(math.radians(zenith)) / math.pi
    if gap is None:
        assert np.all(pixels > 1.05 * reflected)
    else:
        np.testing.assert_allclose(pixels, reflected, rtol=1e-4)


# Beyond the membership limits: 70 touching layers (a vertical line crosses 140 faces, past the 128 a path may
# cross on one straight line) and 10 nested boxes (more than the 8 media a path may be inside: refused).
LIMITS = {"140 faces on a line": split_boxes((1, 1, 70)),
          "10 nested boxes": [((1.0 + 0.05 * k, 1.0 + 0.05 * k, 0.05 * k), (3.0 - 0.05 * k, 3.0 - 0.05 * k, 1.0))
                              for k in range(10)]}


def build_at_limits(manager, boxes):
    """The scene of LIMITS' boxes under a zenith sun; None where more boxes hold a point than a path can be inside
    (the 10 nested boxes), which build() refuses naming the limit and the boxes (their paths once ended when the
    set was full, their light counted as escaped)."""
    if boxes is LIMITS["10 nested boxes"]:
        with pytest.raises(ValueError, match=r"10 volumes, tile copies included, hold one point \(instances 1, 2, "
                                             r"3, 4, 5, 6, 7, 8, 9, 10\); a path can be inside at most 8 at once"):
            build(manager, boxes, zenith=0.0)
        return None
    return build(manager, boxes, zenith=0.0)


def assert_limits_keep_the_closure(manager, forward, boxes, photons=20_000):
    """forward(scene, photons) -> (grid, per triangle, escaped, incident): a path reaching a limit is counted
    where its energy goes, so absorption and escape still add up to the incident power."""
    scene = build_at_limits(manager, boxes)
    if scene is not None:
        grid_, _, escaped, incident = forward(scene, photons)
        assert (np.asarray(grid_, np.float64).sum() + escaped) / incident == pytest.approx(1.0, abs=1e-4)


# The turbid radiation request over the boxes' leaves: a domain whose owners are the boxes (box k is scene
# instance k + 1, the ground instance 0), its leaf samples lit by the sun and a uniform sky.
RADIATION_OPTICS = (0.3, 0.2)
RADIATION_GROUND = 0.2
RADIATION_SKY = 30.0


def leaf_domain_request(boxes):
    """One component (medium k + 1) per box, each over the box's own closed mesh."""
    vertices, triangles, components = [], [], []
    for k, (lo, hi) in enumerate(boxes):
        v, t = box(lo, hi)
        vertices.append(v)
        triangles.append(t + 8 * k)
        components.append(dict(instance_id=k + 1, component_id=1, medium_id=k + 1, geometry_id=k + 1,
                               bounds_min=[float(x) for x in lo], bounds_max=[float(x) for x in hi],
                               leaf_area_density=LAD, leaf_length=0.1, leaf_width=0.05,
                               leaf_angle_distribution="spherical"))
    offsets = np.arange(len(boxes) + 1, dtype=np.uint64)
    return dict(vertices=np.concatenate(vertices).astype(np.float32),
                triangles=np.concatenate(triangles).astype(np.uint32), components=components,
                component_vertex_offsets=offsets * 8, component_triangle_offsets=offsets * 12, domain_key=1)


def leaf_sampling_config(budget, seed=7):
    return dict(quality="standard", sample_budget=budget, seed=seed, orientation_theta_bins=4,
                orientation_phi_bins=8, max_samples_per_leaf_cell=16)


def radiation_request(boxes, zenith=SUN_ZENITH, azimuth=SUN_AZIMUTH, rays=32):
    th, ph = math.radians(zenith), math.radians(azimuth)
    rho, tau = RADIATION_OPTICS
    owners = [dict(instance_id=k + 1, component_id=1, medium_id=k + 1, transport_medium_id=0,
                   transport_instance_id=k + 1, reflectance=[rho], back_reflectance=[rho], transmittance=[tau])
              for k in range(len(boxes))]
    return dict(contract_revision=1, workflow_revision=1, wavelengths=[650.0], band_widths=[10.0],
                direct_irradiance=[IRRADIANCE], sky_radiance=[RADIATION_SKY],
                sun_direction=[math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)],
                rays_per_sample=rays, max_depth=8, seed=3, owners=owners)


def beam_transmittance_in_box(zenith=SUN_ZENITH, azimuth=SUN_AZIMUTH, lo=(1.0, 1.0, 0.0), hi=(3.0, 3.0, HEIGHT),
                              n=160):
    """Volume mean over the box of exp(-G LAD l), l the path from a point towards the sun to the box's faces
    (midpoint rule on n^3 points)."""
    sun = np.float64(sun_direction(zenith, azimuth))
    axes = [a + (b - a) * (np.arange(n) + 0.5) / n for a, b in zip(lo, hi)]
    points = np.meshgrid(*axes, indexing="ij")
    paths = [((hi[k] if sun[k] > 0 else lo[k]) - points[k]) / sun[k] for k in range(3) if abs(sun[k]) > 1e-12]
    return float(np.mean(np.exp(-G * LAD * np.minimum.reduce(paths))))


def leaf_area_mean(weights, values):
    """Leaf-area weighted mean of per-sample values and its standard error from their spread."""
    w = np.asarray(weights, np.float64)
    v = np.asarray(values, np.float64)
    mean = np.sum(w * v) / np.sum(w)
    return mean, math.sqrt(np.sum(w**2 * (v - mean) ** 2)) / np.sum(w)


def assert_radiation_request_split_matches_whole(vora, manager, radiate, split, samples=8192):
    """radiate(scene, host, domain, request, sample_ids) -> per-sample values (p_sun and both branches of
    absorbed_sw_direct) of the radiation request run on scene, where host is scene's CPU twin holding the
    domain (its leaf samples drawn there, shared evenly by the boxes). Grey leaves on a grey ground under sun and
    sky: the absorbed shortwave per m2 of leaf of the split boxes equals the whole box's within 4 combined
    standard errors; in both, the sunlit probability and the direct sun term, (1 - rho - tau) E G p_sun, follow
    Beer's law along each point's path to the box's faces."""
    rho, tau = RADIATION_OPTICS
    beam = beam_transmittance_in_box()
    absorbed = []
    for boxes in (split_boxes(), split_boxes(split)):
        host, scene = (build(m, boxes, leaf_optics=RADIATION_OPTICS, ground_reflectance=RADIATION_GROUND)
                       for m in (vora.EmbreeSceneManager, manager))
        domain = vora._build_turbid_domain_embree(host, leaf_domain_request(boxes),
                                                  leaf_sampling_config(samples // len(boxes)))["domain_id"]
        drawn = vora._debug_turbid_domain_samples_embree(host, domain)
        values = radiate(scene, host, domain, radiation_request(boxes), list(drawn["sample_id"]))
        p = np.asarray(values["p_sun"], np.float64)
        sunlit, shaded = (np.asarray(values["absorbed_sw_direct"][b], np.float64) for b in ("sunlit", "shaded"))
        weights = drawn["weight"]
        absorbed.append(leaf_area_mean(weights, p * sunlit + (1 - p) * shaded))
        mean, se = leaf_area_mean(weights, p)
        assert abs(mean - beam) < 4 * se + 1e-4, (len(boxes), "sunlit probability", mean, se, beam)
        mean, se = leaf_area_mean(weights, p * (sunlit - shaded))
        expected = (1 - rho - tau) * IRRADIANCE * G * beam
        assert abs(mean - expected) < 4 * se + 1e-4 * expected, (len(boxes), "direct term", mean, se, expected)
    (a, se_a), (b, se_b) = absorbed
    assert a > 0 and abs(a - b) < 4 * math.hypot(se_a, se_b), ("absorbed", a, se_a, b, se_b)

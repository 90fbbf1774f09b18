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
          mirror_first=False, ground_size=TILE, azimuth=SUN_AZIMUTH):
    """The ground and the leaf boxes (one medium, each box its own instance) in the scene manager() makes.
    mirror_first: the first box is placed by a mirror (x -> 4 - x) of its own mirrored mesh, wound inward in
    object space."""
    s = manager()
    s.set_num_bands(1)
    rho, tau = leaf_optics
    s.upload_spectral_params(np.float32([IRRADIANCE, ground_reflectance, rho, tau, rho, tau, 0.0]))
    ground_material = s.add_material(0, 1)
    leaf_material = s.add_material(13, 2, [rho, tau])
    ground = grid((0, 0, 0), (ground_size, 0, 0), (0, ground_size, 0), CELLS)
    identity = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
    s.add_instance_xform(s.add_mesh(*_with_normals(ground), ground_material), identity)
    s.set_optical_turbid_media([LAD], [0], [1], [0.05], [-1, 0])
    for k, (lo, hi) in enumerate(boxes):
        vertices, triangles = box(lo, hi)
        xform = identity
        if mirror_first and k == 0:
            vertices = vertices * np.float32([-1, 1, 1]) + np.float32([TILE, 0, 0])
            xform = np.float32([-1, 0, 0, TILE, 0, 1, 0, 0, 0, 0, 1, 0])
        s.add_instance_xform(s.add_mesh(vertices, NO_NORMALS, triangles, leaf_material), xform)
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

"""Lidar on every backend: nadir pulses through a turbid box just above a grey ground return the ground attenuated by
Beer's law over the range bins the box fills, and the returns found do not depend on the unit of energy."""
import math
import re

import numpy as np
import pytest

from periodic_tiles import add_mesh, box
from test_cross_backend import backend_of

BACKENDS = ["cpu", "vulkan", "optix"]
RHO, AREA, HEIGHT, DR = 0.3, 0.1, 10.0, 0.15
GROUND = (np.float32([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]]), np.int32([[0, 1, 2], [0, 2, 3]]))
NADIR = np.float32([[0, 0, -1]] * 4).ravel()


def build(manager, extra):
    """The grey ground at z = 0 with the extra meshes ((vertices, triangles), each filled by a medium of black
    leaves of the given (leaf area density, leaf angle type), or a grey surface when None)."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([RHO] + [0.0] * 5))
    grey = manager.add_material(0, 0)
    media, medium_of = [], [-1]
    for shape, medium in [(GROUND, None)] + extra:
        material = grey
        if medium is not None:
            material = manager.add_material(13, 1)
            medium_of.append(len(media))
            media.append(medium)
        manager.add_instance(add_mesh(manager, shape, material, vertex_normals=True), 0.0, 0.0, 0.0)
    if media:
        n = len(media)
        manager.set_optical_turbid_media([m[0] for m in media], [m[1] for m in media], [1] * n, [0.05] * n,
                                         medium_of)
    manager.build()
    return manager


def binned_depth(sigma, top, bottom, surface):
    """Optical depth in front of a surface at range `surface` through extinction sigma between the ranges top and
    bottom, bin by bin: a bin counts when its centre lies in the medium, the surface's own bin by half."""
    b = math.floor(surface / DR)
    centres = (np.arange(b + 1) + 0.5) * DR
    inside = (centres >= top) & (centres < bottom)
    return sigma * DR * (inside[:b].sum() + 0.5 * inside[b])


# Nadir projections G of the leaf angle distributions: 1/2 spherical, 8 / (3 pi) planophile (de Wit).
@pytest.mark.parametrize("leaf_angle_type, g", [(0, 0.5), (1, 8 / (3 * math.pi))], ids=["spherical", "planophile"])
@pytest.mark.parametrize("gap", [0.001, 0.01, 0.05])
@pytest.mark.parametrize("backend", BACKENDS)
def test_ground_under_a_turbid_box_just_above_it(vora, hooks, backend, gap, leaf_angle_type, g):
    """The box's bottom 1 mm or 1 cm above the ground ends within the ground's bin: that bin's extinction counts
    by half, as when the box stands on the ground."""
    b = backend_of(backend, vora, hooks)
    lad, depth = 2.0, 1.0
    scene = build(b.manager(), [(box((-2, -2, gap), (2, 2, gap + depth)), (lad, leaf_angle_type))])
    origins = np.float32([[x, 0.3, HEIGHT] for x in (-1.0, 0.0, 0.5, 1.2)]).ravel()
    out = b.lidar(scene, origins, NADIR, beam_samples_per_dim=1, sensor_area=AREA, range_resolution=DR)
    bare = RHO * AREA / (math.pi * HEIGHT**2)
    tau = binned_depth(g * lad, HEIGHT - gap - depth, HEIGHT - gap, HEIGHT)
    np.testing.assert_allclose(out["waveform"].sum(axis=(1, 2)), bare * math.exp(-tau), rtol=2e-5)


# Two surfaces in every beam: a plate at z = 3 over half of each footprint, the ground under the other half.
PLATE = (np.float32([[-5, -5, 3], [0, -5, 3], [0, 5, 3], [-5, 5, 3]]), np.int32([[0, 1, 2], [0, 2, 3]]))


def two_surfaces(b, **kw):
    """Four pulses down the plate's edge: two returns each."""
    origins = np.float32([[0.0, y, HEIGHT] for y in (-1.0, 0.0, 0.5, 1.2)]).ravel()
    return b.lidar(build(b.manager(), [(PLATE, None)]), origins, NADIR, beam_half_angle_rad=0.05,
                   beam_samples_per_dim=8, sensor_area=AREA, range_resolution=DR, **kw)


@pytest.mark.parametrize("energy", [1e-9, 1e9])
@pytest.mark.parametrize("backend", BACKENDS)
def test_default_threshold_finds_the_same_returns_at_any_unit_of_energy(vora, hooks, backend, energy):
    b = backend_of(backend, vora, hooks)
    unit, out = two_surfaces(b, pulse_energy=1.0), two_surfaces(b, pulse_energy=energy)
    assert unit["num_returns"] == 8 and out["num_returns"] == 8
    points, reference = out["points"], unit["points"]
    np.testing.assert_array_equal(np.delete(points, 3, axis=1), np.delete(reference, 3, axis=1))
    np.testing.assert_allclose(points[:, 3], energy * reference[:, 3], rtol=1e-5)
    np.testing.assert_allclose(out["waveform"], energy * unit["waveform"], rtol=1e-5, atol=0)


@pytest.mark.parametrize("threshold, returns", [(1e-8, 0), (0.0, 8)])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_given_threshold_is_used_as_given(vora, hooks, backend, threshold, returns):
    out = two_surfaces(backend_of(backend, vora, hooks), pulse_energy=1e-9, peak_threshold=threshold)
    assert out["num_returns"] == returns


ENERGY = "pulse_energy must be a finite energy of at least 0, in any unit (got {})"
THRESHOLD = "peak_threshold must be a number, in the unit of pulse_energy (got nan)"


@pytest.mark.parametrize("settings, message", [
    (dict(pulse_energy=math.nan), ENERGY.format("nan")),
    (dict(pulse_energy=math.inf), ENERGY.format("inf")),
    (dict(pulse_energy=-math.inf), ENERGY.format("-inf")),
    (dict(pulse_energy=-1.0), ENERGY.format("-1")),
    (dict(pulse_energy=math.nan, direct_mode=True), ENERGY.format("nan")),
    (dict(peak_threshold=math.nan), THRESHOLD),
    (dict(peak_threshold=math.nan, direct_mode=True), THRESHOLD),
])
@pytest.mark.parametrize("backend", BACKENDS)
def test_energies_that_give_no_finite_waveform_are_refused(vora, hooks, backend, settings, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        two_surfaces(backend_of(backend, vora, hooks), **settings)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_pulse_of_no_energy_returns_nothing(vora, hooks, backend):
    b = backend_of(backend, vora, hooks)
    out = two_surfaces(b, pulse_energy=0.0)
    assert out["num_returns"] == 0
    np.testing.assert_array_equal(out["waveform"], 0.0)
    # Any threshold, none included, finds no peak in a flat waveform.
    assert two_surfaces(b, pulse_energy=0.0, peak_threshold=-math.inf)["num_returns"] == 0

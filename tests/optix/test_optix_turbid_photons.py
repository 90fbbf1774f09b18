"""Forward and flux photons and lidar beams through optical turbid media on the OptiX backend: Beer's law
through a black-leaf slab and agreement with the CPU renderers on small crowns."""

import math

import numpy as np
import pytest


def slab(vora, bs, scene, lad, height, zenith, leaf=(0.0, 0.0, 0.0), soil=0.0, bands=1, tile=2.0):
    """One periodic tile: a diffuse ground (instance 0) under a spherical-leaf slab whose box fills the tile, its
    sides in the tile faces, where a path goes on in the next tile's slab (a box reaching past the tile would
    overlap its copies there, which add their extinction)."""
    b = bs.SceneBuilder(vora, bands, scene)
    ground = b.material(bs.DIFFUSE, soil)
    leaves = b.material(bs.THIN_LEAF, *leaf, scalars=(0.0, 0.0))
    b.mesh(bs.quad(tile / 2, center=(tile / 2, tile / 2)), ground)
    b.mesh(bs.box((0.0, 0.0, 0.5), (tile, tile, 0.5 + height)), leaves)
    b.sun(1000.0, bs.unit(zenith, 20.0))
    bs.nadir_camera(b.scene, size=tile, pixels=4, center=(tile / 2, tile / 2))
    scene = b.build()
    scene.set_repetitive(10, tile, tile)
    scene.set_measurement_plane(0.5 + height)
    scene.set_optical_turbid_media(np.float32([lad]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                   np.int32([-1, 0]))
    scene.build()
    return scene


@pytest.mark.parametrize("zenith", [0.0, 40.0])
def test_black_leaf_slab_transmits_by_beers_law(vora, context, simulator, bs, zenith):
    lad, height, n = 0.8, 1.5, 20000
    scene = slab(vora, bs, vora.SceneManager(context), lad, height, zenith)
    out = simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=np.float32([0.0, 0.25, 3.0]), num_photons=n,
                                     per_leaf=True, terrain_instance_id=0)
    incident = out["incident"][0]
    assert incident == pytest.approx(1000.0 * math.cos(math.radians(zenith)) * 4.0, rel=1e-5)
    reaching = math.exp(-0.5 * lad * height / math.cos(math.radians(zenith)))
    transmitted = out["terrain"][0] / incident
    assert abs(transmitted - reaching) < 4 * math.sqrt(reaching * (1 - reaching) / n)
    # Black leaves and ground: what the medium does not absorb reaches the ground. A photon or two
    # starting on a tile face escapes, as on the CPU.
    medium = out["leaf"][-1, 0]
    assert (out["terrain"][0] + medium + out["escaped"][0]) / incident == pytest.approx(1.0, abs=1e-5)
    assert out["escaped"][0] / incident < 1e-3
    assert out["grid"].sum() == pytest.approx(medium, rel=1e-5)
    np.testing.assert_allclose(out["grid_direct"] + out["grid_diffuse"], out["grid"], rtol=1e-6)


def crown(vora, bs, scene):
    """A turbid crown box on a tile of soil beside a solid leaf-like plate, sky and sun, two bands."""
    b = bs.SceneBuilder(vora, 2, scene)
    soil = b.material(bs.DIFFUSE, [0.15, 0.3])
    leaves = b.material(bs.THIN_LEAF, [0.08, 0.45], [0.08, 0.45], [0.05, 0.4], scalars=(0.0, 0.0))
    plate = b.material(bs.DIFFUSE, [0.2, 0.5])
    b.mesh(bs.quad(1.5, center=(1.5, 1.5)), soil)
    b.mesh(bs.box((0.6, 0.6, 0.4), (2.2, 2.0, 1.6)), leaves)
    b.mesh(bs.quad(0.3, z=0.8, center=(2.5, 0.6)), plate)
    b.sun([900.0, 700.0], bs.unit(30.0, 50.0))
    b.sky([30.0, 20.0])
    bs.nadir_camera(b.scene, size=3.0, pixels=4, center=(1.5, 1.5))
    scene = b.build()
    scene.set_repetitive(4, 3.0, 3.0)
    scene.set_optical_turbid_media(np.float32([1.5]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                   np.int32([-1, 0, -1]))
    scene.build()
    return scene


def test_forward_through_a_turbid_crown_matches_the_cpu(vora, context, simulator, bs):
    gpu = crown(vora, bs, vora.SceneManager(context))
    cpu = crown(vora, bs, vora.EmbreeSceneManager())
    kwargs = dict(nx=3, ny=3, layer_heights=np.float32([0.0, 0.8, 2.0]), num_photons=6000, num_bands=2,
                  per_leaf=True, prob_sun=0.7, max_depth=12, terrain_instance_id=0)
    ours = simulator.simulate_forward(gpu, **kwargs)
    reference = vora.simulate_forward_cpu(cpu, **kwargs)
    assert reference["leaf"][-1].sum() > 0.0 and reference["grid_diffuse"].sum() > 0.0
    # Both backends draw the same random stream per photon: they agree to rounding.
    for key in ["grid", "grid_direct", "grid_diffuse", "leaf", "terrain", "escaped", "incident"]:
        assert ours[key].shape == reference[key].shape, key
        np.testing.assert_allclose(ours[key], reference[key], rtol=1e-4, atol=1e-6 * reference[key].max(),
                                   err_msg=key)


def test_flux_through_a_turbid_crown_matches_the_cpu(vora, context, simulator, bs):
    gpu = crown(vora, bs, vora.SceneManager(context))
    cpu = crown(vora, bs, vora.EmbreeSceneManager())
    args = (3, 3, 6000, 2)
    kwargs = dict(prob_sun=0.7, max_depth=12, decompose=True)
    ours = simulator.simulate_flux(gpu, *args, **kwargs)
    reference = vora.simulate_flux_cpu(cpu, *args, **kwargs)
    assert reference["upwelling"].sum() > 0.0
    for key in ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]:
        np.testing.assert_allclose(ours[key], reference[key], rtol=1e-4, atol=1e-6 * reference[key].max(),
                                   err_msg=key)


def lidar_crown(vora, bs, scene, lad):
    """Two overlapping turbid crowns (one thin-leaf, one opaque-leaf medium) over a ground, two bands."""
    b = bs.SceneBuilder(vora, 2, scene)
    soil = b.material(bs.DIFFUSE, [0.3, 0.4])
    thin = b.material(bs.THIN_LEAF, [0.1, 0.45], [0.1, 0.45], [0.05, 0.4], scalars=(0.0, 0.0))
    opaque = b.material(bs.DIFFUSE, [0.2, 0.5])
    b.mesh(bs.quad(20.0), soil)
    b.mesh(bs.box((-1.0, -1.0, 1.0), (1.0, 1.0, 3.0)), thin)
    b.mesh(bs.box((-0.2, -1.5, 2.0), (1.5, 1.5, 4.0)), opaque)
    scene = b.build()
    scene.set_optical_turbid_media(np.float32([lad, 0.5 * lad]), np.int32([0, 1]), np.int32([1, 1]),
                                   np.float32([0.0, 0.0]), np.int32([-1, 0, 1]))
    scene.build()
    return scene


@pytest.mark.parametrize("lad", [0.6, 3.0])
def test_lidar_through_turbid_crowns_matches_the_cpu(vora, context, simulator, bs, lad):
    xs = [-2.0, -0.5, 0.3, 1.2]
    origins = np.float32([[x, 0.2, 8.0] for x in xs]).ravel()
    directions = np.tile(np.float32([0.1, 0.0, -1.0]), len(xs))
    kwargs = dict(beam_half_angle_rad=0.05, beam_samples_per_dim=4, pulse_energy=2.0, sensor_area=0.05,
                  range_resolution=0.1, max_range=12.0, num_wavelengths=2)
    gpu = simulator.simulate_lidar(lidar_crown(vora, bs, vora.SceneManager(context), lad), origins, directions,
                                   len(xs), **kwargs)
    cpu = vora.simulate_lidar_cpu(lidar_crown(vora, bs, vora.EmbreeSceneManager(), lad), origins, directions,
                                  len(xs), **kwargs)
    waveform = cpu["waveform"]
    # The crowns return a volume signal before the ground: bins above the ground hold energy.
    ground_bin = int(7.9 / 0.1)
    assert waveform[1:3, : ground_bin - 5].sum() > 0.0
    np.testing.assert_allclose(gpu["waveform"], waveform, rtol=1e-5, atol=1e-6 * waveform.max())
    assert gpu["num_returns"] == cpu["num_returns"]
    order = lambda p: p[np.lexsort((p[:, 4], p[:, 7]))]  # noqa: E731
    np.testing.assert_allclose(order(gpu["points"]), order(cpu["points"]), rtol=1e-5, atol=1e-6)

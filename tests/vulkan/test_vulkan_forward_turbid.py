"""Forward photons and lidar beams among optical turbid media (leaf volumes) on the Vulkan backend."""

import importlib.util
import math
import pathlib

import numpy as np
import pytest

_here = pathlib.Path(__file__).parent


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


scenes = _load("backward_scenes", _here.parent / "cpu" / "backward_scenes.py")
flux_tests = _load("vulkan_flux_tests", _here / "test_vulkan_forward_flux.py")
box, unit = scenes.box, scenes.unit
agree_over_cells = flux_tests.agree_over_cells

DIFFUSE, THIN_LEAF = 0, 13
SPHERICAL = 0
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])


def square(size, z):
    return np.float32([[0, 0, z], [size, 0, z], [size, size, z], [0, size, z]])


def add_mesh(scene, vertices, triangles, material, at=((0.0, 0.0, 0.0),)):
    """Instances at the points `at` of a mesh whose vertex normals point up (the Vulkan shaders need normals)."""
    normals = np.tile(np.float32([0, 0, 1]), (len(vertices), 1))
    mesh = scene.add_mesh(vertices, normals, triangles, material)
    for x, y, z in at:
        scene.add_instance(mesh, x, y, z)


def leaf_slab(scene, bands, ground, leaf, density, height, sun_zenith, sky=None, size=1.0, cells=1):
    """A periodic tile: ground (instance 0) under a box of leaves filling the tile from z = 0.1,
    sun of irradiance 1000 (and a uniform sky); leaf is (reflectance, back reflectance,
    transmittance), each one value per band. cells > 1 splits the box into that many touching
    boxes along x, a voxel lattice."""
    scene.set_num_bands(bands)
    params = list(ground) + [v for block in leaf for v in block] + [1000.0] * bands
    scene.add_material(DIFFUSE, 0)
    rho, tau = float(np.mean(leaf[0])), float(np.mean(leaf[2]))
    scene.add_material(THIN_LEAF, bands, [rho, tau])
    scene.set_emitter(0, unit(sun_zenith, 30.0), 4 * bands)
    if sky is not None:
        scene.set_sky(len(params))
        params += [sky] * bands
    scene.upload_spectral_params(np.float32(params))
    add_mesh(scene, square(size, 0.0), QUAD, 0)
    add_mesh(scene, *box((0.0, 0.0, 0.1), (size / cells, size, 0.1 + height)), 1,
             at=[(k * size / cells, 0.0, 0.0) for k in range(cells)])
    scene.set_repetitive(6, size, size)
    scene.set_measurement_plane(0.3 + height)
    scene.build()
    scene.set_optical_turbid_media(np.float32([density]), np.int32([SPHERICAL]), np.int32([1]),
                                   np.float32([0.05]), np.int32([-1, 0]))
    return scene


@pytest.mark.parametrize("call", ["flux", "radiation"])
@pytest.mark.parametrize("zenith", [0.0, 40.0])
def test_black_leaf_slab_absorbs_by_beers_law(vk_scene, call, zenith):
    # Black leaves over a black ground: each sun photon ends in the slab with
    # probability 1 - exp(-G u H / cos) (G = 1/2 for spherical leaves), else in
    # the ground. The oblique sun crosses tile faces inside the slab.
    u, height, n = 1.2, 1.0, 20000
    leaf_slab(vk_scene, 1, [0.0], ([0.0], [0.0], [0.0]), u, height, zenith)
    if call == "flux":
        result = vk_scene.simulate_flux(2, 2, n, 1)
    else:
        result = vk_scene.simulate_forward_radiation(2, 2, np.float32([0.05, 1.5]), n, 1, per_leaf=True,
                                                     terrain_instance_id=0)
    incident = 1000.0 * math.cos(math.radians(zenith))
    p = 1.0 - math.exp(-0.5 * u * height / math.cos(math.radians(zenith)))
    se = incident * math.sqrt(p * (1.0 - p) / n)
    assert result["incident"][0] == pytest.approx(incident, rel=1e-5)
    assert abs(result["grid"].sum() - incident * p) < 4 * se
    assert abs(result["terrain"][0] - incident * (1.0 - p)) < 4 * se
    # Every photon ends somewhere; a few in 10^4 of a tilted sun slip out where
    # they start within 1e-4 of a tile face, on both backends alike.
    ends = result["grid"].sum() + result["terrain"][0] + result["escaped"][0]
    assert ends == pytest.approx(incident, rel=1e-5)
    assert result["escaped"][0] <= 1e-3 * incident
    # Two triangles of ground, twelve of the box, then the medium: only the medium absorbs.
    assert result["leaf"].shape == (15, 1)
    assert result["leaf"][:14].sum() == 0.0
    assert result["leaf"][14, 0] == pytest.approx(result["grid"].sum(), rel=1e-5)


def grey_slabs(vora, vk_scene, bands):
    """The same grey leaf slab under sun and sky on both backends; leaves and ground scatter."""
    wave = np.linspace(0.0, 1.0, bands)
    ground = list(0.1 + 0.2 * wave)
    leaf = (list(0.3 + 0.2 * wave), list(0.25 + 0.2 * wave), list(0.35 - 0.2 * wave))
    return [leaf_slab(s, bands, ground, leaf, 1.5, 1.0, 30.0, sky=40.0, size=2.0)
            for s in (vora.EmbreeSceneManager(), vk_scene)]


# 67 bands take two invocations per photon on the device: the second one's
# Russian roulette sees its own bands only.
@pytest.mark.parametrize("bands, n", [(1, 30000), (67, 12000)])
def test_slab_flux_maps_agree_with_the_cpu_renderer(vora, vk_scene, bands, n):
    cpu_scene, vk = grey_slabs(vora, vk_scene, bands)
    cpu = vora.simulate_flux_cpu(cpu_scene, 4, 4, n, bands, prob_sun=0.6, decompose=True)
    gpu = vk.simulate_flux(4, 4, n, bands, prob_sun=0.6, decompose=True)
    for key in ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "grid", "grid_direct",
                "grid_diffuse"):
        assert gpu[key].shape == (4, 4, bands)
        for b in sorted({0, bands // 2, bands - 1}):
            agree_over_cells(cpu[key][..., b], gpu[key][..., b])
    np.testing.assert_allclose(gpu["grid_direct"] + gpu["grid_diffuse"], gpu["grid"], rtol=1e-5)
    # The medium's entry follows the 14 triangles and holds all the grid absorbed.
    np.testing.assert_allclose(gpu["leaf"][14], gpu["grid"].sum(axis=(0, 1)), rtol=1e-5)
    # Totals of n photons: relative noise near 1/sqrt(n), a few times over.
    for key in ("incident", "terrain", "escaped"):
        np.testing.assert_allclose(gpu[key], cpu[key], rtol=4 * math.sqrt(2.0 / n) * 3)


def test_slab_radiation_grid_agrees_with_the_cpu_renderer(vora, vk_scene):
    cpu_scene, vk = grey_slabs(vora, vk_scene, 2)
    heights = np.float32([0.0, 0.6, 1.5])
    n = 30000
    cpu = vora.simulate_forward_cpu(cpu_scene, 3, 3, heights, n, 2, per_leaf=True, prob_sun=0.6,
                                    terrain_instance_id=0)
    gpu = vk.simulate_forward_radiation(3, 3, heights, n, 2, per_leaf=True, prob_sun=0.6, terrain_instance_id=0)
    assert gpu["grid"].shape == (2, 3, 3, 2)
    for layer in (0, 1):
        for b in (0, 1):
            agree_over_cells(cpu["grid"][layer, ..., b], gpu["grid"][layer, ..., b])
    assert gpu["leaf"][:14].sum() == 0.0 and cpu["leaf"][:14].sum() == 0.0
    np.testing.assert_allclose(gpu["leaf"][14], gpu["grid"].sum(axis=(0, 1, 2)), rtol=1e-5)
    # Totals of 30,000 photons: relative noise near 1/sqrt(30,000), a few times over.
    np.testing.assert_allclose(gpu["terrain"], cpu["terrain"], rtol=4 * math.sqrt(2.0 / n) * 3)


def crown(scene, bands):
    """Soil, a thin-leaf plate and a box crown of leaves; the crown's medium reflects in the lidar."""
    scene.set_num_bands(bands)
    wave = np.linspace(0.0, 1.0, bands)
    params = list(0.15 + 0.2 * wave) + list(0.3 + 0.2 * wave) + list(0.25 + 0.2 * wave) + list(0.3 + 0.1 * wave)
    scene.add_material(DIFFUSE, 0)
    scene.add_material(THIN_LEAF, bands, [0.35, 0.3])
    scene.add_material(THIN_LEAF, bands, [0.35, 0.3])
    scene.upload_spectral_params(np.float32(params))
    add_mesh(scene, np.float32([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]]), QUAD, 0)
    add_mesh(scene, np.float32([[1, -1, 0.6], [2, -1, 0.6], [2, 1, 0.6], [1, 1, 0.6]]), QUAD, 1)
    add_mesh(scene, *box((-1.0, -1.0, 0.5), (0.8, 1.0, 2.5)), 2)
    scene.build()
    scene.set_optical_turbid_media(np.float32([0.8]), np.int32([SPHERICAL]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, -1, 0]))
    return scene


@pytest.mark.parametrize("direct", [False, True])
def test_lidar_through_a_turbid_crown_agrees_with_the_cpu_lidar(vora, vk_scene, direct):
    cpu, vk = crown(vora.EmbreeSceneManager(), 2), crown(vk_scene, 2)
    # Pulses from above across the crown and the plate, and one starting inside the crown.
    xs = np.float32([-1.5, -0.5, 0.3, 1.2, 1.7, 0.0])
    origins = np.float32([[x, 0.2, 8.0] for x in xs[:-1]] + [[0.0, 0.0, 1.5]]).ravel()
    directions = np.tile(np.float32([0.03, 0.0, -1.0]), len(xs))
    kw = dict(beam_half_angle_rad=0.02, beam_samples_per_dim=4, range_resolution=0.1, max_range=12.0,
              num_wavelengths=2, direct_mode=direct)
    ref = vora.simulate_lidar_cpu(cpu, origins, directions, len(xs), **kw)
    got = vk.simulate_lidar(origins, directions, len(xs), **kw)
    assert got["num_returns"] == ref["num_returns"]
    np.testing.assert_allclose(got["points"], ref["points"], rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(got["waveform"], ref["waveform"], rtol=1e-4, atol=1e-9)
    if not direct:
        # The crown returns light from its leaves before the ground's return.
        inside = got["waveform"][1, :, 0]
        assert inside[int((8.0 - 2.5) / 0.1) + 5] > 0.0

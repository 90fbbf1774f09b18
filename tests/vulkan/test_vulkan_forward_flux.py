import math
import re

import numpy as np
import pytest
import rpv_scenes as rpv
from cpu.untiled_scenes import chunked_standard_error

EXTENT_HINT = "; set a periodic tile (set_repetitive) or an orthographic sensor size (set_sensor's ortho_w, ortho_h)"

DIFFUSE, THIN_LEAF = 0, 13


def plate(x0, y0, x1, y1, z):
    """Horizontal rectangle with its winding and vertex normals pointing up."""
    v = np.float32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]])
    return v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]])


class TwinScenes:
    """The same scene built on the CPU and on the Vulkan device (one band unless told)."""

    def __init__(self, vora, vk_scene, bands=1):
        self.scenes = [vora.EmbreeSceneManager(), vk_scene]
        self.params = []
        self.bands = bands
        for s in self.scenes:
            s.set_num_bands(bands)

    def values(self, *values):
        offset = len(self.params)
        self.params.extend(float(v) for v in values)
        return offset

    def material(self, kind, *values, scalar=()):
        offset = self.values(*values)
        return [s.add_material(kind, offset, list(scalar)) for s in self.scenes][0]

    def add(self, mesh, material):
        vertices, normals, triangles = mesh
        return [s.add_instance(s.add_mesh(vertices, normals, triangles, material), 0.0, 0.0, 0.0)
                for s in self.scenes][0]

    def sun(self, zenith_deg, irradiance=1000.0):
        t = math.radians(zenith_deg)
        offset = self.values(*[irradiance] * self.bands)
        for s in self.scenes:
            s.set_emitter(0, np.float32([math.sin(t), 0.0, math.cos(t)]), offset)
        return math.cos(t)

    def sky(self, radiance):
        offset = self.values(*[radiance] * self.bands)
        for s in self.scenes:
            s.set_sky(offset)

    def periodic(self, size, plane=None):
        for s in self.scenes:
            s.set_repetitive(100, size, size)
            if plane is not None:
                s.set_measurement_plane(plane)

    def build(self):
        for s in self.scenes:
            s.upload_spectral_params(np.float32(self.params))
            s.build()
        return self.scenes


def leaf_layer_scene(vora, vk_scene, size=4.0, bands=1):
    """A grey ground under a thin-leaf layer covering the whole tile, sun and
    sky: every cell has the same expected values, multiple scattering included.
    Band b reflects and transmits 1 - 0.1 b of the first band's share."""
    t = TwinScenes(vora, vk_scene, bands)
    scale = 1.0 - 0.1 * np.arange(bands)
    t.add(plate(0, 0, size, size, 0.0), t.material(DIFFUSE, *(0.2 * scale)))
    t.add(plate(0, 0, size, size, 1.0),
          t.material(THIN_LEAF, *(0.4 * scale), *(0.35 * scale), *(0.3 * scale), scalar=(0.4, 0.3)))
    t.sun(30.0)
    t.sky(40.0)
    t.periodic(size, plane=1.5)
    return t.build()


def agree_over_cells(cpu, vk):
    """Cells of a statistically uniform map: each backend's standard error is the
    spread over its cells; every cell agrees within 4 combined standard errors."""
    cpu, vk = np.asarray(cpu, np.float64).ravel(), np.asarray(vk, np.float64).ravel()
    combined = math.sqrt(cpu.var(ddof=1) + vk.var(ddof=1))
    assert combined > 0.0
    assert np.all(np.abs(cpu - vk) < 4 * combined)
    assert abs(cpu.mean() - vk.mean()) < 4 * combined / math.sqrt(cpu.size)


def test_flux_maps_agree_with_the_cpu_renderer(vora, vk_scene):
    cpu_scene, vk = leaf_layer_scene(vora, vk_scene)
    n = 40000
    # Without Russian roulette every photon's energy is absorbed or escapes (the paths end long before
    # max_depth), so the closure below holds to rounding.
    cpu = vora.simulate_flux_cpu(cpu_scene, 4, 4, n, 1, prob_sun=0.6, decompose=True, rr_depth=100)
    gpu = vk.simulate_flux(4, 4, n, 1, prob_sun=0.6, decompose=True, rr_depth=100)
    assert list(gpu) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "grid", "leaf",
                         "terrain", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
    assert gpu["_execution"] == {"backend": "vulkan", "workflow": "optical_flux",
                                 "executor": "vulkan.ray_query.optical_flux", "native": True}
    for key in ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"):
        assert gpu[key].shape == (4, 4, 1)
        agree_over_cells(cpu[key], gpu[key])
    np.testing.assert_allclose(gpu["grid_direct"] + gpu["grid_diffuse"], gpu["grid"], rtol=1e-5)
    # Energy balance of the tile: what the leaves, the ground and the sky take is what came in.
    # 60% of the photons carry the sun's share / 0.6, the rest the sky's / 0.4: binomial spread.
    sun_part, sky_part = 16.0 * 1000.0 * math.cos(math.radians(30.0)), 16.0 * math.pi * 40.0
    sigma = math.sqrt(0.6 * 0.4 / n) * abs(sun_part / 0.6 - sky_part / 0.4)
    assert abs(gpu["incident"][0] - (sun_part + sky_part)) < 4 * sigma
    absorbed = gpu["grid"].sum() + gpu["terrain"][0]
    assert gpu["escaped"][0] == pytest.approx(gpu["incident"][0] - absorbed, rel=1e-4)
    assert gpu["leaf"].shape == (4, 1)


@pytest.mark.parametrize("zenith", [0.0, 30.0, 60.0])
def test_rpv_plane_absorbs_what_it_does_not_reflect(vk_scene, zenith):
    # A dark directional sky makes the device tally what escapes, instead of
    # the host taking it for what is not absorbed.
    incident = rpv.rpv_plane(vk_scene, zenith, dark_sky=True)
    n = 20000
    result = vk_scene.simulate_forward_radiation(1, 1, np.float32([-1.0, 1.0]), n, 1, max_depth=8)
    assert result["incident"][0] == pytest.approx(incident, rel=1e-5)
    rpv.assert_plane_balance(zenith, n, incident, result["grid"].sum(), result["escaped"][0])


@pytest.mark.parametrize("walk", ["forward", "flux"])
def test_canopy_with_rpv_surfaces_and_leaves_closes_its_energy_balance(vk_scene, walk):
    incident = rpv.rpv_canopy(vk_scene)
    if walk == "forward":
        result = vk_scene.simulate_forward_radiation(2, 2, np.float32([-1.0, 3.0]), 10000, 1, max_depth=200,
                                                     terrain_instance_id=0)
    else:
        result = vk_scene.simulate_flux(2, 2, 10000, 1, max_depth=200)
    rpv.assert_canopy_balance(result, incident, result["grid"].sum() + result["terrain"][0])


def test_an_added_band_walks_the_same_paths(vora, vulkan_context, trace_shader):
    """A fifth band that scatters least changes no path: the first four bands'
    tallies are those of the four-band scene bit for bit, and the fifth agrees
    with the CPU renderer."""
    n = 20000
    runs = []
    for bands in (4, 5):
        cpu_scene, vk = leaf_layer_scene(vora, vora.VulkanSceneManager(vulkan_context, trace_shader), bands=bands)
        runs.append(vk.simulate_flux(4, 4, n, bands, prob_sun=0.6, decompose=True))
    four, five = runs
    for key in ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "grid", "leaf", "terrain"):
        np.testing.assert_array_equal(five[key][..., :4], four[key])
    cpu = vora.simulate_flux_cpu(cpu_scene, 4, 4, n, 5, prob_sun=0.6, decompose=True)
    for key in ("downwelling", "upwelling"):
        agree_over_cells(cpu[key][..., 4], five[key][..., 4])


def test_radiation_grid_agrees_with_the_cpu_renderer(vora, vk_scene):
    cpu_scene, vk = leaf_layer_scene(vora, vk_scene)
    heights = np.float32([0.5, 1.5])
    n = 40000
    cpu = vora.simulate_forward_cpu(cpu_scene, 4, 4, heights, n, 1, per_leaf=True, prob_sun=0.6,
                                    terrain_instance_id=0)
    gpu = vk.simulate_forward_radiation(4, 4, heights, n, 1, per_leaf=True, prob_sun=0.6, terrain_instance_id=0)
    assert list(gpu) == ["grid", "leaf", "terrain", "escaped", "incident", "grid_direct", "grid_diffuse",
                         "_execution"]
    assert gpu["grid"].shape == (1, 4, 4, 1)
    assert gpu["_execution"]["executor"] == "vulkan.ray_query.optical_forward"
    agree_over_cells(cpu["grid"], gpu["grid"])
    np.testing.assert_allclose(gpu["grid_direct"] + gpu["grid_diffuse"], gpu["grid"], rtol=1e-5)
    # Two triangles per plate, ground then leaves: the leaves hold the whole grid.
    assert gpu["leaf"].shape == (4, 1)
    assert gpu["leaf"][2:].sum() == pytest.approx(gpu["grid"].sum(), rel=1e-5)
    # The terrain total of 40,000 photons: its relative noise is near 1/sqrt(40,000).
    assert gpu["terrain"][0] == pytest.approx(cpu["terrain"][0], rel=4 * math.sqrt(2.0 / n) * 3)


@pytest.mark.parametrize("zenith", [0.0, 40.0])
@pytest.mark.parametrize("call", ["flux", "radiation"])
def test_black_ground_absorbs_the_sun_it_receives(vora, vk_scene, zenith, call):
    # 16 m2 under 1000 W/m2: the terrain counter passes 2^32 units many times
    # over, so its high word carries.
    t = TwinScenes(vora, vk_scene)
    t.add(plate(0, 0, 4, 4, 0.0), t.material(DIFFUSE, 0.0))
    cos_sun = t.sun(zenith)
    t.periodic(4.0, plane=0.5)
    _, vk = t.build()
    if call == "flux":
        result = vk.simulate_flux(2, 2, 30000, 1)
    else:
        result = vk.simulate_forward_radiation(2, 2, np.float32([-1, 1]), 30000, 1, terrain_instance_id=0)
    expected = 16.0 * cos_sun * 1000.0
    # Up to a few photons in 10^5 of a tilted sun slip through the tile faces on
    # both backends alike.
    assert result["terrain"][0] == pytest.approx(expected, rel=1e-5, abs=6 * expected / 30000)
    assert result["incident"][0] == pytest.approx(expected, rel=1e-6)
    assert result["escaped"][0] == pytest.approx(0.0, abs=6 * expected / 30000)
    assert result["grid"].sum() == 0.0


def test_flux_runs_are_bit_identical(vora, vk_scene):
    _, vk = leaf_layer_scene(vora, vk_scene)
    first = vk.simulate_flux(3, 3, 20000, 1, prob_sun=0.5, decompose=True)
    second = vk.simulate_flux(3, 3, 20000, 1, prob_sun=0.5, decompose=True)
    for key, value in first.items():
        if key != "_execution":
            assert np.array_equal(value, second[key]), key


def layer_under_two_suns(vora, vk_scene, suns, ground=0.2, leaf=0.4, transmittance=0.35):
    """A grey ground under a thin-leaf layer on a 4 m tile, two bands of the same optics (so the same paths)
    under suns of the given irradiances and skies of 4 % of them."""
    t = TwinScenes(vora, vk_scene, 2)
    t.add(plate(0, 0, 4, 4, 0.0), t.material(DIFFUSE, ground, ground))
    t.add(plate(0, 0, 4, 4, 1.0), t.material(THIN_LEAF, leaf, leaf, leaf, leaf, transmittance, transmittance,
                                             scalar=(leaf, transmittance)))
    sun, sky = t.values(*suns), t.values(*(0.04 * np.float64(suns)))
    th = math.radians(30.0)
    for s in t.scenes:
        s.set_emitter(0, np.float32([math.sin(th), 0.0, math.cos(th)]), sun)
        s.set_sky(sky)
    t.periodic(4.0, plane=1.5)
    return t.build()


@pytest.mark.parametrize("faintness", [28, 40])
@pytest.mark.parametrize("call", ["flux", "radiation"])
def test_a_faint_band_keeps_float_precision(vora, vk_scene, call, faintness):
    """A band 2^-r as bright as the other walks its paths: every tally is the bright band's times 2^-r."""
    _, vk = layer_under_two_suns(vora, vk_scene, [1000.0, 1000.0 * 2.0**-faintness])
    n = 200_000
    if call == "flux":
        result = vk.simulate_flux(2, 2, n, 2, prob_sun=0.6, decompose=True)
    else:
        result = vk.simulate_forward_radiation(2, 2, np.float32([0.5, 1.5]), n, 2, per_leaf=True, prob_sun=0.6,
                                               terrain_instance_id=0)
    for key, value in result.items():
        if key != "_execution":
            bright, faint = np.asarray(value, np.float64)[..., 0], np.asarray(value, np.float64)[..., 1]
            assert bright.max() > 0.0, key
            np.testing.assert_allclose(faint * 2.0**faintness, bright, rtol=1e-3, atol=0.0, err_msg=key)


@pytest.mark.parametrize("irradiance", [1e-9, 1e9])
def test_any_unit_of_irradiance_is_counted(vora, vk_scene, irradiance):
    """A black ground absorbs the sun it receives, in whatever unit the sun is given (4M photons: each carries
    2^-22 of the tile's power)."""
    t = TwinScenes(vora, vk_scene)
    t.add(plate(0, 0, 4, 4, 0.0), t.material(DIFFUSE, 0.0))
    cos_sun = t.sun(0.0, irradiance)
    t.periodic(4.0)
    _, vk = t.build()
    result = vk.simulate_flux(2, 2, 4_194_304, 1, max_depth=1)
    expected = 16.0 * cos_sun * irradiance
    assert result["incident"][0] == pytest.approx(expected, rel=1e-6)
    assert result["terrain"][0] == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("leaf, max_depth", [(0.5, 16), (0.95, 100)])
def test_a_floor_reflecting_4_is_refused(vora, vk_scene, leaf, max_depth):
    """Under a layer reflecting 0.5, over 16 scatterings, a floor of reflectance 4 returned about 40 times the light
    it received; under a layer reflecting 0.95, over 100, about 10^26 times, beyond the tallies' counters. A
    reflectance is a fraction: both renders refuse the floor before any photon, naming it."""
    _, vk = layer_under_two_suns(vora, vk_scene, [1000.0, 1000.0], ground=4.0, leaf=leaf, transmittance=0.05)
    floor = r"material 0 reflectance .* of band 0 .* must be within \[0, 1\] \(a fraction, not percent\), not 4$"
    with pytest.raises(ValueError, match=floor):
        vk.simulate_flux(2, 2, 20_000, 2, max_depth=max_depth)
    with pytest.raises(ValueError, match=floor):
        vk.simulate_forward_radiation(2, 2, np.float32([-1, 2]), 20_000, 2, max_depth=max_depth)


@pytest.mark.parametrize("words, value", [
    ([0x80000000, 3], 3.5),
    ([0xFFFFFFFF, 0xFFFFFFFF], 4294967296.0),
    ([1, 0], 2.0 ** -32),
    ([0, 0], 0.0),
])
def test_fixed_point_decoding(hooks, words, value):
    assert hooks.vulkan_decode_fixed_point(words) == [pytest.approx(value, rel=1e-7, abs=0.0)]


def test_progress_reports_each_batch(vora, vk_scene):
    t = TwinScenes(vora, vk_scene)
    t.add(plate(0, 0, 4, 4, 0.0), t.material(DIFFUSE, 0.0))
    t.sun(0.0)
    t.periodic(4.0)
    _, vk = t.build()
    calls = []
    vk.simulate_flux(1, 1, 5_000_000, 1, max_depth=1, progress=lambda *a: calls.append(a))
    assert [c[:2] for c in calls] == [(2_097_152, 5_000_000), (4_194_304, 5_000_000), (5_000_000, 5_000_000)]


def black_plane(vora, vk_scene, periodic=True):
    t = TwinScenes(vora, vk_scene)
    t.add(plate(0, 0, 4, 4, 0.0), t.material(DIFFUSE, 0.0))
    t.sun(0.0)
    if periodic:
        t.periodic(4.0)
    return t.build()[1]


@pytest.mark.parametrize("args, error, message", [
    (dict(nx=0), ValueError, "Vulkan flux grid dimensions must be positive"),
    (dict(num_photons=0), ValueError, "Vulkan flux photon count must be positive"),
    (dict(num_photons=2 ** 32), ValueError, "at most 2\\^32-1 photons per run"),
    (dict(num_bands=2), ValueError, r"^num_bands \(2\) must equal the scene's band count \(1\)$"),
    (dict(nx=65536, ny=32768), OverflowError, "flux grid element count exceeds signed device index range"),
    (dict(max_depth=0), ValueError, "Vulkan flux path depths are invalid"),
    (dict(rr_depth=-1), ValueError, "Vulkan flux path depths are invalid"),
])
def test_flux_refusals(vora, vk_scene, args, error, message):
    vk = black_plane(vora, vk_scene)
    call = dict(nx=2, ny=2, num_photons=100, num_bands=1)
    call.update(args)
    with pytest.raises(error, match=message):
        vk.simulate_flux(**call)


@pytest.mark.parametrize("args, error, message", [
    (dict(layer_heights=np.float32([0])), RuntimeError, "^layer_heights must have at least 2 entries$"),
    (dict(ny=0), ValueError, "Vulkan radiation-field grid is invalid"),
    (dict(layer_heights=np.float32([0, 1, 1, 2])), ValueError,
     r"^forward request: layer_heights must be finite and strictly increasing \(m, the bottom boundary first\), "
     r"not 1 after 1 \(value 2\)$"),
    (dict(layer_heights=np.float32([0, 2, 1])), ValueError, r"increasing .*, not 1 after 2 \(value 2\)$"),
    (dict(layer_heights=np.float32([[0, 1]])), ValueError, "layer_heights must be 1D"),
    (dict(num_photons=2 ** 32), ValueError, "photon count must be in \\[1, 2\\^32-1\\]"),
    (dict(num_bands=3), ValueError, r"^num_bands \(3\) must equal the scene's band count \(1\)$"),
    (dict(max_depth=0), ValueError, "Vulkan radiation-field path depths are invalid"),
    (dict(terrain_instance_id=1), IndexError, "Vulkan terrain instance id is invalid"),
])
def test_radiation_refusals(vora, vk_scene, args, error, message):
    vk = black_plane(vora, vk_scene)
    call = dict(nx=2, ny=2, layer_heights=np.float32([0, 1]), num_photons=100, num_bands=1)
    call.update(args)
    with pytest.raises(error, match=message):
        vk.simulate_forward_radiation(**call)


def test_scene_state_refusals(vora, vk_scene):
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before simulating flux"):
        vk_scene.simulate_flux(1, 1, 10, 1)
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before simulating a radiation field"):
        vk_scene.simulate_forward_radiation(1, 1, np.float32([0, 1]), 10, 1)
    vk = black_plane(vora, vk_scene, periodic=False)
    # Neither a tile nor an orthographic sensor gives the grid its extent.
    hint = re.escape(EXTENT_HINT) + "$"
    with pytest.raises(ValueError, match="^flux scene extent must be at least the minimum normalized float" + hint):
        vk.simulate_flux(1, 1, 10, 1)
    with pytest.raises(RuntimeError, match="^Vulkan radiation-field scene extent is unknown" + hint):
        vk.simulate_forward_radiation(1, 1, np.float32([0, 1]), 10, 1)


@pytest.mark.parametrize("render, message", [
    (lambda vk: vk.simulate_backward(1, 1), "Vulkan optical prototype requires one normal per vertex"),
    (lambda vk: vk.simulate_flux(1, 1, 10, 1), "Vulkan flux requires one normal per vertex"),
    (lambda vk: vk.simulate_forward_radiation(1, 1, np.float32([0, 1]), 10, 1),
     "Vulkan radiation field requires one normal per vertex"),
])
def test_mesh_without_normals_is_refused_by_its_id(vora, vk_scene, render, message):
    # Mesh 0 has normals, mesh 1 (flat, without normals) is the one refused.
    t = TwinScenes(vora, vk_scene)
    material = t.material(DIFFUSE, 0.5)
    t.add(plate(0, 0, 4, 4, 0.0), material)
    vertices, _, triangles = plate(1, 1, 2, 2, 1.0)
    t.add((vertices, np.zeros((0, 3), np.float32), triangles), material)
    t.sun(0.0)
    t.periodic(4.0)
    vk = t.build()[1]
    vk.set_sensor(0, 2, 2, 4.0, 4.0, np.eye(4, dtype=np.float32).reshape(16))
    with pytest.raises(RuntimeError, match="^" + message + ": mesh 1 has none"):
        render(vk)


def test_layered_grid_without_terrain_agrees_with_the_cpu_renderer(vora, vk_scene):
    # Ground in the lower layer, leaves in the upper one; no terrain instance.
    cpu_scene, vk = leaf_layer_scene(vora, vk_scene)
    heights = np.float32([0.0, 0.5, 1.5])
    n = 40000
    cpu = vora.simulate_forward_cpu(cpu_scene, 3, 3, heights, n, 1, prob_sun=0.6)
    gpu = vk.simulate_forward_radiation(3, 3, heights, n, 1, prob_sun=0.6, rr_depth=100)  # closure below
    assert gpu["grid"].shape == (2, 3, 3, 1)
    assert "terrain" not in gpu
    for layer in (0, 1):
        agree_over_cells(cpu["grid"][layer], gpu["grid"][layer])
    # The escaped light is what the grid does not absorb.
    assert gpu["escaped"][0] == pytest.approx(gpu["incident"][0] - gpu["grid"].sum(), rel=1e-4)


def test_device_tallies_incident_and_escaped_under_a_directional_sky(vora, vk_scene):
    # A constant directional sky table: the totals come from the device.
    t = TwinScenes(vora, vk_scene)
    t.add(plate(0, 0, 4, 4, 0.0), t.material(DIFFUSE, 0.3))
    cos_sun = t.sun(30.0)
    offset = t.values(*([25.0] * 512))
    t.periodic(4.0, plane=0.5)
    _, vk = t.build()
    vk.set_directional_sky(offset)
    n = 40000
    result = vk.simulate_flux(2, 2, n, 1, prob_sun=0.5)
    sun_part, sky_part = 16.0 * 1000.0 * cos_sun, 16.0 * math.pi * 25.0
    # Half the photons carry 2 x sun_part / n, half 2 x sky_part / n: binomial spread.
    sigma = abs(sun_part - sky_part) / math.sqrt(n)
    assert abs(result["incident"][0] - (sun_part + sky_part)) < 4 * sigma
    absorbed = result["terrain"][0]
    assert result["escaped"][0] == pytest.approx(0.3 * result["incident"][0], rel=0.05)
    assert absorbed == pytest.approx(0.7 * result["incident"][0], rel=1e-4)


@pytest.mark.parametrize("kind", ["plane", "box", "slab"])
@pytest.mark.parametrize("call", ["flux", "radiation"])
def test_grid_without_a_tile_holds_only_its_own_cells(vk_scene, untiled, kind, call):
    """Photons carry the power they stand for and are tallied where they land:
    the ground reaches past the grid, and each cell holds its own footprint's share."""
    expected = untiled.closed_form(vk_scene, kind)
    n = 100000
    if call == "radiation":
        grid = vk_scene.simulate_forward_radiation(2, 2, untiled.LAYERS, n, 1)["grid"]
        untiled.agree_with_closed_form(grid, expected.grid, expected.photon_power(n))
    else:
        result = vk_scene.simulate_flux(2, 2, n, 1)
        for key in ("downwelling", "upwelling"):
            untiled.agree_with_closed_form(result[key], getattr(expected, key), expected.photon_power(n))


@pytest.mark.parametrize("kind, unused_medium", [("plane", False), ("black", False), ("black", True), ("box", False),
                                                 ("box", True), ("slab", False)])
@pytest.mark.parametrize("call", ["flux", "radiation"])
def test_totals_count_the_photons_launched(vk_scene, untiled, kind, unused_medium, call):
    """A sky that no photon leaves (prob_sun 1) adds nothing, an unused medium
    changes nothing; every launched photon ends absorbed or escaped."""
    expected = untiled.closed_form(vk_scene, kind, sky=100.0, unused_medium=unused_medium)
    n = 4000
    if call == "radiation":
        result = vk_scene.simulate_forward_radiation(2, 2, untiled.LAYERS, n, 1, per_leaf=True,
                                                     terrain_instance_id=0)
        # The triangles and the medium hold what was absorbed beside the grid too.
        absorbed = result["terrain"][0] + result["leaf"].sum()
        assert absorbed + result["escaped"][0] == pytest.approx(result["incident"][0], rel=1e-5)
    else:
        result = vk_scene.simulate_flux(2, 2, n, 1)
    assert result["incident"][0] == pytest.approx(expected.incident, rel=1e-5)
    if expected.escaped is not None:
        assert result["escaped"][0] == pytest.approx(expected.escaped, rel=1e-5, abs=0.0)


@pytest.mark.parametrize("call", ["flux", "radiation"])
def test_canopy_without_a_tile_agrees_with_the_cpu_renderer(vora, vulkan_context, trace_shader, untiled, call):
    """The same canopy on both backends, and once turned a quarter turn on the
    device (other photons in every cell): within 4 combined standard errors."""
    def run(scene, n):
        if isinstance(scene, vora.EmbreeSceneManager):
            if call == "radiation":
                return vora.simulate_forward_cpu(scene, 2, 2, untiled.LAYERS, n, 1, prob_sun=0.7)["grid"]
            result = vora.simulate_flux_cpu(scene, 2, 2, n, 1, prob_sun=0.7)
        elif call == "radiation":
            return scene.simulate_forward_radiation(2, 2, untiled.LAYERS, n, 1, prob_sun=0.7)["grid"]
        else:
            result = scene.simulate_flux(2, 2, n, 1, prob_sun=0.7)
        return np.stack([result["downwelling"], result["upwelling"]])

    n = 20000
    cpu_scene = untiled.canopy(vora.EmbreeSceneManager())
    cpu = run(cpu_scene, n)
    sigma = math.sqrt(2.0) * untiled.chunked_standard_error(lambda m: run(cpu_scene, m), n, chunks=16)
    assert cpu.min() > 0.0
    for turns in (0, 1):
        device = vora.VulkanSceneManager(vulkan_context, trace_shader)
        gpu = untiled.unturn(run(untiled.canopy(device, turns), n), turns, axes=(1, 2))
        assert np.all(np.abs(gpu - cpu) < 4 * sigma), (turns, gpu, cpu, sigma)

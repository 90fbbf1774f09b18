import math

import numpy as np
import pytest


def grid_plate(size, cells, z):
    """A size x size plate centred on the origin at height z, cells x cells quads, normals up."""
    xs = np.linspace(-size / 2, size / 2, cells + 1, dtype=np.float32)
    vertices = np.float32([[x, y, z] for y in xs for x in xs])
    triangles = []
    for j in range(cells):
        for i in range(cells):
            a = j * (cells + 1) + i
            triangles += [[a, a + 1, a + cells + 2], [a, a + cells + 2, a + cells + 1]]
    return vertices, np.tile(np.float32([0, 0, 1]), (len(vertices), 1)), np.int32(triangles)


def build(scenes, plates):
    for s in scenes:
        s.set_num_bands(1)
        s.upload_spectral_params(np.float32([0.5]))
        s.add_material(0, 0)
        for vertices, normals, triangles in plates:
            s.add_instance(s.add_mesh(vertices, normals, triangles, 0), 0.0, 0.0, 0.0)
        s.build()
    return scenes


def sun(zenith):
    t = math.radians(zenith)
    return math.sin(t), 0.0, math.cos(t)


# 40,003 samples a triangle run in pieces of its samples (or sample faces), each piece's sums carried to the next.
@pytest.mark.parametrize("n_samples", [16, 40_003])
@pytest.mark.parametrize("zenith", [0.0, 35.0])
def test_open_plane_top_is_direct_sun_plus_sky(vk_scene, zenith, n_samples):
    (vk,) = build([vk_scene], [grid_plate(2.0, 1, 0.0)])
    e, sky = 800.0, 50.0
    top, bottom = vk.run_energy_balance_gpu(0, n_samples, e, sky, 0.0, *sun(zenith), True)
    expected = e * math.cos(math.radians(zenith)) + math.pi * sky
    np.testing.assert_allclose(top, [expected, expected], rtol=1e-5)
    np.testing.assert_allclose(bottom, [math.pi * sky] * 2, rtol=1e-5)
    # Three bands at once, one-sided: every band has its own closed form.
    e3, sky3 = np.float32([800, 500, 0]), np.float32([50, 0, 20])
    result = vk.run_energy_balance_multiband_gpu(3, n_samples, e3, sky3, *sun(zenith), False)
    top3, bot3, sunlit = result["payload"]
    assert top3.shape == (3, 2) and bot3.shape == (0, 0)
    np.testing.assert_allclose(top3[:, 0], e3 * math.cos(math.radians(zenith)) + math.pi * sky3, rtol=1e-5)
    np.testing.assert_allclose(sunlit, [1.0, 1.0], rtol=1e-6)
    assert result["_execution"]["executor"] == "vulkan.ray_query.radiation_field_process"


def central(values, cells):
    """Triangles of the middle half of a cells x cells plate (both of each quad)."""
    q = np.asarray(values).reshape(-1, cells, cells, 2)
    lo, hi = cells // 4, cells - cells // 4
    return q[:, lo:hi, lo:hi, :].reshape(q.shape[0], -1)


def agree(cpu, vk):
    """Statistically equivalent triangles: each backend's standard error is the
    spread over them; every triangle and the means agree within 4 combined errors."""
    cpu, vk = np.asarray(cpu, np.float64), np.asarray(vk, np.float64)
    rounding = 1e-5 * abs(cpu.mean())
    combined = math.sqrt(cpu.var(ddof=1) + vk.var(ddof=1))
    assert np.all(np.abs(cpu - vk) <= 4 * combined + rounding)
    assert abs(cpu.mean() - vk.mean()) <= 4 * combined / math.sqrt(cpu.size) + rounding


CELLS = 8
N_PRIM_PLATE = 2 * CELLS * CELLS


def two_plates(vora, vk_scene):
    # A wide ground under a wide leaf layer 1 above it.
    return build([vora.EmbreeSceneManager(), vk_scene], [grid_plate(16.0, CELLS, 0.0), grid_plate(16.0, CELLS, 1.0)])


def test_multiband_agrees_with_the_cpu_renderer(vora, hooks, vk_scene):
    cpu, vk = two_plates(vora, vk_scene)
    n = 2 * N_PRIM_PLATE
    e, sky = np.float32([900, 300]), np.float32([40, 10])
    reflect = np.float32([[0.2] * N_PRIM_PLATE + [0.45] * N_PRIM_PLATE, [0.1] * N_PRIM_PLATE + [0.05] * N_PRIM_PLATE])
    back = np.float32([[0.2] * N_PRIM_PLATE + [0.35] * N_PRIM_PLATE, [0.1] * N_PRIM_PLATE + [0.05] * N_PRIM_PLATE])
    trans = np.float32([[0.0] * N_PRIM_PLATE + [0.4] * N_PRIM_PLATE, [0.0] * N_PRIM_PLATE + [0.02] * N_PRIM_PLATE])
    args = dict(sw_reflectance=reflect.ravel(), sw_back_reflectance=back.ravel(), sw_transmittance=trans.ravel())
    top, bottom, sunlit = hooks.render_energy_balance_multiband(cpu, 2, 128, max_depth=4, sun_irradiance=e,
                                                                sky_diffuse_radiance=sky, sun=sun(30.0), num_threads=1,
                                                                **args)
    ref = (top.reshape(2, n), bottom.reshape(2, n), sunlit)  # one worker: the same draw every run
    got = vk.run_energy_balance_multiband_gpu(2, 128, e, sky, *sun(30.0), True, max_depth=4, **args)["payload"]
    assert got[0].shape == (2, n) and got[1].shape == (2, n) and got[2].shape == (n,)
    for k in (0, 1):
        for plate in (slice(0, N_PRIM_PLATE), slice(N_PRIM_PLATE, n)):
            for band in (0, 1):
                agree(central(ref[k][band, plate], CELLS), central(got[k][band, plate], CELLS))
    agree(central(ref[2][:N_PRIM_PLATE], CELLS), central(got[2][:N_PRIM_PLATE], CELLS))


def test_longwave_agrees_with_the_cpu_renderer(vora, hooks, vk_scene):
    cpu, vk = two_plates(vora, vk_scene)
    temperatures = np.float32([300.0] * N_PRIM_PLATE + [280.0] * N_PRIM_PLATE)
    for s in (cpu, vk):
        s.set_primitive_temperatures(temperatures)
    ref_top, ref_bot, _ = hooks.render_energy_balance(cpu, 128, 1, None, None, 90.0, (0.0, 0.0, 1.0), True,
                                                      num_threads=1, max_depth=1)
    top, bot = vk.run_energy_balance_gpu(1, 128, 0.0, 0.0, 90.0, 0.0, 0.0, 1.0, True)
    for ref, got in ((ref_top, top), (ref_bot, bot)):
        for plate in (slice(0, N_PRIM_PLATE), slice(N_PRIM_PLATE, 2 * N_PRIM_PLATE)):
            agree(central(ref[plate], CELLS), central(got[plate], CELLS))
    # The ground's top sees mostly the leaf layer: 0.97 sigma 280^4 from straight above.
    assert central(top[:N_PRIM_PLATE], CELLS).mean() == pytest.approx(0.97 * 5.670374419e-8 * 280.0 ** 4, rel=0.1)


def test_more_than_32_bands_run_in_chunks(vk_scene):
    (vk,) = build([vk_scene], [grid_plate(2.0, 1, 0.0)])
    bands = 33
    e = np.linspace(100, 500, bands).astype(np.float32)
    sky = np.linspace(0, 30, bands).astype(np.float32)
    top, bot, sunlit = vk.run_energy_balance_multiband_gpu(bands, 4, e, sky, 0.0, 0.0, 1.0, True)["payload"]
    assert top.shape == (bands, 2)
    np.testing.assert_allclose(top[:, 1], e + math.pi * sky, rtol=1e-5)
    np.testing.assert_allclose(bot[:, 0], math.pi * sky, rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(sunlit, [1.0, 1.0])


ONE = np.float32([1.0])


@pytest.mark.parametrize("call, message", [
    (lambda s: s.run_energy_balance_gpu(2, 4, 1.0, 1.0, 0.0, 0, 0, 1, True), "band_type must be 0 or 1"),
    (lambda s: s.run_energy_balance_gpu(0, 0, 1.0, 1.0, 0.0, 0, 0, 1, True), "n_samples must be at least 1, not 0$"),
    (lambda s: s.run_energy_balance_gpu(0, 4, 1.0, 1.0, 0.0, 0, 0, 0, True), "sun direction must be non-zero"),
    (lambda s: s.run_energy_balance_gpu(0, 4, 1.0, 1.0, 0.0, 0, 0, 1, True, np.float32([0.1])),
     "albedos must have bands \\* n_primitives values"),
    (lambda s: s.run_energy_balance_multiband_gpu(0, 4, ONE, ONE, 0, 0, 1, True), "n_bands must be positive"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 4, ONE, ONE, 0, 0, 1, True, max_depth=0),
     "max_depth must be positive"),
    (lambda s: s.run_energy_balance_multiband_gpu(2, 4, ONE, np.float32([1, 1]), 0, 0, 1, True),
     r"sun and sky arrays must match n_bands: sun_irradiance must hold n_bands \(2\) values, not 1$"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 4, ONE, ONE, 0, 0, 1, True, sw_reflectance=np.float32([0] * 3),
                                                  sw_back_reflectance=np.float32([0] * 3),
                                                  sw_transmittance=np.float32([0] * 3)),
     "split optics must have bands \\* n_primitives values"),
])
def test_refusals(vk_scene, call, message):
    (vk,) = build([vk_scene], [grid_plate(2.0, 1, 0.0)])
    with pytest.raises(ValueError, match=message):
        call(vk)


def test_unbuilt_scene_is_refused(vk_scene):
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before energy-balance transport"):
        vk_scene.run_energy_balance_gpu(0, 4, 1.0, 1.0, 0.0, 0, 0, 1, True)


def test_more_than_65535_triangles_use_a_two_dimensional_grid(vk_scene):
    (vk,) = build([vk_scene], [grid_plate(400.0, 182, 0.0)])  # 66,248 triangles
    top, _ = vk.run_energy_balance_gpu(0, 1, 700.0, 10.0, 0.0, 0.0, 0.0, 1.0, False)
    assert top.shape == (2 * 182 * 182,)
    np.testing.assert_allclose(top, 700.0 + math.pi * 10.0, rtol=1e-5)


def test_single_band_shortwave_agrees_with_the_cpu_renderer(vora, hooks, vk_scene):
    cpu, vk = two_plates(vora, vk_scene)
    albedos = np.float32([0.2] * N_PRIM_PLATE + [0.45] * N_PRIM_PLATE)
    ref_top, ref_bot, _ = hooks.render_energy_balance(cpu, 128, 0, 900.0, 40.0, 0.0, sun(30.0), True, albedos,
                                                      num_threads=1, max_depth=1)
    top, bot = vk.run_energy_balance_gpu(0, 128, 900.0, 40.0, 0.0, *sun(30.0), True, albedos)
    for ref, got in ((ref_top, top), (ref_bot, bot)):
        for plate in (slice(0, N_PRIM_PLATE), slice(N_PRIM_PLATE, 2 * N_PRIM_PLATE)):
            agree(central(ref[plate], CELLS), central(got[plate], CELLS))


@pytest.mark.parametrize("sidedness", [1.0, 2.0])
def test_longwave_exchange_step(hooks, vk_scene, sidedness):
    # An open plate under a longwave sky of radiance L: each face absorbs emissivity x pi L.
    (vk,) = build([vk_scene], [grid_plate(2.0, 1, 0.0)])
    out = hooks.vulkan_solve_longwave(vk, [290.0, 290.0], [0.9, 0.9], [sidedness] * 2, 8, 100.0)
    np.testing.assert_allclose(out["top"], [0.9 * math.pi * 100.0] * 2, rtol=1e-5)
    bottom = 0.9 * math.pi * 100.0 if sidedness > 1 else 0.0
    np.testing.assert_allclose(out["bottom"], [bottom] * 2, rtol=1e-5)
    np.testing.assert_allclose(out["total"], np.add(out["top"], out["bottom"]), rtol=1e-6)
    np.testing.assert_allclose(vk.get_primitive_temperatures(), [290.0, 290.0])


def test_failed_longwave_step_keeps_the_scene_temperatures(hooks, vk_scene):
    (vk,) = build([vk_scene], [grid_plate(2.0, 1, 0.0)])
    vk.set_primitive_temperatures(np.float32([280.0, 281.0]))
    with pytest.raises(ValueError, match="n_samples must be positive"):
        hooks.vulkan_solve_longwave(vk, [300.0, 300.0], [0.9, 0.9], [2.0, 2.0], 0, 100.0)
    np.testing.assert_allclose(vk.get_primitive_temperatures(), [280.0, 281.0])
    with pytest.raises(RuntimeError, match="native longwave result length does not match elements"):
        hooks.vulkan_solve_longwave(vk, [300.0, 300.0], [0.9], [2.0, 2.0], 4, 100.0)
    np.testing.assert_allclose(vk.get_primitive_temperatures(), [280.0, 281.0])


@pytest.mark.parametrize("band_type", [0, 1])
@pytest.mark.parametrize("n_samples", [2**30, 2**31 - 1])
def test_two_sided_sample_items_beyond_the_device_index_are_refused(vk_scene, band_type, n_samples):
    # n_samples x 2 faces leaves the shader's signed 32-bit range: refused at once
    # instead of a loop bound that wraps and returns zeros.
    (vk,) = build([vk_scene], [grid_plate(2.0, 1, 0.0)])
    with pytest.raises(ValueError, match=r"^Vulkan energy balance n_samples \* faces exceeds native device indexing$"):
        vk.run_energy_balance_gpu(band_type, n_samples, 800.0, 50.0, 300.0, 0.0, 0.0, 1.0, True)
    # The scene still balances as before.
    top, bottom = vk.run_energy_balance_gpu(0, 16, 800.0, 50.0, 0.0, 0.0, 0.0, 1.0, True)
    np.testing.assert_allclose(top, [800.0 + math.pi * 50.0] * 2, rtol=1e-5)


@pytest.mark.parametrize("shape", [(1, 32, 16), (1, 512), (512,), (2, 16, 32), (1,)])
def test_directional_sky_table_must_have_the_band_shape(vk_scene, shape):
    (vk,) = build([vk_scene], [grid_plate(2.0, 1, 0.0)])
    table = np.ones(shape, np.float32)
    with pytest.raises(RuntimeError, match=r"^sky_directional_table must have shape \[n_bands, 16, 32\]$"):
        vk.run_energy_balance_multiband_gpu(1, 4, ONE, ONE, 0.0, 0.0, 1.0, True, sky_directional_table=table)


def test_directional_sky_table_of_the_band_shape_is_read(vk_scene):
    # A uniform directional sky of radiance L on an open plate gives pi L on top.
    (vk,) = build([vk_scene], [grid_plate(2.0, 1, 0.0)])
    table = np.full((2, 16, 32), 10.0, np.float32)
    table[1] = 20.0
    zero = np.zeros(2, np.float32)
    top, _, _ = vk.run_energy_balance_multiband_gpu(2, 16, zero, zero, 0.0, 0.0, 1.0, False,
                                                   sky_directional_table=table.tolist())["payload"]
    np.testing.assert_allclose(top, [[math.pi * 10.0] * 2, [math.pi * 20.0] * 2], rtol=1e-4)

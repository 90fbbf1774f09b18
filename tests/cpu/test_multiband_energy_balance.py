import math

import numpy as np
import pytest
from scipy import integrate


def square_view_factor(half_side, height):
    """View factor from a small patch to a parallel square centred on its normal."""
    value, _ = integrate.dblquad(lambda y, x: height**2 / (math.pi * (x * x + y * y + height**2) ** 2),
                                 -half_side, half_side, -half_side, half_side, epsabs=1e-12)
    return value


def test_uniform_directional_sky_per_band(vora, scene, shapes):
    shapes.add(scene, shapes.quad())
    scene.build()
    radiance = np.float32([1.5, 4.0, 0.25])
    table = np.broadcast_to(radiance[:, None, None], (3, 16, 32)).copy()
    result = vora.run_energy_balance_multiband_cpu(scene, 3, n_samples=16, sky_directional_table=table,
                                                   sky_diffuse_radiance=np.float32([9, 9, 9]))
    top, bot, sunlit = result["payload"]
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"]["executor"] == "embree.cpu.radiation_field_process"
    assert top.shape == (3, 2) and bot.shape == (3, 2) and sunlit.shape == (2,)
    np.testing.assert_allclose(top, math.pi * radiance[:, None] * np.ones((1, 2)), rtol=1e-5)
    np.testing.assert_array_equal(bot, 0)  # the table holds no sky below the horizon
    np.testing.assert_array_equal(sunlit, 0)


def test_sunlit_fraction_in_the_open_and_under_a_strip(vora, scene, shapes):
    """Under an opaque strip over x < 0.3 the sunlit share of each triangle is its uncovered area share."""
    shapes.add(scene, (np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]), np.int32([[0, 1, 2], [0, 2, 3]])))
    shapes.add(scene, (np.float32([[-1, -1, 1], [0.3, -1, 1], [0.3, 2, 1], [-1, 2, 1]]),
                       np.int32([[0, 1, 2], [0, 2, 3]])))
    scene.build()
    n = 4000
    _, _, sunlit = vora.run_energy_balance_multiband_cpu(scene, 1, n_samples=n, max_depth=0,
                                                         sun_irradiance=np.float32([100]))["payload"]
    # Triangle (0,1,2) lies below the diagonal y = x, triangle (0,2,3) above it.
    uncovered = np.array([1 - 0.3**2, 1 - 2 * (0.3 - 0.3**2 / 2)])
    assert np.all(np.abs(sunlit[:2] - uncovered) <= 4 * np.sqrt(uncovered * (1 - uncovered) / n))
    np.testing.assert_allclose(sunlit[2:], 1, rtol=1e-4)  # single-precision tally


def test_direct_sun_per_band_on_the_face_turned_to_it(vora, scene, shapes):
    shapes.add(scene, shapes.quad())
    scene.build()
    zenith = math.radians(120)
    top, bot, sunlit = vora.run_energy_balance_multiband_cpu(
        scene, 2, n_samples=8, sun_irradiance=np.float32([100, 300]), sun_dir_x=math.sin(zenith),
        sun_dir_z=math.cos(zenith))["payload"]
    np.testing.assert_array_equal(top, 0)
    np.testing.assert_allclose(bot, np.float32([[50, 50], [150, 150]]), rtol=1e-5)
    np.testing.assert_allclose(sunlit, 1, rtol=1e-5)


@pytest.mark.parametrize("optics", ["albedo", "split"])
def test_patch_under_a_scattering_plate(vora, scene, shapes, optics):
    """Under a grey plate and a sky with nothing below the horizon, an albedo plate sends the patch nothing
    and a transmitting plate passes the sky scaled by its transmittance over the plate's view factor."""
    sky, height, half, n = 2.0, 1.0, 1.0, 20000
    shapes.add(scene, shapes.quad(half=(0.005, 0.005)))
    shapes.add(scene, shapes.quad(center=(0, 0, height), half=(half, half)))
    scene.build()
    value = np.float32([0.0, 0.0, 0.6, 0.6])
    kwargs = dict(sw_albedos=value) if optics == "albedo" else dict(
        sw_reflectance=np.zeros(4, np.float32), sw_back_reflectance=np.zeros(4, np.float32), sw_transmittance=value)
    table = np.full((1, 16, 32), sky, np.float32)
    top, _, _ = vora.run_energy_balance_multiband_cpu(scene, 1, n_samples=n, max_depth=2,
                                                      sky_directional_table=table, **kwargs)["payload"]
    f = square_view_factor(half, height)
    through = 0.0 if optics == "albedo" else 0.6
    expected = math.pi * sky * (1 - f + through * f)
    spread = math.pi * sky * math.sqrt(f * (1 - f) / n)
    np.testing.assert_allclose(top[0, :2], expected, atol=4 * spread)


def test_depth_limits(vora, scene, shapes):
    shapes.add(scene, shapes.quad(half=(0.01, 0.01)))
    shapes.add(scene, shapes.quad(center=(0, 0, 1), half=(1000, 1000)))
    scene.build()
    trans = dict(sw_reflectance=np.zeros(4, np.float32), sw_back_reflectance=np.zeros(4, np.float32),
                 sw_transmittance=np.ones(4, np.float32))
    sky = np.float32([1.0])
    no_path, _, _ = vora.run_energy_balance_multiband_cpu(scene, 1, 16, max_depth=-1, sky_diffuse_radiance=sky,
                                                          **trans)["payload"]
    sky_only, _, _ = vora.run_energy_balance_multiband_cpu(scene, 1, 16, max_depth=0, sky_diffuse_radiance=sky,
                                                           **trans)["payload"]
    through, _, _ = vora.run_energy_balance_multiband_cpu(scene, 1, 16, max_depth=1, sky_diffuse_radiance=sky,
                                                          **trans)["payload"]
    np.testing.assert_array_equal(no_path[0, :2], 0)
    assert np.all(sky_only[0, :2] < 0.1)
    np.testing.assert_allclose(through[0, :2], math.pi, rtol=1e-4)


def test_one_worker_repeats_exactly(hooks, scene, shapes):
    shapes.add(scene, shapes.quad(half=(0.5, 0.5)))
    shapes.add(scene, shapes.quad(center=(0, 0, 0.5), half=(0.6, 0.6), up=False))
    scene.build()
    optics = np.full(8, 0.4, np.float32)
    kwargs = dict(n_samples=64, sun_irradiance=np.float32([500, 200]), sky_diffuse_radiance=np.float32([10, 5]),
                  sun=(0.4, 0.1, 1.0), sw_reflectance=optics, sw_back_reflectance=optics, sw_transmittance=optics,
                  num_threads=1)
    first = hooks.render_energy_balance_multiband(scene, 2, **kwargs)
    second = hooks.render_energy_balance_multiband(scene, 2, **kwargs)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)


def test_one_sided_result_shapes(vora, scene, shapes):
    scene.build()
    top, bot, sunlit = vora.run_energy_balance_multiband_cpu(scene, 2)["payload"]
    assert top.shape == (2, 0) and bot.shape == (2, 0) and sunlit.shape == (0,)
    shapes.add(scene, shapes.quad())
    scene.build()
    top, bot, sunlit = vora.run_energy_balance_multiband_cpu(scene, 2, n_samples=4, two_sided=False)["payload"]
    assert top.shape == (2, 2) and bot.shape == (0, 0) and sunlit.shape == (2,)


@pytest.mark.parametrize("kwargs, message", [
    (dict(n_bands=65), "n_bands must be at most 64"),
    (dict(n_bands=-1), "n_bands must be non-negative"),
    (dict(n_bands=2, sun_irradiance=np.float32([1])), "sun_irradiance must hold n_bands values"),
    (dict(n_bands=2, sky_diffuse_radiance=np.float32([1, 2, 3])), "sky_diffuse_radiance must hold n_bands values"),
    (dict(n_bands=2, sky_directional_table=np.zeros((1, 16, 32))), "sky_directional_table must hold"),
    (dict(n_bands=2, sw_albedos=np.zeros(2)), r"sw_albedos must hold n_bands \* n_primitives values"),
    (dict(n_bands=1, sw_reflectance=np.zeros(3), sw_back_reflectance=np.zeros(2), sw_transmittance=np.zeros(2)),
     "sw_reflectance must hold"),
])
def test_argument_checks(vora, scene, shapes, kwargs, message):
    shapes.add(scene, shapes.quad())
    scene.build()
    with pytest.raises(ValueError, match=message):
        vora.run_energy_balance_multiband_cpu(scene, **kwargs)


def test_scene_checks(vora, hooks, scene, shapes):
    shapes.add(scene, shapes.quad())
    with pytest.raises(RuntimeError, match="build the scene"):
        vora.run_energy_balance_multiband_cpu(scene, 1)
    scene.build()
    with pytest.raises(ValueError, match="at most 64"):
        hooks.render_energy_balance_multiband(scene, 65, 1)
    scene.upload_spectral_params(np.float32([1.0] * 10))
    scene.set_directional_sky(0)
    with pytest.raises(ValueError, match="scene sky reaches past the spectral parameters"):
        vora.run_energy_balance_multiband_cpu(scene, 1)
    scene.set_directional_sky(-1)
    scene.set_sky(8)
    top, _, _ = vora.run_energy_balance_multiband_cpu(scene, 2, n_samples=4)["payload"]
    np.testing.assert_allclose(top, math.pi, rtol=1e-5)


@pytest.mark.parametrize("multiband", [False, True])
def test_face_tallies_do_not_grow_with_the_worker_count(vora, hooks, peak_memory_growth, multiband):
    """Every primitive's values are written by the one worker that took it: one shared set of
    result arrays, not a copy per worker."""
    bands = 16 if multiband else 1
    scene = vora.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    ground = vora.make_ground_plane(50.0, 50.0, 0, 100.0 / 360)  # 259,200 triangles
    scene.add_instance(scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], 0), 50, 50, 0)
    scene.build()
    # Top and bottom of every triangle in float32: eight workers may not need more than one such copy
    # beyond what one worker needs.
    one_copy_kib = scene.n_primitives() * bands * 4 * 2 / 1024

    def run(threads):
        if multiband:
            return hooks.render_energy_balance_multiband(scene, bands, 1, max_depth=0,
                                                         sun_irradiance=np.ones(bands, np.float32),
                                                         num_threads=threads)
        return hooks.render_energy_balance(scene, 1, sun_irradiance=1.0, num_threads=threads)

    one = peak_memory_growth(lambda: run(1))
    assert peak_memory_growth(lambda: run(8)) < one + one_copy_kib

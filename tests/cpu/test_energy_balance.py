import math

import numpy as np
import pytest
from scipy import integrate

SIGMA = 5.670374419e-8


def parallel_square_view_factor(half_side, height):
    """View factor from a small upward patch to a parallel square centred above it."""
    value, _ = integrate.dblquad(lambda y, x: height**2 / (math.pi * (x * x + y * y + height**2) ** 2),
                                 -half_side, half_side, -half_side, half_side, epsabs=1e-12)
    return value


def test_view_factor_reference_values():
    assert parallel_square_view_factor(1, 1) == pytest.approx(0.55413, abs=1e-5)
    assert parallel_square_view_factor(5, 1) == pytest.approx(0.96834, abs=1e-5)


def sun_direction(zenith_degrees):
    z = math.radians(zenith_degrees)
    return math.sin(z), 0.0, math.cos(z)


@pytest.mark.parametrize("zenith", [0, 40, 75, 120])
def test_isolated_triangle_sees_sky_and_sun(vora, scene, shapes, zenith):
    """An isolated two-sided triangle: pi L on each face plus E cos on the face turned to the sun."""
    shapes.add(scene, (np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), np.int32([[0, 1, 2]])))
    scene.build()
    sx, sy, sz = sun_direction(zenith)
    top, bot = vora.run_energy_balance_cpu(scene, n_samples=32, sun_irradiance=800.0, sky_diffuse_radiance=20.0,
                                           sun_dir_x=2 * sx, sun_dir_y=2 * sy, sun_dir_z=2 * sz,
                                           sw_albedos=np.float32([0.5]))
    cos_s = math.cos(math.radians(zenith))
    assert top[0] == pytest.approx(math.pi * 20 + 800 * max(cos_s, 0), rel=1e-5)
    assert bot[0] == pytest.approx(math.pi * 20 + 800 * max(-cos_s, 0), rel=1e-5)


def test_one_sided_run_and_missing_sun(vora, scene, shapes):
    shapes.add(scene, shapes.quad())
    scene.build()
    top, bot = vora.run_energy_balance_cpu(scene, n_samples=8, sky_diffuse_radiance=np.float32([3.0]),
                                           two_sided=False)
    assert bot.shape == (0,)
    np.testing.assert_allclose(top, math.pi * 3, rtol=1e-5)
    # A negative sun is refused, not read as no sun.
    with pytest.raises(ValueError, match=r"^energy balance input is outside its domain: sun_irradiance must be "
                                         r"finite and at least 0 \(W m-2\), not -5$"):
        vora.run_energy_balance_cpu(scene, n_samples=8, sun_irradiance=-5.0)
    top, _ = vora.run_energy_balance_cpu(scene, n_samples=8, sun_irradiance=0.0)
    np.testing.assert_array_equal(top, 0)


def test_empty_scene_and_no_samples(vora, scene, shapes):
    scene.build()
    top, bot = vora.run_energy_balance_cpu(scene)
    assert top.shape == (0,) and bot.shape == (0,)
    shapes.add(scene, shapes.quad())
    scene.build()
    # No samples are refused, as on the other backends, not answered with zeros.
    with pytest.raises(ValueError, match=r"^energy balance input is outside its domain: n_samples must be at least 1, "
                                         r"not 0$"):
        vora.run_energy_balance_cpu(scene, n_samples=0, sky_diffuse_radiance=1.0)


def test_shortwave_reflection_off_a_lit_ground(vora, scene, shapes):
    """The lower face of a small patch over a square ground of albedo a sees a (pi L + E) over its view factor."""
    albedo, sky, sun, height, half = 0.3, 10.0, 600.0, 1.0, 4.0
    shapes.add(scene, shapes.quad(center=(0, 0, height), half=(0.01, 0.01)))
    shapes.add(scene, shapes.quad(half=(half, half)))
    scene.build()
    n = 20000
    _, bot = vora.run_energy_balance_cpu(scene, n_samples=n, sun_irradiance=sun, sky_diffuse_radiance=sky,
                                         sw_albedos=np.float32([0.0, 0.0, albedo, albedo]))
    f = parallel_square_view_factor(half, height)
    hit_radiance = albedo * sky + albedo / math.pi * sun
    expected = math.pi * hit_radiance * f + math.pi * sky * (1 - f)
    spread = math.pi * (hit_radiance - sky) * math.sqrt(f * (1 - f) / n)
    np.testing.assert_allclose(bot[:2], expected, atol=4 * spread)


@pytest.mark.parametrize("emissivity_override", [True, False])
def test_longwave_closed_box_at_one_temperature(vora, scene, shapes, emissivity_override):
    """A plate inside a closed isothermal box sees eps sigma T^4 on both faces."""
    temperature = 300.0
    scene.add_material(0, 0, [0.0, 0.0, temperature])
    shapes.add(scene, shapes.quad(center=(0, 0, 1), half=(0.5, 0.5)))
    shapes.add(scene, shapes.box((-2, -2, -1), (2, 2, 3)))
    scene.build()
    n_prim = scene.n_primitives()
    if emissivity_override:
        scene.set_primitive_emissivities(np.ones(n_prim, np.float32))
        scene.set_primitive_temperatures(np.full(n_prim, temperature, np.float32))
    top, bot = vora.run_energy_balance_cpu(scene, n_samples=16, band_type=1, sky_lw_radiance=1e6)
    expected = (1.0 if emissivity_override else 0.97) * SIGMA * temperature**4
    np.testing.assert_allclose(top[:2], expected, rtol=1e-5)
    np.testing.assert_allclose(bot[:2], expected, rtol=1e-5)


@pytest.mark.parametrize("half_side", [1.0, 5.0])
def test_longwave_patch_under_square_emitter(vora, scene, shapes, half_side):
    temperature, height, n = 320.0, 1.0, 20000
    shapes.add(scene, shapes.quad(half=(0.005, 0.005)))
    shapes.add(scene, shapes.quad(center=(0, 0, height), half=(half_side, half_side), up=False))
    scene.build()
    scene.set_primitive_emissivities(np.ones(4, np.float32))
    scene.set_primitive_temperatures(np.float32([0, 0, temperature, temperature]))
    top, _ = vora.run_energy_balance_cpu(scene, n_samples=n, band_type=1)
    f = parallel_square_view_factor(half_side, height)
    emitted = SIGMA * temperature**4
    np.testing.assert_allclose(top[:2], emitted * f, atol=4 * emitted * math.sqrt(f * (1 - f) / n))


def test_one_worker_repeats_exactly(hooks, scene, shapes):
    shapes.add(scene, shapes.quad(half=(0.5, 0.5)))
    shapes.add(scene, shapes.quad(center=(0.3, 0, 0.5), half=(0.4, 0.4), up=False))
    scene.build()
    kwargs = dict(n_samples=4096, sun_irradiance=500.0, sky_diffuse_radiance=10.0, sun=(0.3, 0.2, 1.0),
                  sw_albedos=np.float32([0.2, 0.3, 0.4, 0.5]), num_threads=1)
    first = hooks.render_energy_balance(scene, **kwargs)
    second = hooks.render_energy_balance(scene, **kwargs)
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(first[1], second[1])
    spread = hooks.render_energy_balance(scene, **{**kwargs, "num_threads": 3})
    # Other workers draw other streams: the same answer within Monte-Carlo noise, four combined standard errors
    # of the sunlit share (at most 0.5 / sqrt(n) of the sun's irradiance) bounding the difference.
    bound = 4.0 * math.sqrt(2.0) * 0.5 * kwargs["sun_irradiance"] / math.sqrt(kwargs["n_samples"])
    np.testing.assert_allclose(spread[0], first[0], rtol=0.0, atol=bound)


def test_argument_checks(vora, scene, shapes):
    shapes.add(scene, shapes.quad())
    with pytest.raises(RuntimeError, match="build the scene"):
        vora.run_energy_balance_cpu(scene)
    scene.build()
    with pytest.raises(ValueError, match="sw_albedos must hold n_primitives values"):
        vora.run_energy_balance_cpu(scene, sw_albedos=np.float32([0.5]))
    with pytest.raises(ValueError, match="sw_transmittance must hold n_primitives values"):
        vora.run_energy_balance_cpu(scene, sw_transmittance=np.zeros(3, np.float32))

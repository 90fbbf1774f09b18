"""The element energy-balance process on CPU scenes, against closed forms and an
independent solution of the coupled balance with the textbook view factor."""

import math

import numpy as np
import pytest
from scipy import optimize

SIGMA = 5.6703744e-8


def energy_request(ids, shortwave=None, **fields):
    """Per-material tables (keys without the "material_" prefix) and scalars; one material unless given."""
    tables = dict(active=[1], initial_temperature=[290.0], emissivity=[1.0], sidedness=[1.0],
                  sensible_derivative=[0.0], latent_coefficient=[0.0], ground_heat=[0.0], sw_albedo=[0.0])
    scalars = dict(air_temperature=293.0, vapor_pressure=1000.0, sky_lw_radiance=0.0, sw_direct=0.0,
                   sw_diffuse_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, n_samples=16,
                   max_iterations=60, convergence_tolerance=1e-3, damping=1.0, newton_max_iterations=60,
                   newton_tolerance=1e-4)
    for key, value in fields.items():
        (tables if key in tables else scalars)[key] = value
    request = {"material_" + key: np.asarray(value, np.float64) for key, value in tables.items()}
    request["material_active"] = np.asarray(tables["active"], np.uint8)
    request["primitive_material_ids"] = np.asarray(ids, np.int32)
    top, bottom = shortwave if shortwave is not None else ([], [])
    request.update(absorbed_shortwave_top=np.asarray(top, np.float64),
                   absorbed_shortwave_bottom=np.asarray(bottom, np.float64),
                   precomputed_shortwave=shortwave is not None, **scalars)
    return request


@pytest.mark.parametrize("sidedness,top,bottom,sky_irradiance,want", [
    (1.0, 459.30, 50.0, 0.0, 300.00),   # one face: the bottom shortwave is not absorbed
    (2.0, 300.0, 0.0, 100.0, 257.68),   # 2 sigma T^4 = S + 2 pi L_sky
])
def test_isolated_triangle_reaches_radiative_equilibrium(vora, scene_of, shapes, sidedness, top, bottom,
                                                         sky_irradiance, want):
    scene = scene_of(shapes.triangle)
    request = energy_request([0], shortwave=([top], [bottom]), sidedness=[sidedness],
                             sky_lw_radiance=sky_irradiance / math.pi)
    payload = vora.execute_energy_balance_process_cpu(scene, request)["payload"]
    t = payload["temperature"][0]
    assert t == pytest.approx(want, abs=5e-3)
    assert payload["absorbed_shortwave"][0] == pytest.approx(top)
    assert payload["absorbed_shortwave_bottom"][0] == 0.0
    assert payload["absorbed_longwave"][0] == pytest.approx(sidedness * sky_irradiance, rel=1e-5)
    assert payload["emitted_longwave"][0] == pytest.approx(sidedness * SIGMA * t**4, rel=1e-5)
    assert payload["converged"] and payload["element_converged"].tolist() == [1]


def test_rendered_shortwave_and_heat_fluxes_close_the_balance(vora, scene_of, shapes, ref):
    """An isolated two-sided triangle under sun and sky with sensible, latent and ground heat."""
    zenith = math.radians(30.0)
    scene = scene_of(shapes.triangle)
    eps, hs, hl, ground, albedo, sun, sky_sw, sky_lw = 0.95, 12.0, 0.015, 25.0, 0.2, 800.0, 40.0, 110.0
    request = energy_request([0], emissivity=[eps], sidedness=[2.0], sensible_derivative=[hs],
                             latent_coefficient=[hl], ground_heat=[ground], sw_albedo=[albedo], air_temperature=295.0,
                             vapor_pressure=1500.0, sky_lw_radiance=sky_lw, sw_direct=sun, sw_diffuse_radiance=sky_sw,
                             sun_dir_x=math.sin(zenith), sun_dir_z=math.cos(zenith))
    payload = vora.execute_energy_balance_process_cpu(scene, request)["payload"]

    top = (1 - albedo) * (math.pi * sky_sw + sun * math.cos(zenith))
    bottom = (1 - albedo) * math.pi * sky_sw
    assert payload["absorbed_shortwave_top"][0] == pytest.approx(top, rel=1e-5)
    assert payload["absorbed_shortwave_bottom"][0] == pytest.approx(bottom, rel=1e-5)
    absorbed = top + bottom + 2 * eps * math.pi * sky_lw

    def residual(t):
        return (absorbed - 2 * eps * SIGMA * t**4 - hs * (t - 295.0)
                - hl * (ref.saturation_vapor_pressure(t) - 1500.0) - ground)

    t = payload["temperature"][0]
    assert t == pytest.approx(optimize.brentq(residual, 250.0, 340.0), abs=5e-3)
    rn, h, le, g = (payload[k][0] for k in ("net_radiation", "sensible_heat", "latent_heat", "ground_heat"))
    assert g == ground
    assert rn - h - le - g == pytest.approx(0.0, abs=0.05)
    assert payload["emitted_longwave"][0] == pytest.approx(2 * eps * SIGMA * t**4, rel=1e-5)
    assert scene.get_primitive_emissivities().tolist() == pytest.approx([eps])
    assert scene.get_primitive_temperatures().tolist() == payload["temperature"].tolist()


def test_textbook_view_factor_of_aligned_squares(ref):
    assert ref.aligned_squares_view_factor(1.0, 1.0) == pytest.approx(0.1998, abs=1e-4)


@pytest.mark.parametrize("upper_active", [True, False])
def test_parallel_plates_exchange_longwave(vora, scene_of, shapes, ref, upper_active):
    """Two black one-sided plates facing each other: each absorbs F sigma T_other^4 + (1 - F) pi L_sky.
    With the upper plate inactive it keeps its temperature and still radiates onto the lower one."""
    side, gap, hs, air, sky = 1.0, 0.5, 10.0, 290.0, 300.0
    shortwave = {"lower": 600.0, "upper": 200.0}
    n_samples = 20000
    scene = scene_of(shapes.square((0, 0, 0), side / 2), shapes.square((0, 0, gap), side / 2, up=False))
    request = energy_request([0, 0, 1, 1], shortwave=([600.0, 600.0, 200.0, 200.0], [0.0] * 4),
                             active=[1, int(upper_active)], initial_temperature=[300.0, 320.0],
                             emissivity=[1.0, 1.0], sidedness=[1.0, 1.0], sensible_derivative=[hs, hs],
                             latent_coefficient=[0.0, 0.0], ground_heat=[0.0, 0.0], sw_albedo=[0.0, 0.0],
                             air_temperature=air, sky_lw_radiance=sky / math.pi, n_samples=n_samples,
                             max_iterations=40, convergence_tolerance=0.5)
    payload = vora.execute_energy_balance_process_cpu(scene, request)["payload"]

    f = ref.aligned_squares_view_factor(side, gap)

    def balance(s, t, t_other):
        return s + f * SIGMA * t_other**4 + (1 - f) * sky - SIGMA * t**4 - hs * (t - air)

    if upper_active:
        lower, upper = optimize.fsolve(lambda t: [balance(shortwave["lower"], t[0], t[1]),
                                                  balance(shortwave["upper"], t[1], t[0])], [300.0, 300.0])
    else:
        upper = 320.0
        lower = optimize.brentq(lambda t: balance(shortwave["lower"], t, upper), 250.0, 400.0)

    # Standard error of each element's irradiance (hit fraction of n cosine-weighted rays), as a temperature.
    t = payload["temperature"]
    spread = [abs(SIGMA * other**4 - sky) * math.sqrt(f * (1 - f) / n_samples) / (4 * SIGMA * own**3 + hs)
              for own, other in ((lower, upper), (upper, lower))]
    np.testing.assert_allclose(t[:2], lower, atol=5 * spread[0])
    if upper_active:
        np.testing.assert_allclose(t[2:], upper, atol=5 * spread[1])
    else:
        assert t[2:].tolist() == [320.0, 320.0]
        for key in ("net_radiation", "sensible_heat", "latent_heat", "ground_heat"):
            assert payload[key][2:].tolist() == [0.0, 0.0]
        assert payload["element_converged"].tolist() == [1, 1, 0, 0]
    # Without the exchange the lower plate would sit far from the answer.
    alone = optimize.brentq(lambda t: shortwave["lower"] + sky - SIGMA * t**4 - hs * (t - air), 250.0, 400.0)
    assert abs(alone - lower) > 50 * spread[0]

    assert payload["iterations"] < 40 and payload["converged"]
    # The closing solve at the reported longwave moved no element by more than the closing change, so the
    # reported balance is off by at most that change times the balance's temperature derivative.
    active = slice(0, 4) if upper_active else slice(0, 2)
    rn, h = payload["net_radiation"][active], payload["sensible_heat"][active]
    derivative = 4 * SIGMA * t[active].astype(np.float64)**3 + hs
    assert np.all(np.abs(rn - h) <= payload["final_max_temperature_change"] * derivative + 0.05)
    assert scene.get_primitive_temperatures().tolist() == t.tolist()


def test_a_run_that_stops_on_its_tolerance_reports_converged(vora, scene_of, shapes):
    """With several render workers successive renders draw other samples, so the change settles at the
    render noise; a tolerance at that noise makes runs stop on a lucky pass, and each must report converged."""
    scene = scene_of(shapes.square((0, 0, 0), 0.5), shapes.square((0, 0, 0.5), 0.5, up=False))
    request = energy_request([0, 0, 0, 0], shortwave=([600.0, 600.0, 200.0, 200.0], [0.0] * 4), initial_temperature=[300.0],
                             sensible_derivative=[10.0], air_temperature=290.0, sky_lw_radiance=300.0 / math.pi,
                             n_samples=2000, max_iterations=200, convergence_tolerance=0.3)
    for _ in range(30):
        payload = vora.execute_energy_balance_process_cpu(scene, request)["payload"]
        assert payload["iterations"] < 200
        assert payload["converged"], payload["history"]
        assert payload["final_max_temperature_change"] < 0.3


@pytest.mark.parametrize("max_iterations,tolerance,history,converged", [
    (50, 0.01, [10 * 0.5**k for k in range(1, 10)] + [10 * 0.5**11], True),
    (50, 1.0, [5.0, 2.5, 1.25, 0.3125], True),
    (3, 0.01, [5.0, 2.5, 0.625], False),
])
def test_history_of_a_damped_approach(vora, scene_of, shapes, max_iterations, tolerance, history, converged):
    """Damping 0.5 from 290 K towards 300 K halves the change each pass; a pass whose change is below the
    tolerance checks closure (half the change again), and the last entry is the closing change."""
    scene = scene_of(shapes.triangle)
    request = energy_request([0], shortwave=([459.30], [0.0]), initial_temperature=[290.0], damping=0.5,
                             max_iterations=max_iterations, convergence_tolerance=tolerance)
    payload = vora.execute_energy_balance_process_cpu(scene, request)["payload"]
    values = [entry["max_dT"] for entry in payload["history"]]
    assert [entry["iteration"] for entry in payload["history"]] == list(range(1, len(history) + 1))
    assert values == pytest.approx(history, abs=2e-3)
    assert payload["iterations"] == len(history)
    assert payload["final_max_temperature_change"] == values[-1]
    assert payload["converged"] is converged
    assert payload["temperature"][0] == pytest.approx(300.0 - 2 * values[-1], abs=2e-3)

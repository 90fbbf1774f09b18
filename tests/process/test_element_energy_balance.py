import math

import numpy as np
import pytest
from scipy import optimize

SIGMA = 5.6703744e-8


def energy_request(n, **materials):
    """An energy-balance request with one material per element."""
    table = dict(active=1, initial_temperature=290.0, emissivity=1.0, sidedness=1.0, sensible_derivative=0.0,
                 latent_coefficient=0.0, ground_heat=0.0, sw_albedo=0.0)
    table.update(materials)
    request = {"primitive_material_ids": np.arange(n, dtype=np.int32)}
    for key, value in table.items():
        request["material_" + key] = np.broadcast_to(np.asarray(value, dtype=np.float64), (n,)).copy()
    request.update(absorbed_shortwave_top=np.zeros(0), absorbed_shortwave_bottom=np.zeros(0),
                   precomputed_shortwave=False, air_temperature=290.0, vapor_pressure=0.0, sky_lw_radiance=0.0,
                   sw_direct=0.0, sw_diffuse_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0,
                   n_samples=1, max_iterations=1, convergence_tolerance=0.01, damping=1.0,
                   newton_max_iterations=100, newton_tolerance=1e-3)
    return request


def solve(hooks, request, start, shortwave, longwave, solve=True):
    n = len(request["primitive_material_ids"])
    as_list = lambda v: list(np.broadcast_to(np.asarray(v, dtype=np.float64), (n,)))
    return hooks.energy_balance_elements(request, as_list(start), as_list(shortwave), as_list(longwave), solve)


def inverse_tetens(es):
    x = math.log(es / 610.78)
    return 273.15 + 237.3 * x / (17.27 - x)


@pytest.mark.parametrize("name,materials,air,ea,shortwave,longwave,want", [
    ("radiative equilibrium", dict(), 290.0, 0.0, 459.30, 0.0, 300.00),
    ("two-sided leaf under sky", dict(sidedness=2.0), 290.0, 0.0, 300.0, 2 * 100.0, 257.68),
    ("sensible only", dict(emissivity=0.0, sensible_derivative=20.0, ground_heat=50.0), 290.0, 0.0, 400.0, 0.0,
     290.0 + (400.0 - 50.0) / 20.0),
    ("latent only", dict(emissivity=0.0, latent_coefficient=1.0), 290.0, 0.0, 3167.67, 0.0, inverse_tetens(3167.67)),
])
def test_closed_form_temperatures(hooks, name, materials, air, ea, shortwave, longwave, want):
    request = energy_request(1, **materials)
    request.update(air_temperature=air, vapor_pressure=ea)
    out = solve(hooks, request, 290.0, shortwave, longwave)
    assert out["converged"][0] == 1
    assert out["temperature"][0] == pytest.approx(want, abs=2e-3)
    if name == "latent only":
        assert want == pytest.approx(298.15, abs=5e-3)


def test_general_balance_closes_at_the_root(hooks):
    materials = dict(emissivity=[0.95, 0.9, 0.98], sidedness=[1.0, 2.0, 1.5], sensible_derivative=[15.0, 30.0, 5.0],
                     latent_coefficient=[0.02, 0.05, 0.0], ground_heat=[40.0, -20.0, 0.0])
    request = energy_request(3, **materials)
    request.update(air_temperature=295.0, vapor_pressure=1200.0)
    shortwave = np.array([600.0, 250.0, 50.0])
    longwave = np.array([350.0, 700.0, 300.0])
    out = solve(hooks, request, [280.0, 310.0, 300.0], shortwave, longwave)
    assert list(out["converged"]) == [1, 1, 1]
    for i in range(3):
        eps, sides = materials["emissivity"][i], materials["sidedness"][i]
        hs, hl, g = materials["sensible_derivative"][i], materials["latent_coefficient"][i], materials["ground_heat"][i]

        def es(t):
            return 610.78 * math.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))

        def residual(t):
            return shortwave[i] + longwave[i] - sides * eps * SIGMA * t**4 - hs * (t - 295.0) - hl * (es(t) - 1200.0) - g

        t = out["temperature"][i]
        assert t == pytest.approx(optimize.brentq(residual, 200.0, 350.0), abs=2e-3)
        rn, h, le = out["net_radiation"][i], out["sensible_heat"][i], out["latent_heat"][i]
        assert rn - h - le - g == pytest.approx(0.0, abs=0.05)
        assert out["emitted_longwave"][i] == pytest.approx(sides * eps * SIGMA * t**4, rel=1e-5)
        assert rn == pytest.approx(shortwave[i] + longwave[i] - sides * eps * SIGMA * t**4, rel=1e-5, abs=1e-3)


def test_inactive_elements_and_evaluation_without_solve(hooks):
    request = energy_request(2, active=[1, 0], sensible_derivative=10.0)
    out = solve(hooks, request, [280.0, 280.0], 400.0, 0.0)
    assert out["temperature"][1] == pytest.approx(280.0)
    assert [out[k][1] for k in ("net_radiation", "sensible_heat", "latent_heat", "emitted_longwave")] == [0, 0, 0, 0]
    assert list(out["converged"]) == [1, 0]

    kept = solve(hooks, request, [280.0, 280.0], 400.0, 0.0, solve=False)
    assert list(kept["temperature"]) == [280.0, 280.0]
    assert list(kept["converged"]) == [0, 0]
    assert kept["sensible_heat"][0] == pytest.approx(10.0 * (280.0 - 290.0))
    assert kept["net_radiation"][0] == pytest.approx(400.0 - SIGMA * 280.0**4, rel=1e-6)


@pytest.mark.parametrize("start,shortwave,want", [
    (250.0, 459.30, 270.0),   # one step toward 300 K is clamped to 20 K
    (330.0, 0.0, 310.0),      # one step toward 0 K likewise
    (400.0, 459.30, 350.0),   # a start outside [200, 350] K is clamped after the step
    (150.0, 459.30, 200.0),
])
def test_newton_step_and_temperature_clamps(hooks, start, shortwave, want):
    request = energy_request(1)
    request["newton_max_iterations"] = 1
    out = solve(hooks, request, start, shortwave, 0.0)
    assert out["temperature"][0] == pytest.approx(want)
    assert out["converged"][0] == 0


def test_mismatched_element_inputs_are_refused(hooks):
    request = energy_request(2)
    with pytest.raises(ValueError, match="^energy balance element inputs must have n_elements entries$"):
        hooks.energy_balance_elements(request, [290.0], [0.0, 0.0], [0.0, 0.0], True)

"""CUDA kernels of the turbid static physiology and leaf energy balance: the physiology kernel on a CPU
radiation state against the CPU executor's state, the energy-balance steps against the CPU leaf solve and
the closed forms of the leaf energy budget."""
import numpy as np
import pytest

from turbid_process_crowns import medium_cube, physiology_request, plant, radiation_request
from turbid_residency_requests import config, two_owner_request

SIGMA = 5.670374419e-8
PHYSIOLOGY_PLANES = {"an": 8, "gs": 9, "ci": 10, "phi_f": 11}


@pytest.fixture(scope="module")
def crown(vora):
    """A CPU manager with a medium-filled unit cube holding a committed two-owner domain of 40 samples."""
    cpu = vora.EmbreeSceneManager()
    medium_cube(cpu)
    domain = vora._build_turbid_domain_embree(cpu, two_owner_request(), config(40))["domain_id"]
    return cpu, domain


def radiation(vora, cpu, domain, irradiance=(500.0, 400.0), sky=(20.0, 10.0)):
    request = radiation_request([(2, 3), (5, 6)], irradiance, sky)
    return vora._execute_turbid_radiation_field_embree(cpu, domain, request)["state_token"]


@pytest.mark.parametrize("second", [{}, dict(active=0), dict(fluorescent=0, quantum_yield=0.05),
                                    dict(temperature_sunlit=318.0, temperature_shaded=312.0)],
                         ids=["default", "inactive", "non-fluorescent", "hot"])
def test_physiology_kernel_equals_the_cpu_executor(vora, hooks, crown, second):
    cpu, domain = crown
    token = radiation(vora, cpu, domain)
    request = physiology_request(token, second)
    device = hooks.optix_static_physiology_kernel(cpu, token, request, 50)
    host = vora._execute_turbid_static_physiology_embree(cpu, domain, request)
    table, words = hooks.cpu_turbid_state_table(cpu, host["state_token"])
    n = len(words)
    # One leaf routine on both sides; a real device's fast exp and division stay within 1e-5.
    np.testing.assert_allclose(device["state"], table, rtol=1e-5, atol=1e-6)
    assert np.array_equal(device["convergence"], words)
    for d, h in zip(device["groups"], host["groups"]):
        assert list(d) == list(h)
        assert (d["support"], d["converged"]) == (h["support"], h["converged"])
        for name, moments in h["fields"].items():
            assert list(d["fields"][name].values()) == pytest.approx(list(moments.values()), rel=1e-5, abs=1e-7)
    state = device["state"].reshape(30, n)
    offsets = vora._debug_turbid_domain_samples_embree(cpu, domain)["owner_offsets"].astype(int)
    second_owner = np.arange(n) >= offsets[1]
    owner = plant(**second)
    assert np.all(state[7, second_owner] == np.float32(owner["temperature_sunlit"]))
    assert np.all(state[21, second_owner] == np.float32(owner["temperature_shaded"]))
    if not owner["active"]:
        assert not state[[8, 9, 10, 11, 22, 23, 24, 25]][:, second_owner].any()
        assert np.all(device["convergence"][second_owner] == 3)
    if not owner["fluorescent"]:
        assert not state[[11, 25]][:, second_owner].any()
    # Longwave, heat-flux and emission columns stay as the caller cleared them.
    assert not state[[5, 6, 12, 13, 14, 19, 20, 26, 27, 28]].any()


def test_physiology_kernel_without_light_or_iterations(vora, hooks, crown):
    """Dark leaves: J = 0, so An = -Rd, gs = b0 and ci = ca, settled on the second update; with no update
    at all every active branch keeps An = -Rd, gs = b0, ci = 0.7 ca and stays unconverged."""
    cpu, domain = crown
    dark = radiation(vora, cpu, domain, irradiance=(0.0, 0.0), sky=(0.0, 0.0))
    request = physiology_request(dark, {})
    t = np.float64([300.0, 298.0])
    rd = 1.0 * np.exp(46390.0 * (t - 298.15) / (2478.819 * t))
    for iterations, ci, words in ((50, 400.0, 3), (0, 280.0, 0)):
        out = hooks.optix_static_physiology_kernel(cpu, dark, request, iterations)
        state = out["state"].reshape(30, -1)
        for branch, base in enumerate((1, 15)):
            np.testing.assert_allclose(state[base + 7], -rd[branch], rtol=1e-5)
            np.testing.assert_allclose(state[base + 8], 0.01, rtol=1e-6)
            np.testing.assert_allclose(state[base + 9], ci, rtol=1e-6)
        assert np.all(out["convergence"] == words)


def owner_row(active=1, emissivity=0.97, h=20.0, latent=0.01, ground=0.0, instance=0):
    return [0, instance, active, emissivity, 2.0, 0.05, 2.0, h, latent, ground]


AIR = dict(air_temperature=295.0, vapor_pressure=1500.0)


def source_table(n, rng):
    table = np.zeros((30, n), np.float32)
    table[0] = rng.uniform(0, 1, n)
    table[[1, 2, 15, 16]] = rng.uniform(0, 200, (4, n))
    table[3], table[17] = table[1] + table[2], table[15] + table[16]
    table[[4, 18]] = rng.uniform(0, 900, (2, n))
    table[29] = rng.uniform(0.001, 0.01, n)
    return table


def residual(row, shortwave, longwave, t):
    e = 610.78 * np.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))
    return (shortwave + longwave - row[4] * row[3] * SIGMA * t ** 4 - row[7] * (t - AIR["air_temperature"])
            - row[8] * (e - AIR["vapor_pressure"]) - row[9])


@pytest.mark.parametrize("damping", [1.0, 0.5])
def test_energy_solve_per_sample(hooks, damping):
    """Each active sample takes the CPU leaf solve from its current temperatures, damped; the undamped result
    balances the leaf's energy budget; inactive samples keep their temperatures with zero fluxes."""
    rng = np.random.default_rng(11)
    n = 40
    table = source_table(n, rng)
    offsets = [0, 25, 40]
    rows = [owner_row(), owner_row(active=0, emissivity=0.9)]
    longwave = rng.uniform(300, 700, n).astype(np.float32)
    sunlit, shaded = (rng.uniform(280, 310, n).astype(np.float32) for _ in range(2))
    out = hooks.optix_energy_solve(table.ravel(), offsets, longwave, rows, AIR["air_temperature"],
                                   AIR["vapor_pressure"], 40, 1e-4, damping, 0.05, sunlit, shaded)
    state = out["state"].reshape(30, n)
    for plane in (0, 1, 2, 3, 4, 6, 15, 16, 17, 18, 20, 29):
        assert np.array_equal(state[plane], table[plane])
    assert np.array_equal(state[5], longwave) and np.array_equal(state[19], longwave)
    assert not state[[8, 9, 10, 11, 22, 23, 24, 25]].any()
    for s in range(n):
        row = rows[0] if s < 25 else rows[1]
        if not row[2]:
            assert (out["sunlit"][s], out["shaded"][s], out["change"][s]) == (sunlit[s], shaded[s], 0.0)
            assert (state[7, s], state[21, s], out["convergence"][s]) == (sunlit[s], shaded[s], 3)
            assert not state[[12, 13, 14, 26, 27, 28], s].any()
            continue
        results = []
        for t0, plane, out_t in ((sunlit[s], 3, out["sunlit"][s]), (shaded[s], 17, out["shaded"][s])):
            t, converged = hooks.cpu_turbid_leaf_temperature(row, AIR["air_temperature"], AIR["vapor_pressure"],
                                                             40, 1e-4, float(table[plane, s]), float(longwave[s]),
                                                             float(t0))
            assert converged
            assert abs(residual(row, table[plane, s], longwave[s], t)) < 0.05  # |dR/dT| ~ 40 W/K times 1e-4 K
            expected = np.float32((1 - damping) * t0 + damping * np.float32(t))
            assert out_t == pytest.approx(expected, abs=2e-4)
            results.append((abs(float(out_t) - float(t0)), abs(t - float(t0))))
        steps, distances = zip(*results)
        assert out["change"][s] == pytest.approx(max(steps), abs=2e-4)
        # Converged only when the undamped balance lies within the tolerance of the start.
        assert out["convergence"][s] == (3 if max(distances) < 0.05 else 0)
        for base, t in ((12, out["sunlit"][s]), (26, out["shaded"][s])):
            e = 610.78 * np.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))
            np.testing.assert_allclose(state[base:base + 3, s], [20.0 * (t - 295.0), 0.01 * (e - 1500.0),
                                                                  2.0 * 0.97 * SIGMA * t ** 4], rtol=2e-5, atol=2e-4)
    # Restarted at its own undamped answer, every sample stays put and counts as converged.
    if damping == 1.0:
        again = hooks.optix_energy_solve(table.ravel(), offsets, longwave, rows, AIR["air_temperature"],
                                         AIR["vapor_pressure"], 40, 1e-4, damping, 0.05, out["sunlit"], out["shaded"])
        assert np.all(again["convergence"] == 3) and again["change"].max() < 1e-3


def test_energy_solve_limits(hooks):
    """No Newton iteration leaves temperatures, change 0 and word 0; a far start moves at most 20 K per step and
    a step never leaves [200, 350] K."""
    table = np.zeros((30, 3), np.float32)
    table[3] = table[17] = [5000.0, 0.0, 0.0]
    start = np.float32([300.0, 360.0, 210.0])
    frozen = hooks.optix_energy_solve(table.ravel(), [0, 3], np.zeros(3, np.float32), [owner_row()], 295.0, 1500.0,
                                      0, 1e-3, 1.0, 0.01, start, start)
    assert np.array_equal(frozen["sunlit"], start) and not frozen["change"].any()
    assert not frozen["convergence"].any()
    # The third leaf gives off 50 kW m-2 to the ground: its step down ends at 200 K.
    one = hooks.optix_energy_solve(table.ravel(), [0, 2, 3], np.zeros(3, np.float32),
                                   [owner_row(), owner_row(ground=5e4)], 295.0, 1500.0, 1, 1e-3, 1.0, 0.01, start, start)
    assert np.allclose(one["sunlit"], [320.0, 340.0, 200.0])
    assert not one["convergence"].any()


def test_longwave_combine_and_thermal_source(hooks):
    top = np.float32([100.0, 200.0, 300.0])
    bottom = np.float32([10.0, 20.0, 30.0])
    rows = [owner_row(emissivity=0.9), owner_row(emissivity=0.5)]
    combined = hooks.optix_longwave_combine(top, bottom, [0, 2, 3], rows)
    assert np.allclose(combined, [99.0, 198.0, 165.0])

    sunlit = np.float32([300.0, 310.0, 290.0, 280.0])
    shaded = np.float32([295.0, 305.0, 285.0, 280.0])
    p = np.float32([0.25, 1.0, 0.0, 0.5])
    w = np.float32([1.0, 3.0, 2.0, 0.0])
    rows = [owner_row(emissivity=0.9), owner_row(emissivity=0.8), owner_row(emissivity=0.7)]
    before = np.float32([-1.0, -2.0, -3.0, -4.0])
    # Owner 2 has no leaf area; owner 1 names no instance.
    out = hooks.optix_energy_source(sunlit, shaded, p, w, [0, 2, 3, 4], rows, [2, -1, 0], before)
    emitted = 0.9 * SIGMA * (1.0 * (0.25 * 300.0 ** 4 + 0.75 * 295.0 ** 4) + 3.0 * 310.0 ** 4) / 4.0
    assert out[2] == pytest.approx(emitted / np.pi, rel=1e-6)
    assert (out[0], out[1], out[3]) == (0.0, -2.0, -4.0)
    # Two owners naming one instance: the later owner's radiance, as in the CPU driver.
    shared = hooks.optix_energy_source(sunlit, shaded, p, w, [0, 2, 3, 4], rows[:2] + [owner_row(emissivity=0.7)],
                                       [1, 1, -1], before)
    assert shared[1] == pytest.approx(0.8 * SIGMA * 285.0 ** 4 / np.pi, rel=1e-6)


def test_energy_status(hooks):
    rows = [owner_row(), owner_row(active=0)]
    change = np.float32([0.5, 0.02, 7.0])
    assert hooks.optix_energy_status(change, [3, 3, 0], rows, [0, 2, 3]) == (pytest.approx(0.5), True)
    assert hooks.optix_energy_status(change, [3, 1, 0], rows, [0, 2, 3]) == (pytest.approx(0.5), False)
    assert hooks.optix_energy_status(change, [0, 0, 0], [owner_row(active=0)] * 2, [0, 2, 3]) == (0.0, True)
    biggest, _ = hooks.optix_energy_status(np.float32([np.nan, 1.0, 0.0]), [3, 3, 3], rows, [0, 2, 3])
    assert np.isnan(biggest)


def test_kernel_refusals(hooks):
    assert hooks.optix_turbid_process_kernel_refusals() == [
        "invalid OptiX resident Turbid static physiology inputs",
        "invalid OptiX resident Turbid energy-source reduction inputs",
        "invalid OptiX resident Turbid longwave combine inputs",
        "invalid OptiX resident Turbid energy-balance solve inputs",
        "invalid OptiX resident Turbid energy-status reduction inputs",
    ]

import gc
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import optimize

SIGMA = 5.6703744e-8
T25 = 298.15


def physiology_request(n=4, bands=2, dynamic=False, **overrides):
    rng = np.random.default_rng(7)
    request = dict(
        apar=rng.uniform(100.0, 800.0, (n, bands)), temperature=np.full(n, T25), co2=np.full(n, 400.0),
        relative_humidity=np.full(n, 0.6), vpd=np.full(n, 1000.0), pressure=np.full(n, 101.325),
        wind=np.full(n, 1.5), vcmax25=np.full(n, 60.0), jmax25=np.full(n, 110.0), rd25=np.full(n, 1.0),
        ball_berry_slope=np.full(n, 9.0), ball_berry_intercept=np.full(n, 0.01), quantum_yield=np.full(n, 0.5),
        max_iterations=200, tolerance=1e-3)
    if dynamic:
        request.update(dynamic_energy_balance=True, absorbed_shortwave=np.full(n, 350.0),
                       absorbed_longwave=np.full(n, 650.0), air_temperature=np.full(n, 296.0),
                       vapor_pressure=np.full(n, 1400.0), emissivity=np.full(n, 0.97), sidedness=np.full(n, 2.0),
                       leaf_width=np.full(n, 0.05), stomata_sides=np.full(n, 1.0))
    request.update(overrides)
    return request


def with_value(request, key, index, value):
    array = np.array(request[key], dtype=np.float64)
    array.flat[index] = value
    return {**request, key: array}


FIVE_KEYS = ["an", "gs", "ci", "phi_f", "converged"]
NINE_KEYS = FIVE_KEYS + ["temperature", "net_radiation", "sensible_heat", "latent_heat"]


@pytest.mark.parametrize("dynamic,extra,keys", [
    (None, False, FIVE_KEYS),
    (False, True, FIVE_KEYS),
    (True, True, NINE_KEYS),
])
def test_payload_keys_dtypes_and_identity(cpu, hooks, dynamic, extra, keys):
    request = physiology_request(dynamic=extra)
    if dynamic is None:
        request.pop("dynamic_energy_balance", None)
    else:
        request["dynamic_energy_balance"] = dynamic
    result = cpu.solve_physiology(request)
    assert list(result) == ["payload", "_execution"]
    assert list(result["payload"]) == keys
    for key, value in result["payload"].items():
        assert value.shape == (4,)
        assert value.dtype == (np.uint8 if key == "converged" else np.float32)
    assert result["_execution"] == {"backend": "embree", "workflow": "physiology_solver",
                                    "executor": "embree.cpu.physiology_solver", "native": True}


def test_payload_arrays_outlive_the_result_and_are_writeable(cpu, hooks):
    arrays = list(cpu.solve_physiology(physiology_request(dynamic=True))["payload"].values())
    kept = [a.copy() for a in arrays]
    gc.collect()
    # A second solve of other values would land in storage the first result freed too early.
    cpu.solve_physiology(physiology_request(dynamic=True, temperature=np.full(4, 280.0)))
    for array, copy in zip(arrays, kept):
        assert np.array_equal(array, copy)
        assert array.flags.c_contiguous and array.flags.writeable
        array[0] = 0


def test_elements_match_the_textbook_leaf(cpu, hooks, ref):
    request = physiology_request(n=3, bands=3, temperature=np.array([288.15, T25, 308.15]),
                                 quantum_yield=np.array([0.0, 0.4, 1.0]))
    payload = cpu.solve_physiology(request)["payload"]
    for i in range(3):
        apar = float(np.asarray(request["apar"], dtype=np.float32)[i].sum())
        an, gs, ci = ref.leaf_photosynthesis(request["temperature"][i], apar, 400.0, 0.6, 60.0, 110.0, 1.0, 9.0, 0.01)
        assert payload["an"][i] == pytest.approx(an, rel=2e-4)
        assert payload["gs"][i] == pytest.approx(gs, rel=2e-4)
        assert payload["ci"][i] == pytest.approx(ci, rel=2e-4)
        assert payload["converged"][i] == 1
        assert payload["phi_f"][i] == pytest.approx(
            hooks.fluorescence_yield(request["quantum_yield"][i], apar, payload["an"][i], 110.0), rel=1e-5)
    assert payload["phi_f"][0] == 0.0


def test_dark_leaf_through_the_request(cpu, hooks):
    request = physiology_request(n=2, apar=np.zeros((2, 1)), temperature=np.array([T25, 308.15]),
                                 rd25=np.array([1.0, 2.0]), ball_berry_intercept=np.array([0.02, 0.03]))
    payload = cpu.solve_physiology(request)["payload"]
    assert payload["an"] == pytest.approx([-1.0, -2.0 * 1.835505], rel=1e-5)
    assert payload["gs"] == pytest.approx([0.02, 0.03])
    assert list(payload["ci"]) == [400.0, 400.0]


def test_leaf_energy_balance_closes_with_the_textbook_conductances(cpu, hooks, ref):
    request = physiology_request(n=2, dynamic=True, tolerance=1e-4, wind=np.array([1.5, 0.02]))
    payload = cpu.solve_physiology(request)["payload"]
    apar_all = np.asarray(request["apar"], dtype=np.float32).sum(axis=1)
    for i in range(2):
        wind = max(request["wind"][i], 0.1)
        rb = 200.0 * math.sqrt(0.05 / wind)

        def residual(t):
            _, gs, _ = ref.leaf_photosynthesis(t, apar_all[i], 400.0, 0.6, 60.0, 110.0, 1.0, 9.0, 0.01)
            rs = (101.325e3 / (8.314 * t)) / gs
            hl = 1.0 * ref.RHO_CP / ref.GAMMA_PSY / (rs + rb)
            return (350.0 + 650.0 - 0.97 * 2.0 * SIGMA * t**4 - 2.0 * ref.RHO_CP / rb * (t - 296.0)
                    - hl * (ref.saturation_vapor_pressure(t) - 1400.0))

        t = payload["temperature"][i]
        assert payload["converged"][i] == 1
        assert t == pytest.approx(optimize.brentq(residual, 250.0, 340.0), abs=5e-3)
        rn, h, le = payload["net_radiation"][i], payload["sensible_heat"][i], payload["latent_heat"][i]
        assert rn - h - le == pytest.approx(0.0, abs=0.1)
        an, _, _ = ref.leaf_photosynthesis(t, apar_all[i], 400.0, 0.6, 60.0, 110.0, 1.0, 9.0, 0.01)
        assert payload["an"][i] == pytest.approx(an, rel=5e-4)


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    script = tmp_path / "solve.py"
    script.write_text(
        "import sys, numpy as np, vora_gpu as v\n"
        "n = 5003\n"
        "r = np.random.default_rng(3)\n"
        "req = dict(apar=r.uniform(0, 1500, (n, 2)), temperature=r.uniform(280, 315, n), co2=r.uniform(300, 600, n),"
        " relative_humidity=r.uniform(0.2, 1, n), vpd=np.zeros(n), pressure=np.full(n, 101.3), wind=r.uniform(0, 4, n),"
        " vcmax25=r.uniform(20, 120, n), jmax25=r.uniform(40, 200, n), rd25=r.uniform(0.5, 2, n),"
        " ball_berry_slope=r.uniform(4, 12, n), ball_berry_intercept=r.uniform(0, 0.05, n),"
        " quantum_yield=r.uniform(0, 1, n), max_iterations=50, tolerance=1e-3, dynamic_energy_balance=True,"
        " absorbed_shortwave=r.uniform(0, 700, n), absorbed_longwave=r.uniform(300, 800, n),"
        " air_temperature=r.uniform(285, 305, n), vapor_pressure=r.uniform(500, 2000, n),"
        " emissivity=np.full(n, 0.96), sidedness=np.full(n, 2.0), leaf_width=np.full(n, 0.04),"
        " stomata_sides=np.ones(n))\n"
        "p = v.solve_physiology_cpu(v.EmbreeSceneManager(), req)['payload']\n"
        "sys.stdout.buffer.write(b''.join(p[k].tobytes() for k in p))\n")
    outputs = []
    for threads in ("1", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(sys.path))
        outputs.append(subprocess.run([sys.executable, str(script)], env=env, check=True, capture_output=True).stdout)
    assert outputs[0] == outputs[1]


def drop(request, key):
    return {k: v for k, v in request.items() if k != key}


BASE = physiology_request()
DYNAMIC = physiology_request(dynamic=True)

GENERAL = "physiology input is outside its physical domain"
ENERGY = "dynamic physiology input is outside its physical domain"
KELVIN = "must be at least 150 K (a temperature in kelvin, not degrees Celsius)"

# (request, exception, message)
REFUSALS = [
    ("missing key before shapes", drop({**BASE, "apar": np.zeros(4)}, "quantum_yield"), KeyError, "quantum_yield"),
    ("missing scalar after shapes", drop({**BASE, "apar": np.zeros(4)}, "max_iterations"), ValueError,
     "apar must have shape [element, band]"),
    ("missing scalar", drop(BASE, "max_iterations"), KeyError, "max_iterations"),
    ("missing dynamic key", drop(DYNAMIC, "leaf_width"), KeyError, "leaf_width"),
    ("apar rank one", {**BASE, "apar": np.ones(4)}, ValueError, "apar must have shape [element, band]"),
    ("temperature length", {**BASE, "temperature": np.full(3, T25)}, ValueError,
     "temperature must have shape [element] matching apar: (4,), not (3,)"),
    ("no bands", {**BASE, "apar": np.zeros((4, 0))}, ValueError, "n_bands must be positive"),
    ("no elements", {**BASE, "apar": np.zeros((0, 3)), "temperature": np.zeros(0)}, ValueError,
     "n_elements must be positive"),
    ("element rank", {**BASE, "co2": np.full((4, 1), 400.0)}, ValueError,
     "co2: physiology element inputs must be rank one"),
    ("element length", {**BASE, "co2": np.full(5, 400.0)}, ValueError, "co2 buffer length mismatch"),
    ("dynamic length", {**DYNAMIC, "leaf_width": np.full(3, 0.05)}, ValueError, "leaf_width buffer length mismatch"),
    ("length before sign", with_value({**DYNAMIC, "sidedness": np.full(5, 2.0)}, "apar", 0, -1.0), ValueError,
     "sidedness buffer length mismatch"),
    ("finite before dynamic length", with_value({**DYNAMIC, "sidedness": np.full(5, 2.0)}, "co2", 1, np.nan),
     ValueError, "co2 contains a non-finite value"),
    ("finite before domain", with_value(with_value(BASE, "wind", 2, np.nan), "temperature", 0, -5.0), ValueError,
     "wind contains a non-finite value"),
    ("apar finite", with_value(BASE, "apar", 3, np.inf), ValueError, "apar contains a non-finite value"),
    ("dynamic finite", with_value(DYNAMIC, "vapor_pressure", 1, np.nan), ValueError,
     "vapor_pressure contains a non-finite value"),
    ("max_iterations", {**BASE, "max_iterations": 0}, ValueError, "max_iterations must be positive"),
    ("tolerance zero", {**BASE, "tolerance": 0.0}, ValueError, "tolerance must be finite and positive"),
    ("tolerance nan", {**BASE, "tolerance": float("nan")}, ValueError, "tolerance must be finite and positive"),
    ("negative apar", with_value(BASE, "apar", 5, -0.5), ValueError, "apar cannot be negative"),
    ("humidity above one", with_value(BASE, "relative_humidity", 0, 1.0001), ValueError,
     f"{GENERAL}: relative_humidity must be within [0, 1] (a fraction, not percent), not 1.0001 (element 0)"),
    ("zero temperature", with_value(BASE, "temperature", 1, 0.0), ValueError,
     f"{GENERAL}: temperature {KELVIN}, not 0 (element 1)"),
    ("celsius temperature", with_value(BASE, "temperature", 2, 25.0), ValueError,
     f"{GENERAL}: temperature {KELVIN}, not 25 (element 2)"),
    ("celsius air temperature", with_value(DYNAMIC, "air_temperature", 3, 20.0), ValueError,
     f"{ENERGY}: air_temperature {KELVIN}, not 20 (element 3)"),
    ("negative vpd", with_value(BASE, "vpd", 1, -1.0), ValueError,
     f"{GENERAL}: vpd must be at least 0 (kPa), not -1 (element 1)"),
    ("quantum yield above one", with_value(BASE, "quantum_yield", 3, 1.5), ValueError,
     f"{GENERAL}: quantum_yield must be within [0, 1], not 1.5 (element 3)"),
    ("zero emissivity", with_value(DYNAMIC, "emissivity", 0, 0.0), ValueError,
     f"{ENERGY}: emissivity must be within (0, 1], not 0 (element 0)"),
    ("zero leaf width", with_value(DYNAMIC, "leaf_width", 2, 0.0), ValueError,
     f"{ENERGY}: leaf_width must be within (0, 5] (m, not cm or mm), not 0 (element 2)"),
    ("general domain first per element",
     with_value(with_value(DYNAMIC, "emissivity", 0, 0.0), "co2", 1, 0.0), ValueError,
     f"{ENERGY}: emissivity must be within (0, 1], not 0 (element 0)"),
    ("element order", with_value(with_value(DYNAMIC, "emissivity", 1, 0.0), "co2", 0, 0.0), ValueError,
     f"{GENERAL}: co2 must be at least 1 (µmol mol-1, not a mole fraction), not 0 (element 0)"),
]


@pytest.mark.parametrize("name,request_dict,error,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_requests(leaf_backend, hooks, name, request_dict, error, message):
    with pytest.raises(error) as raised:
        leaf_backend.solve_physiology(request_dict)
    text = raised.value.args[0] if error is KeyError else str(raised.value)
    assert text == message


@pytest.mark.parametrize("request_dict", [
    with_value(BASE, "relative_humidity", 0, 1.0),
    with_value(BASE, "quantum_yield", 0, 0.0),
    with_value(BASE, "vpd", 0, 0.0),
    with_value(BASE, "wind", 0, 0.0),
    with_value(DYNAMIC, "emissivity", 0, 1.0),
    {**BASE, "dynamic_energy_balance": None, "emissivity": np.zeros(4)},
    with_value(with_value(DYNAMIC, "temperature", 0, 150.0), "air_temperature", 1, 150.0),
])
def test_accepted_boundaries(cpu, hooks, request_dict):
    cpu.solve_physiology(request_dict)


@pytest.mark.parametrize("key,value", [("max_iterations", 2.0), ("tolerance", "small"), ("max_iterations", "2")])
def test_scalar_conversions_raise_the_cast_error(cpu, hooks, key, value):
    with pytest.raises(RuntimeError):
        cpu.solve_physiology({**BASE, key: value})


def test_request_must_be_a_dict_and_is_left_unchanged(cpu, hooks):
    with pytest.raises(TypeError):
        cpu.solve_physiology(list(BASE.items()))
    request = physiology_request(apar=[[100, 200]] * 4)
    snapshot = {k: np.array(v, copy=True) for k, v in request.items()}
    cpu.solve_physiology(request)
    for key, value in snapshot.items():
        assert np.array_equal(np.asarray(request[key]), value)


LARGE = 70_000  # above the count from which the validator scans with a thread team


@pytest.mark.parametrize("changes,message", [
    ([("emissivity", 50_000, 0.0), ("co2", 60_000, 0.0)],
     f"{ENERGY}: emissivity must be within (0, 1], not 0 (element 50000)"),
    ([("emissivity", 60_000, 0.0), ("co2", 50_000, 0.0)],
     f"{GENERAL}: co2 must be at least 1 (µmol mol-1, not a mole fraction), not 0 (element 50000)"),
    ([("emissivity", 60_000, 0.0), ("co2", 60_000, 0.0)],
     f"{GENERAL}: co2 must be at least 1 (µmol mol-1, not a mole fraction), not 0 (element 60000)"),
    ([("apar", 2 * LARGE - 1, -1.0), ("co2", 0, 0.0)], "apar cannot be negative"),
    ([("stomata_sides", LARGE - 1, np.nan), ("wind", 0, np.inf)], "wind contains a non-finite value"),
    ([("stomata_sides", LARGE - 1, np.nan), ("co2", 0, 0.0)], "stomata_sides contains a non-finite value"),
])
def test_large_requests_report_the_first_violation(cpu, hooks, changes, message):
    request = physiology_request(n=LARGE, dynamic=True)
    for key, index, value in changes:
        request = with_value(request, key, index, value)
    with pytest.raises(ValueError) as raised:
        cpu.solve_physiology(request)
    assert str(raised.value) == message

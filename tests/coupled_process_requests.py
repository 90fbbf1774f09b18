"""Requests and comparison of the coupled leaf processes (energy-balance process and
dynamic photosynthesis), shared by the device backends' tests: two elements on one
flat unit square (two coplanar triangles) under an isotropic sky."""

import math

import numpy as np
import pytest

SQUARE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
ATOL = {"temperature": 1e-3, "temperature_sunlit": 1e-3, "temperature_shaded": 1e-3, "an": 2e-4, "an_sunlit": 2e-4,
        "an_shaded": 2e-4, "gs": 2e-5, "ci": 2e-3, "phi_f": 1e-5, "final_max_temperature_change": 1e-3,
        "history": 1e-3}


def assert_match(cpu, device):
    assert list(device["payload"]) == list(cpu["payload"])
    for key, want in cpu["payload"].items():
        got = device["payload"][key]
        if isinstance(want, np.ndarray) and want.dtype == np.float32:
            np.testing.assert_allclose(got, want, rtol=2e-5, atol=ATOL.get(key, 0.05), err_msg=key)
        elif isinstance(want, float):
            assert got == pytest.approx(want, rel=2e-5, abs=ATOL.get(key, 0.05)), key
        else:
            np.testing.assert_array_equal(got, want, err_msg=key)


def assert_part_means(payload):
    """With "conditional", every element, inactive ones included, reports the sunlit-fraction weighted mean
    of its own sunlit and shaded assimilation; inactive elements have part solves of their own."""
    f = payload["sunlit_fraction"].astype(np.float64)
    sunlit, shaded = payload["an_sunlit"].astype(np.float64), payload["an_shaded"].astype(np.float64)
    np.testing.assert_allclose(payload["an"], f * sunlit + (1 - f) * shaded, rtol=1e-5, atol=1e-6)
    inactive = payload["active_mask"] == 0
    assert np.all(sunlit[inactive] != 0) and np.all(shaded[inactive] != 0)
    assert np.all(payload["element_converged"][inactive] == 0)


def energy_request(active=(1, 1), sidedness=(2.0, 1.0), shortwave=(500.0, 300.0), precomputed=True, **scalars):
    tables = dict(active=list(active), initial_temperature=[290.0, 300.0], emissivity=[0.97, 0.9],
                  sidedness=list(sidedness), sensible_derivative=[20.0, 10.0], latent_coefficient=[0.01, 0.02],
                  ground_heat=[0.0, 15.0], sw_albedo=[0.2, 0.2])
    request = {"material_" + k: np.asarray(v, np.float64) for k, v in tables.items()}
    request["material_active"] = np.asarray(active, np.uint8)
    request["primitive_material_ids"] = np.arange(2, dtype=np.int32)
    values = dict(air_temperature=293.0, vapor_pressure=1000.0, sky_lw_radiance=100.0 / math.pi, sw_direct=0.0,
                  sw_diffuse_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, n_samples=4,
                  max_iterations=60, convergence_tolerance=1e-3, damping=1.0, newton_max_iterations=60,
                  newton_tolerance=1e-4)
    values.update(scalars)
    request.update(absorbed_shortwave_top=np.asarray(shortwave if precomputed else [], np.float64),
                   absorbed_shortwave_bottom=np.asarray([50.0, 50.0] if precomputed else [], np.float64),
                   precomputed_shortwave=precomputed, **values)
    return request


def leaf_request(conditional=False, active=(1, 1), **scalars):
    values = dict(active=list(active), fluorescent=[1, 0], apar=[1000.0, 300.0], absorbed_shortwave=[400.0, 150.0],
                  initial_temperature=[295.0, 290.0], emissivity=[0.97, 0.95], sidedness=[2.0, 1.0],
                  leaf_width=[0.05, 0.03], stomata_sides=[1.0, 2.0], vcmax25=[60.0, 45.0], jmax25=[110.0, 90.0],
                  rd25=[1.0, 0.8], ball_berry_slope=[9.0, 8.0], ball_berry_intercept=[0.01, 0.02],
                  quantum_yield=[0.5, 0.5])
    parts = ["sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"]
    if conditional:
        values.update(sunlit_fraction=[0.4, 0.7], apar_sunlit=[1500.0, 600.0], apar_shaded=[200.0, 100.0],
                      shortwave_sunlit=[600.0, 300.0], shortwave_shaded=[150.0, 50.0])
    else:
        values.update({k: [] for k in parts})
    settings = dict(co2=400.0, relative_humidity=0.6, air_temperature=296.0, vapor_pressure=1400.0, pressure=101.325,
                    wind=1.0, sky_lw_radiance=100.0 / math.pi, n_samples=4, max_iterations=40,
                    convergence_tolerance=1e-3, damping=1.0, physiology_max_iterations=100, physiology_tolerance=1e-4)
    settings.update(scalars)
    request = {k: np.asarray(v, np.uint8 if k in ("active", "fluorescent") else np.float64) for k, v in values.items()}
    request.update(conditional=conditional, **settings)
    return request


def flag_cases():
    """Coupled requests whose tolerances lie below the float32 resolution of temperatures near 300 K
    (3e-5) and of internal CO2 at 900 ppm (6e-5), and the same requests above it; the backends'
    converged flags must agree on each."""
    cases = []
    for tolerance, label in [(1e-5, "below_resolution"), (1e-3, "above_resolution")]:
        cases += [
            pytest.param(energy_request(shortwave=(1050.0, 735.0), air_temperature=310.0, newton_tolerance=tolerance,
                                        convergence_tolerance=tolerance), id=f"energy_hot_{label}"),
            pytest.param(energy_request(newton_tolerance=tolerance, convergence_tolerance=tolerance),
                         id=f"energy_{label}"),
            pytest.param(leaf_request(conditional=True, co2=900.0, air_temperature=312.0, apar=[100.0, 33.0],
                                      physiology_tolerance=tolerance), id=f"leaf_hot_{label}"),
            pytest.param(leaf_request(co2=900.0, physiology_tolerance=tolerance), id=f"leaf_{label}"),
        ]
    return cases


def run_pair(request, cpu_call, device_call):
    """The CPU and device payloads of a coupled request; the process follows from the request's keys."""
    name = "energy_balance_process" if "newton_tolerance" in request else "photosynthesis_process_dynamic"
    return cpu_call(name, request)["payload"], device_call(name, request)["payload"]


def assert_flags_agree(cpu, device):
    assert device["converged"] == cpu["converged"]
    np.testing.assert_array_equal(device["element_converged"], cpu["element_converged"])
    assert device["iterations"] == cpu["iterations"]
    active = cpu["active_mask"] == 1
    assert cpu["converged"] and cpu["element_converged"][active].all()

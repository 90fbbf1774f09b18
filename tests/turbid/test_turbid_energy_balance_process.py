import importlib.util
import pathlib

import numpy as np
import pytest

_spec = importlib.util.spec_from_file_location("turbid_processes", pathlib.Path(__file__).with_name("turbid_processes.py"))
tp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tp)

SIGMA = 5.670374419e-8
FIELDS = ["temperature", "absorbed_sw_direct", "absorbed_lw_top", "sensible_heat", "latent_heat", "emitted_longwave"]


def saturation(t):
    c = t - 273.15
    return 610.78 * np.exp(17.27 * c / (c + 237.3))


@pytest.fixture
def crown(vora, cube_crown):
    scene, domain = tp.crown_scene(vora, cube_crown, budget=32)
    token = vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request())["state_token"]
    return scene, domain, token


def solve(vora, crown, owner=None, **overrides):
    scene, domain, token = crown
    out = vora._execute_turbid_energy_balance_embree(
        scene, domain, tp.energy_request(token, owners=[tp.energy_owner(**(owner or {}))], **overrides))
    values = tp.sample_values(vora, scene, domain, out["state_token"], FIELDS)["samples"]
    return out, {k: {b: np.float64(v[b]) for b in ("sunlit", "shaded")} for k, v in values.items() if k in FIELDS}


@pytest.mark.parametrize("air, sky, emissivity, sides", [
    (295.0, 100.0, 0.97, 2.0),
    (310.0, 0.0, 0.8, 1.0),
    (250.0, 30.0, 1.0, 2.0),
])
def test_radiative_equilibrium_without_other_fluxes(vora, crown, air, sky, emissivity, sides):
    """With no sensible, latent or ground heat T = ((S + L) / (eps n sigma))^(1/4), within [200, 350] K."""
    owner = dict(emissivity=emissivity, sidedness=sides, sensible_derivative=0.0, latent_coefficient=0.0)
    out, v = solve(vora, crown, owner, air_temperature=air, sky_lw_radiance=sky)
    for b in ("sunlit", "shaded"):
        absorbed = v["absorbed_sw_direct"][b] + v["absorbed_lw_top"][b]
        expected = np.clip((absorbed / (emissivity * sides * SIGMA)) ** 0.25, 200.0, 350.0)
        np.testing.assert_allclose(v["temperature"][b], expected, atol=0.05)
        assert not v["sensible_heat"][b].any() and not v["latent_heat"][b].any()
    # A leaf the bounds hold has not balanced its energy.
    held = np.zeros_like(v["temperature"]["sunlit"], bool)
    for b in ("sunlit", "shaded"):
        held |= (v["temperature"][b] == 200.0) | (v["temperature"][b] == 350.0)
    assert out["groups"][0]["converged"] == out["groups"][0]["support"] - np.count_nonzero(held)


@pytest.mark.parametrize("sun, sky, air, branch, bound", [
    (60000.0, 20.0, 295.0, "sunlit", 350.0),  # far above 350 K: the ceiling
    (0.0, 0.0, 40.0, "shaded", 200.0),        # dark, cold surroundings: the floor
])
def test_temperatures_stop_at_their_bounds(vora, crown, sun, sky, air, branch, bound):
    scene, domain, _ = crown
    token = vora._execute_turbid_radiation_field_embree(
        scene, domain, tp.radiation_request(direct_irradiance=[sun, sun], sky_radiance=[sky, sky]))["state_token"]
    owner = tp.energy_owner(sensible_derivative=0.0, latent_coefficient=0.0)
    out = vora._execute_turbid_energy_balance_embree(
        scene, domain, tp.energy_request(token, owners=[owner], air_temperature=air, sky_lw_radiance=0.0))
    t = tp.sample_values(vora, scene, domain, out["state_token"], ["temperature"])["samples"]["temperature"]
    assert np.asarray(t[branch]).max() == bound if bound > 300 else np.asarray(t[branch]).min() == bound


@pytest.mark.parametrize("air, vapor, sky, sensible, latent, ground", [
    (295.0, 1500.0, 100.0, 20.0, 0.01, 0.0),
    (280.0, 500.0, 80.0, 5.0, 0.05, 10.0),
    (305.0, 3000.0, 130.0, 40.0, 0.0, 0.0),
    (300.0, 0.0, 60.0, 0.0, 0.02, 5.0),
])
def test_energy_budget_closes_at_the_solved_temperatures(vora, crown, air, vapor, sky, sensible, latent, ground):
    """Absorbed shortwave + longwave = emitted + sensible + latent + ground heat in each branch."""
    owner = dict(sensible_derivative=sensible, latent_coefficient=latent, ground_heat=ground)
    out, v = solve(vora, crown, owner, air_temperature=air, vapor_pressure=vapor, sky_lw_radiance=sky)
    for b in ("sunlit", "shaded"):
        t = v["temperature"][b]
        np.testing.assert_allclose(v["sensible_heat"][b], sensible * (t - air), rtol=1e-4, atol=1e-3)
        np.testing.assert_allclose(v["latent_heat"][b], latent * (saturation(t) - vapor), rtol=1e-3, atol=1e-3)
        np.testing.assert_allclose(v["emitted_longwave"][b], 0.97 * 2 * SIGMA * t**4, rtol=1e-5)
        absorbed = v["absorbed_sw_direct"][b] + v["absorbed_lw_top"][b]
        lost = v["emitted_longwave"][b] + v["sensible_heat"][b] + v["latent_heat"][b] + ground
        np.testing.assert_allclose(absorbed, lost, rtol=2e-3, atol=0.5)
    assert out["groups"][0]["converged"] == out["groups"][0]["support"]


def test_damping_half_reports_the_midpoint(vora, crown):
    """One iteration from the 200 K floor of a radiation state: the damped value is halfway to the Newton result."""
    scene, domain, _ = crown
    owner = dict(sensible_derivative=0.0, latent_coefficient=0.0)
    _, full = solve(vora, crown, owner, max_iterations=1, damping=1.0)
    token = vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request())["state_token"]
    _, half = solve(vora, (scene, domain, token), owner, max_iterations=1, damping=0.5)
    # A radiation state starts at 0 K, so the damped temperature is half the Newton answer.
    np.testing.assert_allclose(half["temperature"]["sunlit"], 0.5 * full["temperature"]["sunlit"], rtol=1e-6)


def test_inactive_owner_keeps_its_source_temperatures(vora, crown):
    scene, domain, token = crown
    phys = vora._execute_turbid_static_physiology_embree(scene, domain, tp.physiology_request(token))["state_token"]
    out = vora._execute_turbid_energy_balance_embree(
        scene, domain, tp.energy_request(phys, owners=[tp.energy_owner(active=0)]))
    v = tp.sample_values(vora, scene, domain, out["state_token"], FIELDS)["samples"]
    assert (np.asarray(v["temperature"]["sunlit"]) == 300.0).all()
    assert (np.asarray(v["temperature"]["shaded"]) == 298.0).all()
    for field in ("sensible_heat", "latent_heat", "emitted_longwave"):
        assert not np.asarray(v[field]["sunlit"]).any()
    assert (np.asarray(v["absorbed_lw_top"]["sunlit"]) > 0).all()
    assert out["groups"][0]["converged"] == out["groups"][0]["support"]
    assert list(out["groups"][0]["fields"]) == ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat",
                                                "emitted_longwave"]


@pytest.mark.parametrize("iterations", [1, 2, 5])
def test_a_run_stopped_by_its_iteration_cap_is_not_converged(vora, crown, iterations):
    """Leaves in a dense crown settle slowly: a capped run leaves temperatures off the balance and says so."""
    out, v = solve(vora, crown, dict(sensible_derivative=0.0, latent_coefficient=0.0), max_iterations=iterations)
    absorbed = v["absorbed_sw_direct"]["sunlit"] + v["absorbed_lw_top"]["sunlit"]
    off = np.abs(v["temperature"]["sunlit"] - (absorbed / (0.97 * 2 * SIGMA)) ** 0.25) > 0.01
    assert off.any()
    assert out["groups"][0]["converged"] <= out["groups"][0]["support"] - off.sum()


def test_medium_outside_the_scene_is_ignored(vora, crown):
    out, v = solve(vora, crown, dict(transport_medium_id=7, transport_instance_id=9))
    assert np.isfinite(v["temperature"]["sunlit"]).all()


@pytest.mark.parametrize("process", ["radiation", "static_physiology", "energy_balance"])
def test_scene_without_media_is_refused(vora, cube_crown, process):
    scene, domain = tp.crown_scene(vora, cube_crown, budget=8, media=False)
    token = dict(state_id=1, domain_id=domain, stage="radiation", workflow_revision=1, domain_revision=1,
                 geometry_revision=1, transport_revision=1, property_revision=1, illumination_revision=1,
                 microclimate_revision=1, sampling_revision=1, state_revision=1)
    call, request, message = {
        "radiation": (vora._execute_turbid_radiation_field_embree, tp.radiation_request(),
                      "Embree Turbid radiation requires a built optical scene"),
        "static_physiology": (vora._execute_turbid_static_physiology_embree, tp.physiology_request(token),
                              "Stale TurbidState token"),
        "energy_balance": (vora._execute_turbid_energy_balance_embree, tp.energy_request(token),
                           "Stale TurbidState token"),
    }[process]
    with pytest.raises((RuntimeError, ValueError), match=message):
        call(scene, domain, request)

"""Staged turbid energy balance on the Vulkan device: longwave transport and the per-sample leaf energy balance
alternate on the device; the state is published by the transactional state commit. Checked against closed forms
(an isothermal crown, the per-branch energy budget) and against the CPU executor on the same crown, within the
Monte Carlo noise of the two longwave transports."""
import importlib.util
import pathlib
import re

import numpy as np
import pytest

from vulkan.test_vulkan_turbid_radiation import (COMMIT_STAGES, crown, crown_request, medium_cube,  # noqa: F401
                                                 physiology_request, resident_domain)

_spec = importlib.util.spec_from_file_location(
    "turbid_processes", pathlib.Path(__file__).parents[1] / "turbid" / "turbid_processes.py")
tp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tp)

SIGMA = 5.670374419e-8
BRANCHES = ("sunlit", "shaded")
FIELDS = ["temperature", "absorbed_sw_direct", "absorbed_lw_top", "sensible_heat", "latent_heat",
          "emitted_longwave"]


def saturation(t):
    c = np.float32(t) - np.float32(273.15)
    return np.float32(610.78) * np.exp(np.float32(17.27) * c / (c + np.float32(237.3)))


def radiation_sources(vora, hooks, vk_scene, crown, **overrides):
    """Equal radiation states on both managers: (cpu token, device token)."""
    cpu, domain = crown
    request = tp.radiation_request(**overrides)
    host = vora._execute_turbid_radiation_field_embree(cpu, domain, request)["state_token"]
    device = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, request, True)["state_token"]
    return host, device


def device_values(vora, vk_scene, cpu, domain, token, fields=FIELDS):
    ids = list(vora._debug_turbid_domain_samples_embree(cpu, domain)["sample_id"])
    out = vora._aggregate_turbid_state_vulkan(vk_scene, token, fields, "samples", ids)["samples"]
    return {k: ({b: np.asarray(v[b], np.float64) for b in BRANCHES} if isinstance(v, dict) else v)
            for k, v in out.items()}


def host_values(vora, cpu, domain, token, fields=FIELDS):
    out = tp.sample_values(vora, cpu, domain, token, fields)["samples"]
    return {k: ({b: np.asarray(v[b], np.float64) for b in BRANCHES} if isinstance(v, dict) else v)
            for k, v in out.items()}


def residency(vora, scene):
    return vora._debug_turbid_state_residency_vulkan(scene)


@pytest.mark.parametrize("source", ["radiation", "static_physiology"])
def test_device_balance_agrees_with_the_cpu_within_transport_noise(vora, hooks, vk_scene, crown, source):
    cpu, domain = crown
    host_src, device_src = radiation_sources(vora, hooks, vk_scene, crown)
    if source == "static_physiology":
        host_src = vora._execute_turbid_static_physiology_embree(cpu, domain, physiology_request(host_src))[
            "state_token"]
        device_src = vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, physiology_request(device_src))[
            "state_token"]
    rays, sky, air = 256, 100.0, 295.0
    # Black leaves: every reverse path ends at its first leaf (instance radiance) or in the sky.
    owner = tp.energy_owner(emissivity=1.0)
    q = dict(owners=[owner], rays_per_sample=rays, sky_lw_radiance=sky, air_temperature=air)
    host = vora._execute_turbid_energy_balance_embree(cpu, domain, tp.energy_request(host_src, **q))
    device = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(device_src, **q))

    assert list(device) == list(host)
    assert (device["backend"], device["executor"], device["workflow"]) == (
        "vulkan", "vulkan.slang.turbid_energy_balance", "turbid_energy_balance")
    token = device["state_token"]
    assert (token["stage"], token["state_id"], token["state_revision"]) == (
        "energy_balance", device_src["state_id"], device_src["state_revision"] + 1)
    assert list(token) == list(host["state_token"])
    (d,), (h,) = device["groups"], host["groups"]
    assert list(d) == list(h) and list(d["fields"]) == list(h["fields"])
    assert d["support"] == h["support"] == 48
    assert d["converged"] == h["converged"] == 48

    dv = device_values(vora, vk_scene, cpu, domain, token)
    hv = host_values(vora, cpu, domain, host["state_token"])
    # Each path's radiance is the sky's or a leaf's, so its spread is at most |B_leaf - B_sky| / 2; an
    # irradiance is pi x the mean of `rays` paths and the absorbed longwave sums the two faces. A temperature
    # moves by dL / |F'(T)|, |F'| >= 4 n sigma T^3 + H'.
    hottest = max(dv["temperature"][b].max() for b in BRANCHES)
    coldest = min(dv["temperature"][b].min() for b in BRANCHES)
    spread = max(abs(SIGMA * hottest**4 / np.pi - sky), abs(SIGMA * coldest**4 / np.pi - sky))
    se_longwave = np.pi * spread / 2 / np.sqrt(rays) * np.sqrt(2)
    slope = 4 * 2 * SIGMA * coldest**3 + owner["sensible_derivative"]
    combined = 4 * np.sqrt(2)
    for b in BRANCHES:
        assert np.all(np.abs(dv["absorbed_lw_top"][b] - hv["absorbed_lw_top"][b]) < combined * se_longwave)
        # The leaf temperatures also feed the crown's own emission back: allow twice the direct response.
        assert np.all(np.abs(dv["temperature"][b] - hv["temperature"][b]) < 2 * combined * se_longwave / slope)
        np.testing.assert_allclose(dv["absorbed_sw_direct"][b], hv["absorbed_sw_direct"][b], rtol=1e-5)
    n = np.sqrt(48)
    for name, se in (("temperature", 2 * se_longwave / slope), ("absorbed_lw_top", se_longwave)):
        for key in ("mean", "sunlit_mean", "shaded_mean"):
            assert abs(d["fields"][name][key] - h["fields"][name][key]) < combined * se / n, (name, key)
    # The device reduction of the committed state gives the staged means.
    again = vora._aggregate_turbid_state_vulkan(vk_scene, token, ["temperature"], "components", None)["groups"][0]
    assert again["fields"]["temperature"]["mean"] == pytest.approx(d["fields"]["temperature"]["mean"], rel=1e-6)


@pytest.mark.parametrize("air, vapor, sky, emissivity, sides, sensible, latent, ground", [
    (295.0, 1500.0, 100.0, 0.97, 2.0, 20.0, 0.01, 0.0),
    (280.0, 500.0, 80.0, 0.9, 1.0, 5.0, 0.05, 10.0),
    (305.0, 3000.0, 130.0, 1.0, 2.0, 40.0, 0.0, 0.0),
    (300.0, 0.0, 60.0, 0.95, 2.0, 0.0, 0.02, 5.0),
])
def test_energy_closes_in_every_branch(vora, hooks, vk_scene, crown, air, vapor, sky, emissivity, sides, sensible,
                                       latent, ground):
    """Absorbed shortwave + longwave = emitted + sensible + latent + ground heat at the solved temperatures."""
    cpu, domain = crown
    _, source = radiation_sources(vora, hooks, vk_scene, crown)
    owner = tp.energy_owner(emissivity=emissivity, sidedness=sides, sensible_derivative=sensible,
                            latent_coefficient=latent, ground_heat=ground)
    out = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(
        source, owners=[owner], air_temperature=air, vapor_pressure=vapor, sky_lw_radiance=sky))
    assert out["groups"][0]["converged"] == 48
    v = device_values(vora, vk_scene, cpu, domain, out["state_token"])
    for b in BRANCHES:
        t = v["temperature"][b]
        assert np.all((t > 200.0) & (t < 350.0))
        np.testing.assert_allclose(v["sensible_heat"][b], sensible * (t - air), rtol=1e-4, atol=1e-3)
        np.testing.assert_allclose(v["latent_heat"][b], latent * (saturation(t) - vapor), rtol=1e-3, atol=1e-3)
        np.testing.assert_allclose(v["emitted_longwave"][b], emissivity * sides * SIGMA * t**4, rtol=1e-5)
        absorbed = v["absorbed_sw_direct"][b] + v["absorbed_lw_top"][b]
        lost = v["emitted_longwave"][b] + v["sensible_heat"][b] + v["latent_heat"][b] + ground
        # Converged means the balance moves a temperature by less than 0.01 K: |F| < 0.01 |F'|.
        np.testing.assert_allclose(absorbed, lost, rtol=2e-3, atol=0.5)


def test_the_whole_workflow_runs_on_the_device(vora, vk_scene, crown):
    """Radiation, static physiology and energy balance, each staged from the last on the device."""
    cpu, domain = crown
    radiation = vora._execute_turbid_radiation_field_vulkan(vk_scene, domain, tp.radiation_request())["state_token"]
    physiology = vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, physiology_request(radiation))
    out = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(physiology["state_token"]))
    assert out["groups"][0]["converged"] == 48
    v = device_values(vora, vk_scene, cpu, domain, out["state_token"])
    for b in BRANCHES:
        absorbed = v["absorbed_sw_direct"][b] + v["absorbed_lw_top"][b]
        lost = v["emitted_longwave"][b] + v["sensible_heat"][b] + v["latent_heat"][b]
        np.testing.assert_allclose(absorbed, lost, rtol=2e-3, atol=0.5)
    assert (v["absorbed_sw_direct"]["sunlit"] > v["absorbed_sw_direct"]["shaded"]).any()


@pytest.mark.parametrize("missing", ["turbid_leaf_rrt", "turbid_radiation_assemble", "turbid_physiology_assemble",
                                     "turbid_energy_balance_assemble"])
def test_a_missing_process_kernel_is_named_by_its_path(vora, hooks, vulkan_context, shader_dir, tmp_path, missing):
    """The process kernels are read as plain shader files: a missing one is reported with its path."""
    for shader in shader_dir.glob("*.spv"):
        if shader.stem != missing:
            (tmp_path / shader.name).symlink_to(shader)
    scene = vora.VulkanSceneManager(vulkan_context, str(tmp_path / "trace_closest.spv"))
    medium_cube(scene, x=0.0, y=0.0, z=0.0)
    _, domain = resident_domain(vora, hooks, scene, crown_request(), 8)
    path = re.escape(str(tmp_path / f"{missing}.spv"))
    with pytest.raises(RuntimeError, match=f"^Vulkan shader not found: {path}$"):
        radiation = vora._execute_turbid_radiation_field_vulkan(scene, domain, tp.radiation_request())["state_token"]
        physiology = vora._execute_turbid_static_physiology_vulkan(scene, domain, physiology_request(radiation))
        vora._execute_turbid_energy_balance_vulkan(scene, domain, tp.energy_request(physiology["state_token"]))


def test_an_isothermal_crown_settles_at_air_temperature(vora, hooks, vk_scene, crown):
    """Black leaves in the dark under a sky at air temperature, with air at saturation: every longwave path
    carries sigma Ta^4 / pi, so each face receives sigma Ta^4 and the only balance is T = Ta with no fluxes."""
    cpu, domain = crown
    air = 290.0
    _, source = radiation_sources(vora, hooks, vk_scene, crown, direct_irradiance=[0.0, 0.0],
                                  sky_radiance=[0.0, 0.0])
    owner = tp.energy_owner(emissivity=1.0, sensible_derivative=20.0, latent_coefficient=0.01)
    out = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(
        source, owners=[owner], air_temperature=air, vapor_pressure=float(saturation(air)),
        sky_lw_radiance=SIGMA * air**4 / np.pi, newton_tolerance=1e-4, convergence_tolerance=1e-3))
    assert out["groups"][0]["converged"] == 48
    v = device_values(vora, vk_scene, cpu, domain, out["state_token"])
    for b in BRANCHES:
        np.testing.assert_allclose(v["temperature"][b], air, atol=2e-3)
        np.testing.assert_allclose(v["absorbed_lw_top"][b], 2 * SIGMA * air**4, rtol=2e-5)
        np.testing.assert_allclose(v["emitted_longwave"][b], 2 * SIGMA * air**4, rtol=1e-4)
        np.testing.assert_allclose(v["sensible_heat"][b], 0.0, atol=0.05)
        np.testing.assert_allclose(v["latent_heat"][b], 0.0, atol=0.05)


@pytest.mark.parametrize("iterations", [1, 100])
def test_converged_flags_follow_the_iteration_cap(vora, hooks, vk_scene, crown, iterations):
    """From a radiation state (0 K) one iteration leaves the samples that see their crown off their balance at
    the final longwave; a hundred settle every sample. Both backends flag the same samples."""
    cpu, domain = crown
    host_src, device_src = radiation_sources(vora, hooks, vk_scene, crown)
    q = dict(owners=[tp.energy_owner(sensible_derivative=0.0, latent_coefficient=0.0)], max_iterations=iterations)
    device = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(device_src, **q))
    host = vora._execute_turbid_energy_balance_embree(cpu, domain, tp.energy_request(host_src, **q))
    converged = device["groups"][0]["converged"]
    assert converged == host["groups"][0]["converged"]
    assert converged == 48 if iterations == 100 else converged < 8
    _, words = hooks.vulkan_turbid_state_buffers(vk_scene, device["state_token"]["state_id"])
    words = np.frombuffer(words, np.uint32)[:48]
    assert set(words) <= {0, 3} and np.count_nonzero(words) == converged


def test_damping_half_reports_the_midpoint(vora, hooks, vk_scene, crown):
    """One iteration from a radiation state's 0 K: the damped temperature is half the Newton temperature."""
    cpu, domain = crown
    temperatures = []
    for damping in (1.0, 0.5):
        _, source = radiation_sources(vora, hooks, vk_scene, crown)
        out = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(
            source, max_iterations=1, damping=damping))
        temperatures.append(device_values(vora, vk_scene, cpu, domain, out["state_token"])["temperature"])
    full, half = temperatures
    for b in BRANCHES:
        np.testing.assert_allclose(half[b], 0.5 * full[b], rtol=1e-6)


def test_an_inactive_owner_keeps_its_source_temperatures(vora, hooks, vk_scene, crown):
    cpu, domain = crown
    _, radiation = radiation_sources(vora, hooks, vk_scene, crown)
    physiology = vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, physiology_request(radiation))
    out = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(
        physiology["state_token"], owners=[tp.energy_owner(active=0)]))
    v = device_values(vora, vk_scene, cpu, domain, out["state_token"])
    assert (v["temperature"]["sunlit"] == 300.0).all() and (v["temperature"]["shaded"] == 298.0).all()
    for field in ("sensible_heat", "latent_heat", "emitted_longwave"):
        assert not v[field]["sunlit"].any() and not v[field]["shaded"].any()
    assert (v["absorbed_lw_top"]["sunlit"] > 0).all()
    assert out["groups"][0]["converged"] == 48


@pytest.mark.parametrize("stage", COMMIT_STAGES)
def test_a_failed_commit_leaves_the_source_state(vora, hooks, vk_scene, crown, stage):
    cpu, domain = crown
    _, source = radiation_sources(vora, hooks, vk_scene, crown)
    reduced = vora._aggregate_turbid_state_vulkan(vk_scene, source, ["apar"], "components", None)["groups"]
    before = residency(vora, vk_scene)
    vora._set_turbid_commit_failure_vulkan(vk_scene, stage)
    request = tp.energy_request(source, max_iterations=3)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, request)
    assert residency(vora, vk_scene) == before
    assert vora._aggregate_turbid_state_vulkan(vk_scene, source, ["apar"], "components", None)["groups"] == reduced
    retry = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, request)["state_token"]
    assert (retry["state_id"], retry["state_revision"], retry["stage"]) == (
        source["state_id"], source["state_revision"] + 1, "energy_balance")
    # The energy-balance entry keeps the radiation state's spectra.
    _, _, bands = hooks.vulkan_turbid_radiation_spectra(vk_scene, retry["state_id"])
    assert bands == 2
    after = residency(vora, vk_scene)
    # Two new buffers; the radiation state's own two are released.
    assert after["allocation_count"] == before["allocation_count"] + 2
    assert after["free_count"] == before["free_count"] + 2
    # The reduction query above and the process each count one aggregate download.
    assert after["aggregate_download_count"] == before["aggregate_download_count"] + 2


def _energy_source(vora, vk_scene, domain, source):
    return vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(
        source, max_iterations=2))["state_token"]


@pytest.mark.parametrize("case, error, message", [
    ("energy_balance_source", ValueError, "^TurbidEnergyBalance requires a radiation- or static-physiology-stage"),
    ("stale_source", ValueError, "^Stale TurbidState token"),
    ("unresident_instance", ValueError, "^Vulkan Turbid radiation owner instance is not resident$"),
    ("unbuilt_scene", RuntimeError,
     "^Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.$"),
])
def test_refusals_leave_the_manager_unchanged(vora, hooks, vk_scene, crown, case, error, message):
    cpu, domain = crown
    _, source = radiation_sources(vora, hooks, vk_scene, crown)
    owners = None
    if case == "energy_balance_source":
        source = _energy_source(vora, vk_scene, domain, source)
    elif case == "stale_source":
        _energy_source(vora, vk_scene, domain, source)
    elif case == "unresident_instance":
        owners = [tp.energy_owner(transport_instance_id=5)]
    elif case == "unbuilt_scene":
        vk_scene.add_instance(0, 0.0, 0.0, 3.0)
    before = residency(vora, vk_scene)
    with pytest.raises(error, match=message):
        vora._execute_turbid_energy_balance_vulkan(vk_scene, domain, tp.energy_request(source, owners=owners))
    assert residency(vora, vk_scene) == before


@pytest.mark.parametrize("tolerance", [1e-5, 1e-7])
@pytest.mark.parametrize("leaf", [{}, dict(temperature_sunlit=318.0, temperature_shaded=312.0, co2=900.0)],
                         ids=["ordinary", "hot_900_ppm"])
def test_converged_flags_agree_below_float32_resolution(vora, hooks, vk_scene, leaf, tolerance):
    """Tolerances finer than the float32 spacing of internal CO2 (3e-5 ppm near 300 ppm, 6e-5 near 900) and of
    leaf temperatures (3e-5 K near 300 K) mean settled to that resolution: on 128 samples the static physiology
    and the energy balance settle every sample on both backends, instead of flags decided by the last bits."""
    medium_cube(vk_scene, x=0.0, y=0.0, z=0.0)
    cpu, domain = resident_domain(vora, hooks, vk_scene, crown_request(), 128)
    host_src, device_src = radiation_sources(vora, hooks, vk_scene, (cpu, domain))
    q = physiology_request(host_src, **leaf) | dict(tolerance=tolerance, max_iterations=500)
    host = vora._execute_turbid_static_physiology_embree(cpu, domain, q)
    device = vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, q | dict(radiation_token=device_src))
    assert device["groups"][0]["converged"] == host["groups"][0]["converged"] == 128
    q = dict(owners=[tp.energy_owner()], newton_tolerance=tolerance, convergence_tolerance=tolerance)
    host = vora._execute_turbid_energy_balance_embree(cpu, domain, tp.energy_request(host["state_token"], **q))
    device = vora._execute_turbid_energy_balance_vulkan(vk_scene, domain,
                                                        tp.energy_request(device["state_token"], **q))
    assert device["groups"][0]["converged"] == host["groups"][0]["converged"] == 128

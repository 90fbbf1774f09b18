"""Staged turbid energy balance on the OptiX scene manager: longwave leaf transport alternated with the
leaf energy balance on the device, against the CPU executor on the same crown, with the energy budget of
every converged sample closing, and the stage's transactional commit and refusals."""
import numpy as np
import pytest

from turbid_process_crowns import (COMMIT_STAGES, Crown as ProcessCrown, assert_device_failure_leaves_no_trace,
                                   assert_scene_refusals, plant, radiation_request)
from turbid_residency_requests import crown_request

SIGMA = 5.670374419e-8
FIELDS = ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat", "emitted_longwave"]


def energy_request(token, **overrides):
    owner = dict(transport_medium_id=0, transport_instance_id=0, active=1, emissivity=0.97, sidedness=2.0,
                 leaf_width=0.05, stomata_sides=2.0, sensible_derivative=20.0, latent_coefficient=0.01,
                 ground_heat=0.0)
    q = dict(contract_revision=1, workflow_revision=1, source_token=token, air_temperature=295.0,
             vapor_pressure=1500.0, pressure=101.325, wind=1.0, sky_lw_radiance=100.0, rays_per_sample=16,
             max_depth=4, max_iterations=100, convergence_tolerance=0.01, damping=1.0, newton_max_iterations=30,
             newton_tolerance=0.001, owners=[owner])
    q.update(overrides)
    return q


def Crown(vora, hooks, context, tables=True):
    """A one-owner crown of 32 samples."""
    return ProcessCrown(vora, hooks, context, crown_request(1), [(2, 3)], 32, tables)


@pytest.fixture
def crown(vora, hooks, context):
    return Crown(vora, hooks, context)


@pytest.fixture
def warm_simulator(vora, hooks, context, simulator):
    """The simulator after one stage on another crown of the same size: its transport buffers persist between
    calls, so later stages on such crowns allocate nothing that outlives them."""
    other = Crown(vora, hooks, context)
    vora._execute_turbid_energy_balance_optix(simulator, other.scene, other.domain, energy_request(other.radiation))
    return simulator


def test_device_energy_balance_agrees_with_the_cpu_and_closes(vora, hooks, simulator, crown):
    host = vora._execute_turbid_energy_balance_embree(crown.cpu, crown.domain, energy_request(crown.host_radiation))
    device = vora._execute_turbid_energy_balance_optix(simulator, crown.scene, crown.domain,
                                                       energy_request(crown.radiation))
    assert list(device) == list(host)
    executor = "optix.cuda.turbid_energy_balance"
    assert (device["backend"], device["executor"], device["workflow"]) == ("optix", executor, "turbid_energy_balance")
    token = device["state_token"]
    assert list(token) == list(host["state_token"])
    assert (token["stage"], token["executor"], token["state_id"], token["state_revision"]) == (
        "energy_balance", executor, crown.radiation["state_id"], crown.radiation["state_revision"] + 1)
    (d,), (h,) = device["groups"], host["groups"]
    assert list(d["fields"]) == FIELDS
    assert (d["support"], d["converged"]) == (h["support"], h["converged"]) == (32, 32)

    ids = list(vora._debug_turbid_domain_samples_embree(crown.cpu, crown.domain)["sample_id"])
    names = FIELDS + ["absorbed_sw_direct", "apar"]
    on_host = vora._aggregate_turbid_state_embree(crown.cpu, host["state_token"], names, "samples", ids)["samples"]
    on_device = vora._aggregate_turbid_state_optix(crown.scene, token, names, "samples", ids)["samples"]
    assert np.array_equal(on_device["p_sun"], on_host["p_sun"])
    # Both transports walk the same random streams and agree to 1e-3 of the longwave (about 0.5 W m-2 here);
    # at |dR/dT| ~ 30 W m-2 K-1 that moves a leaf by under 0.02 K, and the device's last solve adds one more
    # step of under the 0.01 K convergence tolerance: 0.05 K covers both.
    for branch in ("sunlit", "shaded"):
        np.testing.assert_allclose(on_device["absorbed_lw_top"][branch], on_host["absorbed_lw_top"][branch],
                                   rtol=2e-3)
        np.testing.assert_allclose(on_device["temperature"][branch], on_host["temperature"][branch], atol=0.05)
        np.testing.assert_allclose(on_device["sensible_heat"][branch], on_host["sensible_heat"][branch], atol=1.0)
        np.testing.assert_allclose(on_device["emitted_longwave"][branch], on_host["emitted_longwave"][branch],
                                   rtol=1e-3)
        assert np.array_equal(on_device["absorbed_sw_direct"][branch], on_host["absorbed_sw_direct"][branch])
    mean = d["fields"]["temperature"]["mean"]
    assert mean == pytest.approx(h["fields"]["temperature"]["mean"], abs=0.05)
    assert 280.0 < mean < 320.0

    # Energy closes per sample and branch: shortwave + longwave = emitted + sensible + latent (+ ground 0),
    # to the Newton tolerance (1e-3 K x ~30 W m-2 K-1) and float rounding of kW-scale terms.
    for branch in ("sunlit", "shaded"):
        s = on_device
        gained = np.float64(s["absorbed_sw_direct"][branch]) + s["absorbed_lw_top"][branch]
        lost = np.float64(s["emitted_longwave"][branch]) + s["sensible_heat"][branch] + s["latent_heat"][branch]
        np.testing.assert_allclose(gained, lost, atol=0.3)
        t = np.float64(s["temperature"][branch])
        np.testing.assert_allclose(s["emitted_longwave"][branch], 2.0 * 0.97 * SIGMA * t ** 4, rtol=1e-5)
        np.testing.assert_allclose(s["sensible_heat"][branch], 20.0 * (t - 295.0), rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("stage", COMMIT_STAGES)
def test_a_failed_commit_leaves_the_source_state(vora, hooks, warm_simulator, crown, stage):
    simulator = warm_simulator

    def reduced():
        return vora._aggregate_turbid_state_optix(crown.scene, crown.radiation, ["apar"], "components", None)

    groups = reduced()["groups"]
    before, live = crown.residency(), hooks.gpu_live_allocations()
    vora._set_turbid_commit_failure_optix(crown.scene, stage)
    request = energy_request(crown.radiation, max_iterations=3)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        vora._execute_turbid_energy_balance_optix(simulator, crown.scene, crown.domain, request)
    assert crown.residency() == before
    assert hooks.gpu_live_allocations() == live
    assert reduced()["groups"] == groups
    retry = vora._execute_turbid_energy_balance_optix(simulator, crown.scene, crown.domain, request)
    assert retry["state_token"]["state_revision"] == crown.radiation["state_revision"] + 1
    after = crown.residency()
    assert (after["allocation_count"], after["free_count"]) == (before["allocation_count"] + 2,
                                                                before["free_count"] + 2)
    assert hooks.gpu_live_allocations() == live


def test_an_iteration_limit_leaves_unsettled_samples_unconverged(vora, simulator, crown):
    """Cold leaves far from balance, one damped iteration: the stored state says they have not settled."""
    request = energy_request(crown.radiation, max_iterations=1, damping=0.1)
    (group,) = vora._execute_turbid_energy_balance_optix(simulator, crown.scene, crown.domain, request)["groups"]
    assert group["support"] == 32 and group["converged"] == 0


def test_refusals(vora, hooks, simulator, context, crown):
    def run(scene, request, domain=crown.domain):
        return vora._execute_turbid_energy_balance_optix(simulator, scene, domain, request)

    balanced = run(crown.scene, energy_request(crown.radiation, max_iterations=2))["state_token"]
    before, live = crown.residency(), hooks.gpu_live_allocations()
    cases = [
        (energy_request(balanced), ValueError, "^TurbidEnergyBalance requires a radiation- or static-physiology"),
        (energy_request(crown.radiation), ValueError, "^Stale TurbidState token"),
        (energy_request(crown.radiation, damping=0.0), ValueError, "^invalid TurbidEnergyBalance convergence"),
    ]
    for request, error, message in cases:
        with pytest.raises(error, match=message):
            run(crown.scene, request)
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        run(crown.scene, energy_request(balanced), domain=crown.domain + 1000)
    assert crown.residency() == before and hooks.gpu_live_allocations() == live

    assert_scene_refusals(Crown(vora, hooks, context, tables=False),
                          lambda bare: run(bare.scene, energy_request(bare.radiation), domain=bare.domain),
                          "energy balance")
    # The unstaged host path exists only to refuse, whatever it is given.
    with pytest.raises(RuntimeError, match="^OptiX Turbid energy balance requires the full-resident stage/commit "
                                           "driver. No host fallback was performed.$"):
        hooks.optix_execute_turbid_energy_balance(simulator, crown.scene, crown.cpu, crown.domain)


def test_the_whole_chain_on_the_device_agrees_with_the_cpu(vora, simulator, crown):
    """Radiation, static physiology and energy balance staged on the device one after the other, each from the
    state the previous one committed, against the same chain of CPU executors."""
    radiation = radiation_request([(2, 3)])
    owner = dict(plant(), instance_id=1, component_id=2, medium_id=3)

    def physiology(token):
        return dict(contract_revision=1, workflow_revision=2, radiation_token=token, max_iterations=50,
                    tolerance=0.01, owners=[owner])

    cpu = vora._execute_turbid_radiation_field_embree(crown.cpu, crown.domain, radiation)["state_token"]
    cpu = vora._execute_turbid_static_physiology_embree(crown.cpu, crown.domain, physiology(cpu))["state_token"]
    host = vora._execute_turbid_energy_balance_embree(crown.cpu, crown.domain, energy_request(cpu))
    dev = vora._execute_turbid_radiation_field_optix(simulator, crown.scene, crown.domain, radiation)["state_token"]
    dev = vora._execute_turbid_static_physiology_optix(simulator, crown.scene, crown.domain,
                                                       physiology(dev))["state_token"]
    device = vora._execute_turbid_energy_balance_optix(simulator, crown.scene, crown.domain, energy_request(dev))
    assert list(device) == list(host) and list(device["state_token"]) == list(host["state_token"])
    assert device["state_token"]["stage"] == "energy_balance"
    (d,), (h,) = device["groups"], host["groups"]
    assert (d["support"], d["converged"]) == (h["support"], h["converged"])
    for name in FIELDS:
        assert d["fields"][name]["mean"] == pytest.approx(h["fields"][name]["mean"], rel=2e-3, abs=0.05), name


@pytest.mark.parametrize("call, skip, message", [
    ("cudaMalloc", 0, "^OptiX resident Turbid radiation: energy-balance state alloc failed: "),
    ("cudaMalloc", 2, "^OptiX resident Turbid radiation: EB T sunlit failed: "),
    ("cudaMalloc", 4, "^OptiX resident Turbid radiation: EB longwave failed: "),
    ("cudaMalloc", 9, "^OptiX resident Turbid radiation: EB RRT bottom failed: "),
    ("cudaMalloc", 10, "^CUDA Turbid energy balance: cudaMalloc failed: "),
    ("cudaMemcpy", 3, "^OptiX resident Turbid radiation: EB instance source seed failed: "),
    ("optixLaunch", 1, "OptiX"),
])
def test_a_device_failure_mid_stage_frees_everything(vora, gpu_host, warm_simulator, crown, call, skip, message):
    """Allocations, copies and the transport launch, at the start, in the work buffers and inside the kernels."""
    request = energy_request(crown.radiation, max_iterations=2)
    assert_device_failure_leaves_no_trace(
        crown, gpu_host,
        lambda: vora._execute_turbid_energy_balance_optix(warm_simulator, crown.scene, crown.domain, request),
        call, skip, message)

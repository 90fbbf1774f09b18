"""Staged static physiology on the OptiX scene manager: the device state over a committed radiation state
against the CPU executor on the same crown, its transactional commit, and its refusals."""
import numpy as np
import pytest

from turbid_process_crowns import (COMMIT_STAGES, Crown as ProcessCrown, assert_device_failure_leaves_no_trace,
                                   assert_scene_refusals, physiology_request)
from turbid_residency_requests import two_owner_request

FIELDS = ["an", "gs", "ci", "phi_f", "temperature", "apar", "absorbed_sw_direct", "emitted_longwave"]
OWNERS = [(2, 3), (5, 6)]


def Crown(vora, hooks, context, tables=True):
    return ProcessCrown(vora, hooks, context, two_owner_request(), OWNERS, 40, tables)


@pytest.fixture
def crown(vora, hooks, context):
    return Crown(vora, hooks, context)


@pytest.mark.parametrize("second", [{}, dict(active=0), dict(fluorescent=0, quantum_yield=0.05),
                                    dict(temperature_sunlit=318.0, temperature_shaded=312.0)],
                         ids=["default", "inactive", "non-fluorescent", "hot"])
def test_device_physiology_equals_the_cpu_executor(vora, simulator, crown, second):
    host = vora._execute_turbid_static_physiology_embree(crown.cpu, crown.domain,
                                                         physiology_request(crown.host_radiation, second))
    device = vora._execute_turbid_static_physiology_optix(simulator, crown.scene, crown.domain,
                                                          physiology_request(crown.radiation, second))
    assert list(device) == list(host)
    executor = "optix.cuda.turbid_static_physiology"
    assert (device["backend"], device["executor"], device["workflow"]) == ("optix", executor,
                                                                           "turbid_static_physiology")
    token = device["state_token"]
    assert list(token) == list(host["state_token"])
    assert (token["backend"], token["executor"], token["stage"]) == ("optix", executor, "static_physiology")
    # The domain keeps its state id; revisions other than workflow and state are the domain's.
    assert (token["state_id"], token["state_revision"]) == (crown.radiation["state_id"],
                                                            crown.radiation["state_revision"] + 1)
    revisions = [k for k in token if k.endswith("_revision") and k not in ("workflow_revision", "state_revision")]
    assert {k: token[k] for k in revisions} == {k: host["state_token"][k] for k in revisions}
    # One leaf routine on both sides: a real device's fast exp and division stay within 1e-5.
    for d, h in zip(device["groups"], host["groups"], strict=True):
        assert [d[k] for k in ("instance_id", "component_id", "support", "converged")] == \
            [h[k] for k in ("instance_id", "component_id", "support", "converged")]
        assert d["leaf_area"] == pytest.approx(h["leaf_area"], rel=1e-6)
        assert list(d["fields"]) == ["an", "gs", "ci", "phi_f"]
        for name, moments in h["fields"].items():
            assert list(d["fields"][name].values()) == pytest.approx(list(moments.values()), rel=1e-5, abs=1e-7)
    ids = list(vora._debug_turbid_domain_samples_embree(crown.cpu, crown.domain)["sample_id"])
    on_host = vora._aggregate_turbid_state_embree(crown.cpu, host["state_token"], FIELDS, "samples", ids)["samples"]
    on_device = vora._aggregate_turbid_state_optix(crown.scene, token, FIELDS, "samples", ids)["samples"]
    assert np.array_equal(on_device["p_sun"], on_host["p_sun"])
    for name in FIELDS:
        for branch in ("sunlit", "shaded"):
            np.testing.assert_allclose(on_device[name][branch], on_host[name][branch], rtol=1e-5, atol=1e-6,
                                       err_msg=name)
    # The radiation spectra stay resident under the state id.
    assert crown.hooks.optix_turbid_state_view(crown.scene, token)["band_count"] == 2


@pytest.mark.parametrize("stage", COMMIT_STAGES)
def test_a_failed_commit_leaves_the_radiation_state(vora, hooks, simulator, crown, stage):
    reduced = crown.reduced(crown.radiation)
    before, live = crown.residency(), hooks.gpu_live_allocations()
    vora._set_turbid_commit_failure_optix(crown.scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        vora._execute_turbid_static_physiology_optix(simulator, crown.scene, crown.domain,
                                                     physiology_request(crown.radiation))
    assert crown.residency() == before
    assert hooks.gpu_live_allocations() == live
    assert crown.reduced(crown.radiation) == reduced
    downloads = crown.residency()["aggregate_download_count"]
    retry = vora._execute_turbid_static_physiology_optix(simulator, crown.scene, crown.domain,
                                                         physiology_request(crown.radiation))
    after = crown.residency()
    # Two new buffers; the radiation state's own two are released, its spectra carried over.
    assert (after["allocation_count"], after["free_count"]) == (before["allocation_count"] + 2,
                                                                before["free_count"] + 2)
    assert after["aggregate_download_count"] == downloads + 1
    assert hooks.gpu_live_allocations() == live
    assert retry["state_token"]["state_revision"] == crown.radiation["state_revision"] + 1


def test_refusals(vora, hooks, simulator, context, crown):
    def run(scene, request, domain=crown.domain):
        return vora._execute_turbid_static_physiology_optix(simulator, scene, domain, request)

    physiology = run(crown.scene, physiology_request(crown.radiation))["state_token"]
    before, live = crown.residency(), hooks.gpu_live_allocations()
    cases = [
        # The shared request parser refuses another stage before the device is asked.
        (crown.scene, physiology_request(physiology), ValueError, "^StaticPhysiology requires a radiation-stage"),
        (crown.scene, physiology_request(crown.radiation), ValueError, "^Stale TurbidState token"),
        (crown.scene, physiology_request(crown.radiation, workflow_revision=0), ValueError, "workflow"),
    ]
    for scene, request, error, message in cases:
        with pytest.raises(error, match=message):
            run(scene, request)
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        run(crown.scene, physiology_request(crown.radiation), domain=crown.domain + 1000)
    assert crown.residency() == before and hooks.gpu_live_allocations() == live

    assert_scene_refusals(Crown(vora, hooks, context, tables=False),
                          lambda bare: run(bare.scene, physiology_request(bare.radiation), domain=bare.domain),
                          "static physiology")


@pytest.mark.parametrize("call, skip, message", [
    ("cudaMalloc", 0, "^OptiX resident Turbid radiation: state allocation failed: "),
    ("cudaMalloc", 1, "^OptiX resident Turbid radiation: convergence allocation failed: "),
    ("cudaMemset", 0, "^OptiX resident Turbid radiation: state clear failed: "),
    ("cudaMalloc", 3, "^CUDA Turbid static physiology: cudaMalloc failed: "),
    ("cudaMemcpy", 0, "^CUDA Turbid static physiology: owner parameters upload failed: "),
    ("cudaMemcpy", 2, "^CUDA Turbid static physiology: humidity upload failed: "),
])
def test_a_device_failure_mid_stage_frees_everything(vora, gpu_host, simulator, crown, call, skip, message):
    request = physiology_request(crown.radiation)
    assert_device_failure_leaves_no_trace(
        crown, gpu_host,
        lambda: vora._execute_turbid_static_physiology_optix(simulator, crown.scene, crown.domain, request),
        call, skip, message)

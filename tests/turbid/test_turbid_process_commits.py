import importlib.util
import math
import pathlib

import numpy as np
import pytest

_spec = importlib.util.spec_from_file_location("turbid_processes", pathlib.Path(__file__).with_name("turbid_processes.py"))
tp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tp)

STAGES = ["state_packaging", "derived_prune_stage"]


@pytest.fixture
def crown(vora, cube_crown):
    scene, domain = tp.crown_scene(vora, cube_crown, budget=16)
    token = vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request())["state_token"]
    return scene, domain, token


def run(vora, scene, domain, process, token):
    if process == "radiation":
        return vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request(seed=11))
    if process == "static_physiology":
        return vora._execute_turbid_static_physiology_embree(scene, domain, tp.physiology_request(token))
    return vora._execute_turbid_energy_balance_embree(scene, domain, tp.energy_request(token, max_iterations=3))


@pytest.mark.parametrize("process", ["radiation", "static_physiology", "energy_balance"])
@pytest.mark.parametrize("stage", STAGES)
def test_failed_commit_keeps_the_old_state_and_a_retry_succeeds(vora, crown, process, stage):
    scene, domain, token = crown
    residency = vora._debug_turbid_state_residency_embree(scene)
    before = vora._aggregate_turbid_state_embree(scene, token, ["apar"], "components", None)["groups"]
    vora._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError, match=f"Injected Embree Turbid commit failure: {stage}$"):
        run(vora, scene, domain, process, token)
    assert vora._aggregate_turbid_state_embree(scene, token, ["apar"], "components", None)["groups"] == before
    after = vora._debug_turbid_state_residency_embree(scene)
    assert after["states"] == residency["states"]
    assert after["commit_count"] == residency["commit_count"]
    out = run(vora, scene, domain, process, token)
    assert out["state_token"]["state_revision"] == token["state_revision"] + 1
    assert out["state_token"]["stage"] == process
    with pytest.raises(ValueError, match="Stale TurbidState token"):
        vora._aggregate_turbid_state_embree(scene, token, ["apar"], "components", None)
    counters = vora._debug_turbid_state_residency_embree(scene)
    assert counters["aggregate_download_count"] == after["aggregate_download_count"] + 1
    assert counters["commit_count"] == after["commit_count"] + 1


def test_result_dicts_and_radiation_groups(vora, crown):
    scene, domain, token = crown
    out = vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request())
    assert list(out) == ["state_token", "wavelengths", "units", "diagnostics", "groups", "backend", "workflow",
                         "executor", "native"]
    assert out["wavelengths"].dtype == np.float32 and list(out["wavelengths"]) == [550.0, 800.0]
    assert (out["units"], out["backend"], out["executor"]) == ("W m-2 leaf area", "embree", "embree.cpp.turbid_radiation")
    assert out["state_token"]["workflow"] == "turbid_radiation_field"
    assert out["state_token"]["executor"] == "embree.cpp.turbid_radiation"
    group = out["groups"][0]
    assert list(group) == ["instance_id", "component_id", "leaf_area", "support", "p_sun", "absorbed_sw_direct",
                           "absorbed_sw_diffuse"]
    # Leaf-area weighted means of the per-sample values.
    samples = tp.sample_values(vora, scene, domain, out["state_token"], ["absorbed_sw_direct"])
    w = vora._debug_turbid_domain_samples_embree(scene, domain)["weight"].astype(np.float64)
    p = np.asarray(samples["samples"]["p_sun"], np.float64)
    assert group["support"] == len(w) and group["leaf_area"] == pytest.approx(w.sum())
    assert group["p_sun"] == pytest.approx((w * p).sum() / w.sum(), rel=1e-6)
    sunlit = np.asarray(samples["samples"]["absorbed_sw_direct"]["sunlit"], np.float64)
    assert sum(group["absorbed_sw_direct"]) == pytest.approx((w * sunlit).sum() / w.sum(), rel=1e-5)
    assert all(0 <= d <= s for d, s in zip(group["absorbed_sw_diffuse"], group["absorbed_sw_direct"]))
    phys = vora._execute_turbid_static_physiology_embree(scene, domain, tp.physiology_request(out["state_token"]))
    assert list(phys) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    assert phys["executor"] == "embree.cpp.turbid_static_physiology"
    assert list(phys["groups"][0]) == ["instance_id", "component_id", "leaf_area", "support", "converged", "fields"]
    assert list(phys["groups"][0]["fields"]["an"]) == ["mean", "sunlit_mean", "shaded_mean", "second_moment",
                                                        "variance"]


def test_shortwave_absorbed_by_the_leaves_follows_beer(vora, cube_crown):
    """Black leaves, sun at zenith, no sky: p_sun = exp(-G LAD depth / mu) and sunlit leaves absorb E |n . s|."""
    scene, domain = tp.crown_scene(vora, cube_crown, budget=64)
    owner = tp.radiation_owner(1, r=0.0, rb=0.0, t=0.0)
    out = vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request(
        wavelengths=[650.0], band_widths=[10.0], direct_irradiance=[400.0], sky_radiance=[0.0], owners=[owner],
        max_depth=1))
    values = tp.sample_values(vora, scene, domain, out["state_token"], ["absorbed_sw_direct"])["samples"]
    samples = vora._debug_turbid_domain_samples_embree(scene, domain)
    z = samples["position"][:, 2].astype(np.float64)
    np.testing.assert_allclose(values["p_sun"], np.exp(-0.5 * (1.0 - z)), rtol=5e-4)
    mu = np.abs(samples["normal"][:, 2].astype(np.float64)) / np.linalg.norm(samples["normal"], axis=1)
    np.testing.assert_allclose(values["absorbed_sw_direct"]["sunlit"], 400.0 * mu, rtol=1e-4, atol=1e-3)
    np.testing.assert_allclose(values["absorbed_sw_direct"]["shaded"], 0.0, atol=1e-4)


@pytest.mark.parametrize("mode, values, name, radiance", [
    (0, (0.25, 7.0, 9.0), "reflected_solar", 0.25),
    (1, (0.0, 3.14159265, 0.0), "thermal", 1.0),
    (2, (0.0, 0.0, 0.125), "sif", 0.125),
    (2, (-0.0, 0.0, 0.0), "sif", 0.0),
])
def test_passive_source_contract(vora, mode, values, name, radiance):
    results = [getattr(vora, f"_test_passive_source_contract_{b}")(None, mode, *values)
               for b in ("embree", "optix", "vulkan")]
    for backend, out in zip(("embree", "optix", "vulkan"), results):
        assert list(out) == ["backend", "workflow", "executor", "native", "source_mode", "radiance"]
        assert out["backend"] == backend and out["workflow"] == "passive_source_evaluation"
        assert out["executor"] == f"{backend}.cpp.passive_source_contract"
        assert out["source_mode"] == name and out["radiance"] == pytest.approx(radiance, rel=1e-6)
    assert len({r["radiance"] for r in results}) == 1


@pytest.mark.parametrize("mode, values, message", [
    (3, (1.0, 1.0, 1.0), "reserved passive source mode"),
    (-1, (-1.0, 1.0, 1.0), "reserved passive source mode"),
    (2, (math.nan, 0.0, 1.0), "passive source values must be finite and non-negative"),
    (0, (1.0, -1e-9, 1.0), "passive source values must be finite and non-negative"),
    (1, (1.0, math.inf, 1.0), "passive source values must be finite and non-negative"),
])
def test_passive_source_refusals(vora, mode, values, message):
    with pytest.raises(ValueError, match=message):
        vora._test_passive_source_contract_embree(object(), mode, *values)

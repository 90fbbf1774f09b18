"""Resident turbid domains and states on the OptiX scene manager against the CPU manager."""
import gc

import numpy as np
import pytest

from turbid_residency_requests import (DOMAIN_STAGES, FIELDS, STATE_STAGES, assert_groups_match, build_on_cpu,
                                       config, crown_request, random_state, state_dict, two_owner_request)

DEVICE_STAGES = ["derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"]
TEMPERATURE = FIELDS.index("temperature")


@pytest.fixture
def cpu(vora):
    return vora.EmbreeSceneManager()


@pytest.fixture
def context(vora):
    return vora.OptiXContext()


@pytest.fixture
def scene(vora, gpu_host, context):
    return vora.SceneManager(context)


def domains(vora, scene):
    return vora._debug_turbid_residency_optix(scene)


def states(vora, scene):
    return vora._debug_turbid_state_residency_optix(scene)


def snapshot(vora, hooks, scene):
    return domains(vora, scene), states(vora, scene), hooks.gpu_live_allocations()


def committed_domain(vora, hooks, scene, cpu, budget=4):
    (domain,) = build_on_cpu(vora, cpu, budget)
    hooks.optix_commit_turbid_domains(scene, cpu, [domain])
    return domain


def test_domain_commit_uploads_the_samples_byte_for_byte(vora, hooks, scene, cpu):
    allocations = hooks.gpu_live_allocations()
    ids = build_on_cpu(vora, cpu, 10, 6)
    hooks.optix_commit_turbid_domains(scene, cpu, ids)
    residency = domains(vora, scene)
    assert [r["buffer_generation_id"] for r in residency["domains"]] == [1, 2]
    assert residency["counters"] == dict(allocation_count=4, upload_count=4, free_count=0, generation_count=2,
                                         commit_count=1)
    assert hooks.gpu_live_allocations() == allocations + 4
    for domain_id in ids:
        host = vora._debug_turbid_domain_samples_optix(scene, domain_id)
        assert np.array_equal(host["sample_id"], vora._debug_turbid_domain_samples_embree(cpu, domain_id)["sample_id"])
        view = hooks.optix_turbid_domain_view(scene, domain_id)
        n = len(host["sample_id"])
        assert (view["sample_count"], view["owner_count"]) == (n, len(host["owner_offsets"]) - 1)
        record = np.frombuffer(view["samples"], np.uint8).reshape(n, 96)
        assert np.array_equal(record[:, :8].copy().view(np.uint64)[:, 0], host["sample_id"])
        assert np.array_equal(record[:, 8:20].copy().view(np.float32), host["position"])
        assert np.array_equal(np.frombuffer(view["owner_offsets"], np.uint64), host["owner_offsets"])
    assert vora._turbid_domain_revisions_optix(scene, ids[0])["backend"] == "optix"
    # The same content again creates nothing and keeps every stamp.
    hooks.optix_commit_turbid_domains(scene, cpu, ids)
    assert domains(vora, scene)["counters"] == dict(allocation_count=4, upload_count=4, free_count=0,
                                                    generation_count=2, commit_count=2)
    # Leaving a domain out releases its two buffers on the device.
    hooks.optix_commit_turbid_domains(scene, cpu, ids[:1])
    assert [r["domain_id"] for r in domains(vora, scene)["domains"]] == ids[:1]
    assert domains(vora, scene)["counters"]["free_count"] == 2
    assert hooks.gpu_live_allocations() == allocations + 2
    with pytest.raises(RuntimeError, match="^Resident OptiX TurbidDomain has no device buffers. No fallback"):
        hooks.optix_turbid_domain_view(scene, ids[1])
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        hooks.optix_turbid_domain_view(scene, 424242)


def test_a_repeated_domain_id_is_refused_and_changes_nothing(vora, hooks, scene, cpu):
    ids = build_on_cpu(vora, cpu, 4)
    before = snapshot(vora, hooks, scene)
    with pytest.raises(ValueError, match="^duplicate TurbidDomain in atomic commit$"):
        hooks.optix_commit_turbid_domains(scene, cpu, ids + ids)
    assert snapshot(vora, hooks, scene) == before


@pytest.mark.parametrize("stage", DOMAIN_STAGES)
def test_domain_commit_fault_stages(vora, hooks, scene, cpu, stage):
    old = committed_domain(vora, hooks, scene, cpu)
    token = vora._build_turbid_state_optix(scene, old, state_dict(4, [300, 301, 302, 303]))
    before = snapshot(vora, hooks, scene)
    # A resample of the same domain: its state no longer fits and would be pruned.
    vora._build_turbid_domain_embree(cpu, crown_request(1), config(4, seed=9))
    vora._set_turbid_commit_failure_optix(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        hooks.optix_commit_turbid_domains(scene, cpu, [old])
    assert snapshot(vora, hooks, scene) == before
    assert vora._aggregate_turbid_state_optix(scene, token, ["temperature"], "components", None)["groups"]
    hooks.optix_commit_turbid_domains(scene, cpu, [old])
    after = domains(vora, scene)["counters"]
    assert (after["commit_count"], after["generation_count"], after["free_count"]) == (2, 2, 2)
    assert states(vora, scene)["states"] == []
    assert states(vora, scene)["free_count"] == 2
    assert hooks.gpu_live_allocations() == before[2] - 2  # the pruned state's pair


def test_an_armed_stage_waits_for_a_commit_that_passes_it(vora, hooks, scene, cpu):
    ids = build_on_cpu(vora, cpu, 4)
    hooks.optix_commit_turbid_domains(scene, cpu, ids)
    vora._set_turbid_commit_failure_optix(scene, "allocation:1")
    hooks.optix_commit_turbid_domains(scene, cpu, ids)  # unchanged: no allocation stage
    vora._set_turbid_commit_failure_optix(scene, "upload:0")  # replaces the armed name; never passed
    hooks.optix_commit_turbid_domains(scene, cpu, build_on_cpu(vora, cpu, 4, 3))
    vora._set_turbid_commit_failure_optix(scene, "allocation:3")
    with pytest.raises(RuntimeError, match="failure: allocation:3$"):
        hooks.optix_commit_turbid_domains(scene, cpu, build_on_cpu(vora, cpu, 5, 2, seed=3))


def test_state_commit_packs_thirty_planes(vora, hooks, scene, cpu):
    domain = committed_domain(vora, hooks, scene, cpu, 5)
    temperatures = [290.0, 291.0, 292.0, 293.0, 294.0]
    state = state_dict(5, temperatures)
    state["shaded"]["converged"][1] = 0
    token = vora._build_turbid_state_optix(scene, domain, state)
    assert (token["backend"], token["executor"]) == ("optix", "optix.cuda.turbid_state")
    view = hooks.optix_turbid_state_view(scene, token)
    assert (len(view["state"]), len(view["convergence"]), view["band_count"]) == (600, 20, 0)
    planes = np.frombuffer(view["state"], np.float32).reshape(30, 5)
    assert np.all(planes[0] == 0.25)
    assert np.array_equal(planes[1 + TEMPERATURE], temperatures)
    assert np.array_equal(planes[15 + TEMPERATURE], np.array(temperatures) - 2)
    assert np.array_equal(planes[29], vora._debug_turbid_domain_samples_optix(scene, domain)["weight"])
    assert list(np.frombuffer(view["convergence"], np.uint32)) == [3, 1, 3, 3, 3]
    residency = states(vora, scene)
    assert list(residency) == ["states", "allocation_count", "upload_count", "free_count", "generation_count",
                               "commit_count", "aggregate_download_count", "sample_download_count",
                               "device_reduction_count"]
    assert residency["states"] == [dict(state_id=token["state_id"], domain_id=domain, state_revision=1,
                                        buffer_generation_id=1)]
    # Identical values: the same token, nothing allocated, one more commit.
    assert vora._build_turbid_state_optix(scene, domain, state) == token
    assert (states(vora, scene)["allocation_count"], states(vora, scene)["commit_count"]) == (2, 2)
    # A new revision gets new buffers and the next stamp; the old pair is released.
    vora._build_turbid_state_optix(scene, domain, state_dict(5, [1.0] * 5))
    residency = states(vora, scene)
    assert residency["states"][0]["buffer_generation_id"] == 2
    assert (residency["allocation_count"], residency["upload_count"], residency["free_count"]) == (4, 4, 2)


@pytest.mark.parametrize("stage", STATE_STAGES + ["state_packaging"])
def test_state_commit_fault_stages(vora, hooks, scene, cpu, stage):
    domain = committed_domain(vora, hooks, scene, cpu, 3)
    old = vora._build_turbid_state_optix(scene, domain, state_dict(3, [1, 2, 3]))
    before = snapshot(vora, hooks, scene)
    vora._set_turbid_commit_failure_optix(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        vora._build_turbid_state_optix(scene, domain, state_dict(3, [4, 5, 6]))
    assert snapshot(vora, hooks, scene) == before
    planes = np.frombuffer(hooks.optix_turbid_state_view(scene, old)["state"], np.float32).reshape(30, 3)
    assert np.array_equal(planes[1 + TEMPERATURE], [1, 2, 3])
    retry = vora._build_turbid_state_optix(scene, domain, state_dict(3, [4, 5, 6]))
    assert retry["state_revision"] == old["state_revision"] + 1
    assert hooks.gpu_live_allocations() == before[2]


def test_state_views_check_the_token_first(vora, hooks, scene, cpu):
    domain = committed_domain(vora, hooks, scene, cpu, 3)
    old = vora._build_turbid_state_optix(scene, domain, state_dict(3, [1, 2, 3]))
    with pytest.raises(ValueError, match="^reserved Turbid workflow stage$"):
        hooks.optix_turbid_state_view_of(scene, old, 4)
    with pytest.raises(ValueError, match="^state revision must be non-zero$"):
        hooks.optix_turbid_state_view(scene, dict(old, state_revision=0))
    vora._build_turbid_state_optix(scene, domain, state_dict(3, [4, 5, 6]))
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        hooks.optix_turbid_state_view(scene, old)
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        vora._aggregate_turbid_state_optix(scene, old, ["temperature"], "components", None)
    assert states(vora, scene)["device_reduction_count"] == 0
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        vora._build_turbid_state_optix(scene, 12345, state_dict(3, [1, 2, 3]))


def radiation_table(n, value):
    table = np.zeros((30, n), np.float32)
    table[0] = 0.5
    table[1 + TEMPERATURE] = value
    table[15 + TEMPERATURE] = value
    table[29] = 1.0
    return table.ravel()


def test_device_state_commits_adopt_and_release_buffers(vora, hooks, scene, cpu):
    domain = committed_domain(vora, hooks, scene, cpu, 4)
    live = hooks.gpu_live_allocations()
    radiation = hooks.optix_commit_device_state(scene, domain, 1, radiation_table(4, 7.0), 3)
    residency = states(vora, scene)
    assert (residency["allocation_count"], residency["upload_count"], residency["device_reduction_count"],
            residency["generation_count"]) == (4, 0, 1, 1)
    assert hooks.gpu_live_allocations() == live + 4
    view = hooks.optix_turbid_state_view(scene, radiation)
    assert view["band_count"] == 3
    spectrum = np.frombuffer(view["direct_spectrum"], np.float32)
    assert np.array_equal(spectrum, np.arange(12))
    groups = vora._aggregate_turbid_state_optix(scene, radiation, ["temperature"], "components", None)["groups"]
    assert groups[0]["fields"]["temperature"]["mean"] == pytest.approx(7.0)
    # An energy-balance state under the same id keeps the radiation spectra.
    balance = hooks.optix_commit_device_state(scene, domain, 3, radiation_table(4, 9.0))
    assert balance["state_id"] == radiation["state_id"]
    view = hooks.optix_turbid_state_view(scene, balance)
    assert view["band_count"] == 3 and np.array_equal(np.frombuffer(view["direct_spectrum"], np.float32),
                                                      np.arange(12))
    residency = states(vora, scene)
    assert (residency["allocation_count"], residency["free_count"], residency["generation_count"]) == (6, 2, 2)
    assert hooks.gpu_live_allocations() == live + 4
    # A new radiation state replaces all four buffers.
    hooks.optix_commit_device_state(scene, domain, 1, radiation_table(4, 1.0), 2)
    assert (states(vora, scene)["free_count"], states(vora, scene)["allocation_count"]) == (6, 10)
    assert hooks.gpu_live_allocations() == live + 4
    # A host state replacing it frees the device spectra too.
    vora._build_turbid_state_optix(scene, domain, state_dict(4, [1, 2, 3, 4]))
    assert states(vora, scene)["free_count"] == 10
    assert hooks.gpu_live_allocations() == live + 2


@pytest.mark.parametrize("stage_kind,bands,zero,message", [
    (1, 2, [0], "invalid staged OptiX device radiation state"),
    (1, 2, [3], "invalid staged OptiX device radiation state"),
    (3, 0, [0], "invalid staged device physiology/energy-balance state"),
])
def test_invalid_device_states_change_nothing(vora, hooks, scene, cpu, stage_kind, bands, zero, message):
    domain = committed_domain(vora, hooks, scene, cpu, 4)
    hooks.optix_commit_device_state(scene, domain, 1, radiation_table(4, 1.0), 2)
    before = snapshot(vora, hooks, scene)
    with pytest.raises(ValueError, match=f"^{message}$"):
        hooks.optix_commit_device_state(scene, domain, stage_kind, radiation_table(4, 1.0), bands, zero)
    assert snapshot(vora, hooks, scene) == before


@pytest.mark.parametrize("stage_kind", [1, 3])
@pytest.mark.parametrize("stage", DEVICE_STAGES)
def test_device_state_commit_fault_stages(vora, hooks, scene, cpu, stage, stage_kind):
    domain = committed_domain(vora, hooks, scene, cpu, 4)
    old = hooks.optix_commit_device_state(scene, domain, 1, radiation_table(4, 5.0), 2)
    before = snapshot(vora, hooks, scene)
    vora._set_turbid_commit_failure_optix(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        hooks.optix_commit_device_state(scene, domain, stage_kind, radiation_table(4, 6.0), 2)
    assert snapshot(vora, hooks, scene) == before
    groups = vora._aggregate_turbid_state_optix(scene, old, ["temperature"], "components", None)["groups"]
    assert groups[0]["fields"]["temperature"]["mean"] == pytest.approx(5.0)
    hooks.optix_commit_device_state(scene, domain, stage_kind, radiation_table(4, 6.0), 2)
    assert states(vora, scene)["commit_count"] == before[1]["commit_count"] + 1


def test_device_aggregation_equals_the_cpu(vora, hooks, scene, cpu):
    domain = vora._build_turbid_domain_embree(cpu, two_owner_request(), config(40))["domain_id"]
    hooks.optix_commit_turbid_domains(scene, cpu, [domain])
    n = len(vora._debug_turbid_domain_samples_embree(cpu, domain)["sample_id"])
    state = random_state(n)
    host_token = vora._build_turbid_state_embree(cpu, domain, state)
    device_token = vora._build_turbid_state_optix(scene, domain, state)
    host = vora._aggregate_turbid_state_embree(cpu, host_token, ["temperature", "an"], "components", None)
    device = vora._aggregate_turbid_state_optix(scene, device_token, ["temperature", "an"], "components", None)
    assert device["executor"] == "optix.cuda.turbid_state_reduction"
    assert_groups_match(device, host, ["temperature", "an"], ("mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"), rel=1e-6)
    residency = states(vora, scene)
    assert (residency["device_reduction_count"], residency["aggregate_download_count"]) == (1, 1)


def test_weighted_reduction_self_test(vora, scene, cpu):
    result = vora._test_turbid_weighted_reduction_optix(scene, [1.0, 3.0], [1.0, 1.0])
    assert [result[k] for k in ("mean", "sunlit_mean", "shaded_mean", "second_moment", "variance")] == \
        pytest.approx([2, 2, 2, 5, 1])
    assert result["executor"] == "optix.cuda.turbid_state_weighted_test"
    assert vora._test_turbid_weighted_reduction_optix(scene, [1.0, 3.0], [1.0, 3.0])["variance"] == \
        pytest.approx(0.75)
    rng = np.random.default_rng(3)
    values, weights = rng.uniform(-5, 50, 300).tolist(), rng.uniform(0.01, 2, 300).tolist()
    device = vora._test_turbid_weighted_reduction_optix(scene, values, weights)
    host = vora._test_turbid_weighted_reduction_embree(cpu, values, weights)
    for key in ("mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"):
        assert device[key] == pytest.approx(host[key], rel=1e-5)


@pytest.mark.parametrize("values,weights,message", [
    ([], [], "equally-sized"), ([1.0], [1.0, 2.0], "equally-sized"), ([1.0], [0.0], "finite and positive"),
    ([float("nan")], [1.0], "finite and positive")])
def test_weighted_reduction_input_checks(vora, scene, values, weights, message):
    with pytest.raises(ValueError, match=message):
        vora._test_turbid_weighted_reduction_optix(scene, values, weights)


def test_sample_diagnostics_are_read_back_from_the_device(vora, hooks, scene, cpu):
    domain = committed_domain(vora, hooks, scene, cpu, 4)
    state = state_dict(4, [300, 301, 302, 303])
    state["p_sun"] = np.array([0.1, 0.2, 0.3, 0.4])
    device_token = vora._build_turbid_state_optix(scene, domain, state)
    host_token = vora._build_turbid_state_embree(cpu, domain, state)
    ids = vora._debug_turbid_domain_samples_optix(scene, domain)["sample_id"]
    picked = [int(ids[2]), int(ids[0])]
    device = vora._aggregate_turbid_state_optix(scene, device_token, ["temperature"], "samples", picked)
    host = vora._aggregate_turbid_state_embree(cpu, host_token, ["temperature"], "samples", picked)
    assert list(device["samples"]) == list(host["samples"]) == ["sample_id", "p_sun", "temperature"]
    assert np.array_equal(device["samples"]["p_sun"], np.float32([0.3, 0.1]))
    assert np.array_equal(device["samples"]["temperature"]["sunlit"], [302, 300])
    assert np.array_equal(device["samples"]["temperature"]["shaded"], [300, 298])
    for key in ("sample_id", "p_sun"):
        assert np.array_equal(device["samples"][key], host["samples"][key])
    residency = states(vora, scene)
    assert (residency["sample_download_count"], residency["device_reduction_count"]) == (1, 1)


def test_a_new_manager_reports_empty_tables_with_keys_in_order(vora, scene):
    assert vora._debug_turbid_residency_optix(scene) == {
        "domains": [], "counters": dict(allocation_count=0, upload_count=0, free_count=0, generation_count=0,
                                        commit_count=0)}
    assert list(vora._debug_turbid_residency_optix(scene)["counters"]) == [
        "allocation_count", "upload_count", "free_count", "generation_count", "commit_count"]
    residency = states(vora, scene)
    assert residency["states"] == [] and not any(v for k, v in residency.items() if k != "states")
    fields = vora._debug_turbid_field_residency_optix(scene)
    assert list(fields) == ["fields", "allocation_count", "upload_count", "free_count", "generation_count",
                            "commit_count", "device_assembly_count", "device_lookup_count"]
    assert fields["fields"] == [] and not any(v for k, v in fields.items() if k != "fields")
    assert vora._preflight_turbid_sampling_optix(scene, config(10)) == vora.TURBID_MAX_SAMPLE_BUDGET
    assert vora._debug_turbid_scene_relations_optix(scene)["owners"] == []


def test_freeing_the_scene_releases_every_turbid_buffer(vora, hooks, scene, cpu):
    live = hooks.gpu_live_allocations()
    domain = committed_domain(vora, hooks, scene, cpu, 4)
    vora._build_turbid_state_optix(scene, domain, state_dict(4, [1, 2, 3, 4]))
    assert hooks.gpu_live_allocations() == live + 4
    hooks.optix_free_turbid_tables(scene)
    assert hooks.gpu_live_allocations() == live
    assert domains(vora, scene)["domains"] == [] and states(vora, scene)["states"] == []
    # A destroyed manager leaves nothing behind either.
    other = vora.SceneManager(scene_context := vora.OptiXContext())
    hooks.optix_commit_turbid_domains(other, cpu, [domain])
    assert hooks.gpu_live_allocations() == live + 2
    del other, scene_context
    gc.collect()
    assert hooks.gpu_live_allocations() == live


@pytest.mark.parametrize("offsets,owners,expected", [
    ([0, 0, 5], 2, [1, 1, 1, 1, 1]),  # an owner without samples first
    ([0, 2, 5], 2, [0, 0, 1, 1, 1]),
    ([0, 1], 1, [0, 0, 0, 0, 0]),  # one owner holds every sample whatever the offsets say
])
def test_sample_owner_search(hooks, offsets, owners, expected):
    assert [hooks.turbid_sample_owner(offsets, owners, s) for s in range(5)] == expected


@pytest.mark.parametrize("call,skip,label", [
    ("cudaMalloc", 0, "persistent Turbid sample buffer alloc"),
    ("cudaMalloc", 1, "persistent Turbid owner-offset buffer alloc"),
    ("cudaMemcpy", 1, "persistent Turbid owner-offset buffer upload"),
])
def test_device_failures_inside_a_domain_commit_change_nothing(vora, hooks, scene, cpu, gpu_host, call, skip, label):
    old = committed_domain(vora, hooks, scene, cpu)
    vora._build_turbid_state_optix(scene, old, state_dict(4, [1, 2, 3, 4]))
    before = snapshot(vora, hooks, scene)
    ids = [old] + build_on_cpu(vora, cpu, 4, 3)[1:]
    gpu_host.gpu_inject_failure(call, 2, skip)
    with pytest.raises(RuntimeError, match=f"^CUDA: {label} - "):
        hooks.optix_commit_turbid_domains(scene, cpu, ids)
    assert snapshot(vora, hooks, scene) == before
    hooks.optix_commit_turbid_domains(scene, cpu, ids)
    assert [r["domain_id"] for r in domains(vora, scene)["domains"]] == sorted(ids)


@pytest.mark.parametrize("stage_kind,buffers", [(1, 4), (3, 2)])
def test_staged_state_owns_its_buffers_until_the_commit(vora, hooks, scene, cpu, stage_kind, buffers):
    domain = committed_domain(vora, hooks, scene, cpu, 4)
    old = hooks.optix_commit_device_state(scene, domain, 1, radiation_table(4, 5.0), 2)
    before = snapshot(vora, hooks, scene)
    live = before[2]
    dropped = hooks.optix_stage_device_state(scene, domain, stage_kind, radiation_table(4, 6.0), 2)
    assert hooks.gpu_live_allocations() == live + buffers
    del dropped
    assert snapshot(vora, hooks, scene) == before
    staged = hooks.optix_stage_device_state(scene, domain, stage_kind, radiation_table(4, 6.0), 2)
    pointers = staged.pointers()
    staged.assign_to_self()
    assert staged.pointers() == pointers and hooks.gpu_live_allocations() == live + buffers
    moved = staged.moved()
    assert staged.pointers() == [0] * buffers and staged.stored_states == 0
    assert moved.pointers() == pointers and moved.stored_states == 1
    del staged
    assert hooks.gpu_live_allocations() == live + buffers
    # Assigning over a record frees what it held.
    other = hooks.optix_stage_device_state(scene, domain, stage_kind, radiation_table(4, 6.0), 2)
    other.assign_from(moved)
    assert other.pointers() == pointers and moved.pointers() == [0] * buffers
    assert hooks.gpu_live_allocations() == live + buffers
    # A failed commit leaves the buffers with the record; destroying it frees them.
    vora._set_turbid_commit_failure_optix(scene, "state_table_replace")
    with pytest.raises(RuntimeError, match="^Injected OptiX Turbid commit failure: state_table_replace$"):
        other.commit(scene)
    assert other.pointers() == pointers
    assert hooks.gpu_live_allocations() == live + buffers
    hooks.optix_turbid_state_view(scene, old)
    del other
    assert snapshot(vora, hooks, scene) == before
    # After a commit the buffers stay resident; the record frees nothing.
    staged = hooks.optix_stage_device_state(scene, domain, stage_kind, radiation_table(4, 6.0), 2)
    token = staged.commit(scene)
    assert staged.pointers() == [0] * buffers
    del staged
    view = hooks.optix_turbid_state_view(scene, token)
    assert np.frombuffer(view["state"], np.float32).reshape(30, 4)[1 + TEMPERATURE] == pytest.approx(6.0)
    assert hooks.gpu_live_allocations() == live  # the replaced state's buffers were released

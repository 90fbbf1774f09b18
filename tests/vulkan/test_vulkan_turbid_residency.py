import numpy as np
import pytest

from turbid_residency_requests import (DOMAIN_STAGES, FIELDS, STATE_STAGES, assert_groups_match, build_on_cpu,
                                       config, crown_request, random_state, state_dict, two_owner_request)


@pytest.fixture
def cpu(vora):
    return vora.EmbreeSceneManager()


@pytest.fixture
def on_device(vora, vulkan_context, vk_scene, turbid_sampler):
    """Builds domains on the device, one per budget, as build_on_cpu does on the host."""
    def build(*budgets, request=None, seed=7):
        return [vora._build_turbid_domain_vulkan(vulkan_context, vk_scene, turbid_sampler,
                                                 request or crown_request(i + 1, 2.0 * i), config(b, seed))["domain_id"]
                for i, b in enumerate(budgets)]
    return build


def counters(vora, scene):
    return vora._debug_turbid_residency_vulkan(scene)["counters"]


def test_domain_commit_uploads_the_samples_byte_for_byte(vora, hooks, vk_scene, cpu):
    ids = build_on_cpu(vora, cpu, 10, 6)
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, ids)
    residency = vora._debug_turbid_residency_vulkan(vk_scene)
    assert [r["buffer_generation_id"] for r in residency["domains"]] == [1, 2]
    assert residency["counters"] == dict(allocation_count=4, upload_count=4, free_count=0, generation_count=2,
                                         commit_count=1)
    for domain_id in ids:
        host = vora._debug_turbid_domain_samples_vulkan(vk_scene, domain_id)
        assert np.array_equal(host["sample_id"], vora._debug_turbid_domain_samples_embree(cpu, domain_id)["sample_id"])
        samples, offsets = hooks.vulkan_turbid_domain_buffers(vk_scene, domain_id)
        n = len(host["sample_id"])
        assert len(samples) == 96 * n and len(offsets) == 8 * (len(host["owner_offsets"]))
        record = np.frombuffer(samples, np.uint8).reshape(n, 96)
        assert np.array_equal(record[:, :8].copy().view(np.uint64)[:, 0], host["sample_id"])
        assert np.array_equal(record[:, 8:20].copy().view(np.float32), host["position"])
        assert np.array_equal(np.frombuffer(offsets, np.uint64), host["owner_offsets"])
    # The same content again creates nothing and keeps every stamp.
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, ids)
    assert counters(vora, vk_scene) == dict(allocation_count=4, upload_count=4, free_count=0, generation_count=2,
                                            commit_count=2)
    # Leaving a domain out releases its two buffers.
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, ids[:1])
    assert [r["domain_id"] for r in vora._debug_turbid_residency_vulkan(vk_scene)["domains"]] == ids[:1]
    assert counters(vora, vk_scene)["free_count"] == 2


def test_a_repeated_domain_id_is_refused_and_changes_nothing(vora, hooks, vk_scene, cpu):
    ids = build_on_cpu(vora, cpu, 4)
    with pytest.raises(ValueError, match="^duplicate TurbidDomain in atomic commit$"):
        hooks.vulkan_commit_turbid_domains(vk_scene, cpu, ids + ids)
    assert counters(vora, vk_scene)["commit_count"] == 0
    assert vora._debug_turbid_residency_vulkan(vk_scene)["domains"] == []


@pytest.mark.parametrize("stage", DOMAIN_STAGES)
def test_domain_commit_fault_stages(vora, hooks, vk_scene, cpu, stage):
    (old,) = build_on_cpu(vora, cpu, 4)
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, [old])
    token = vora._build_turbid_state_vulkan(vk_scene, old, state_dict(4, [300, 301, 302, 303]))
    before = (vora._debug_turbid_residency_vulkan(vk_scene), vora._debug_turbid_state_residency_vulkan(vk_scene))
    # A resample of the same domain: its state no longer fits and would be pruned.
    vora._build_turbid_domain_embree(cpu, crown_request(1), config(4, seed=9))
    vora._set_turbid_commit_failure_vulkan(vk_scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        hooks.vulkan_commit_turbid_domains(vk_scene, cpu, [old])
    assert (vora._debug_turbid_residency_vulkan(vk_scene),
            vora._debug_turbid_state_residency_vulkan(vk_scene)) == before
    assert vora._build_turbid_state_vulkan(vk_scene, old, state_dict(4, [300, 301, 302, 303])) == token
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, [old])
    after = counters(vora, vk_scene)
    assert (after["commit_count"], after["generation_count"], after["free_count"]) == (2, 2, 2)
    assert vora._debug_turbid_state_residency_vulkan(vk_scene)["states"] == []


def test_unchanged_domains_pass_only_the_plain_stages(vora, hooks, vk_scene, cpu):
    ids = build_on_cpu(vora, cpu, 4)
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, ids)
    vora._set_turbid_commit_failure_vulkan(vk_scene, "allocation:1")
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, ids)
    # Still armed: the next changed domain fires it.
    build_on_cpu(vora, cpu, 4, 3)
    ids = sorted(r["domain_id"] for r in vora._debug_turbid_residency_embree(cpu)["domains"])
    with pytest.raises(RuntimeError, match="allocation:1$"):
        hooks.vulkan_commit_turbid_domains(vk_scene, cpu, ids)


def test_sixth_changed_domain_uses_two_digit_indices(vora, hooks, vk_scene, cpu):
    ids = build_on_cpu(vora, cpu, *([2] * 6))
    vora._set_turbid_commit_failure_vulkan(vk_scene, "allocation:12")
    with pytest.raises(RuntimeError, match="failure: allocation:12$"):
        hooks.vulkan_commit_turbid_domains(vk_scene, cpu, ids)
    assert counters(vora, vk_scene)["allocation_count"] == 0


def test_state_commit_packs_thirty_columns(vora, hooks, vk_scene, on_device):
    (domain,) = on_device(5)
    temperatures = [290.0, 291.0, 292.0, 293.0, 294.0]
    token = vora._build_turbid_state_vulkan(vk_scene, domain, state_dict(5, temperatures))
    assert (token["backend"], token["executor"]) == ("vulkan", "vulkan.slang.turbid_state")
    values, convergence = hooks.vulkan_turbid_state_buffers(vk_scene, token["state_id"])
    assert (len(values), len(convergence)) == (600, 20)
    columns = np.frombuffer(values, np.float32).reshape(30, 5)
    assert np.all(columns[0] == 0.25)
    assert np.array_equal(columns[1 + FIELDS.index("temperature")], temperatures)
    assert np.array_equal(columns[15 + FIELDS.index("temperature")], np.array(temperatures) - 2)
    weights = vora._debug_turbid_domain_samples_vulkan(vk_scene, domain)["weight"]
    assert np.array_equal(columns[29], weights)
    assert np.all(np.frombuffer(convergence, np.uint32) == 3)
    residency = vora._debug_turbid_state_residency_vulkan(vk_scene)
    assert list(residency) == ["states", "allocation_count", "upload_count", "free_count", "generation_count",
                               "commit_count", "aggregate_download_count", "sample_download_count",
                               "device_reduction_count"]
    assert residency["states"] == [dict(state_id=token["state_id"], domain_id=domain, state_revision=1,
                                        buffer_generation_id=1)]
    # A new revision gets new buffers and the next stamp; the old pair is released.
    vora._build_turbid_state_vulkan(vk_scene, domain, state_dict(5, [1.0] * 5))
    residency = vora._debug_turbid_state_residency_vulkan(vk_scene)
    assert residency["states"][0]["buffer_generation_id"] == 2
    assert (residency["allocation_count"], residency["upload_count"], residency["free_count"]) == (4, 4, 2)


@pytest.mark.parametrize("stage", STATE_STAGES + ["state_packaging"])
def test_state_commit_fault_stages(vora, hooks, vk_scene, on_device, stage):
    (domain,) = on_device(3)
    old = vora._build_turbid_state_vulkan(vk_scene, domain, state_dict(3, [1, 2, 3]))
    before = vora._debug_turbid_state_residency_vulkan(vk_scene)
    vora._set_turbid_commit_failure_vulkan(vk_scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        vora._build_turbid_state_vulkan(vk_scene, domain, state_dict(3, [4, 5, 6]))
    assert vora._debug_turbid_state_residency_vulkan(vk_scene) == before
    values, _ = hooks.vulkan_turbid_state_buffers(vk_scene, old["state_id"])
    assert np.array_equal(np.frombuffer(values, np.float32).reshape(30, 3)[7], [1, 2, 3])
    retry = vora._build_turbid_state_vulkan(vk_scene, domain, state_dict(3, [4, 5, 6]))
    assert retry["state_revision"] == old["state_revision"] + 1


def test_state_for_an_uncommitted_domain_is_refused(vora, vk_scene):
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        vora._build_turbid_state_vulkan(vk_scene, 12345, state_dict(3, [1, 2, 3]))


def test_device_aggregation_equals_the_cpu(vora, vk_scene, cpu, on_device):
    domain = vora._build_turbid_domain_embree(cpu, two_owner_request(), config(40))["domain_id"]
    (device_domain,) = on_device(40, request=two_owner_request())
    n = len(vora._debug_turbid_domain_samples_embree(cpu, domain)["sample_id"])
    state = random_state(n)
    host_token = vora._build_turbid_state_embree(cpu, domain, state)
    device_token = vora._build_turbid_state_vulkan(vk_scene, device_domain, state)
    host = vora._aggregate_turbid_state_embree(cpu, host_token, ["temperature", "an"], "components", None)
    device = vora._aggregate_turbid_state_vulkan(vk_scene, device_token, ["temperature", "an"], "components", None)
    assert device["executor"] == "vulkan.slang.turbid_state_reduction"
    assert_groups_match(device, host, ["temperature", "an"], ("mean", "sunlit_mean", "shaded_mean", "second_moment"), rel=1e-5)
    residency = vora._debug_turbid_state_residency_vulkan(vk_scene)
    assert (residency["device_reduction_count"], residency["aggregate_download_count"]) == (1, 1)


def test_aggregation_of_a_stale_token_changes_no_counter(vora, vk_scene, on_device):
    (domain,) = on_device(3)
    old = vora._build_turbid_state_vulkan(vk_scene, domain, state_dict(3, [1, 2, 3]))
    vora._build_turbid_state_vulkan(vk_scene, domain, state_dict(3, [4, 5, 6]))
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        vora._aggregate_turbid_state_vulkan(vk_scene, old, ["temperature"], "components", None)
    assert vora._debug_turbid_state_residency_vulkan(vk_scene)["device_reduction_count"] == 0


def test_a_new_manager_reports_empty_tables_with_keys_in_order(vora, vk_scene):
    assert vora._debug_turbid_residency_vulkan(vk_scene) == {
        "domains": [], "counters": dict(allocation_count=0, upload_count=0, free_count=0, generation_count=0,
                                        commit_count=0)}
    assert list(vora._debug_turbid_residency_vulkan(vk_scene)["counters"]) == [
        "allocation_count", "upload_count", "free_count", "generation_count", "commit_count"]
    fields = vora._debug_turbid_field_residency_vulkan(vk_scene)
    assert list(fields) == ["fields", "allocation_count", "upload_count", "free_count", "generation_count",
                            "commit_count", "device_assembly_count", "device_lookup_count"]
    assert fields["fields"] == [] and not any(v for k, v in fields.items() if k != "fields")


def test_sample_diagnostics_are_read_back_from_the_device(vora, vk_scene, cpu, on_device):
    (domain,) = build_on_cpu(vora, cpu, 4)
    (device_domain,) = on_device(4)
    state = state_dict(4, [300, 301, 302, 303])
    state["p_sun"] = np.array([0.1, 0.2, 0.3, 0.4])
    device_token = vora._build_turbid_state_vulkan(vk_scene, device_domain, state)
    host_token = vora._build_turbid_state_embree(cpu, domain, state)
    ids = vora._debug_turbid_domain_samples_vulkan(vk_scene, device_domain)["sample_id"]
    picked = [int(ids[2]), int(ids[0])]
    device = vora._aggregate_turbid_state_vulkan(vk_scene, device_token, ["temperature"], "samples", picked)
    host = vora._aggregate_turbid_state_embree(cpu, host_token, ["temperature"], "samples", picked)
    assert list(device["samples"]) == list(host["samples"]) == ["sample_id", "p_sun", "temperature"]
    assert np.array_equal(device["samples"]["sample_id"], picked)
    assert np.array_equal(device["samples"]["p_sun"], np.float32([0.3, 0.1]))
    assert np.array_equal(device["samples"]["temperature"]["sunlit"], [302, 300])
    assert np.array_equal(device["samples"]["temperature"]["shaded"], [300, 298])
    assert np.array_equal(device["samples"]["p_sun"], host["samples"]["p_sun"])
    residency = vora._debug_turbid_state_residency_vulkan(vk_scene)
    assert (residency["sample_download_count"], residency["device_reduction_count"]) == (1, 1)
    with pytest.raises(ValueError, match="not resident"):
        vora._aggregate_turbid_state_vulkan(vk_scene, device_token, ["temperature"], "samples", [12345])


def test_preflight_returns_the_sample_ceiling(vora, vk_scene):
    assert vora._preflight_turbid_sampling_vulkan(vk_scene, config(16)) == vora.TURBID_MAX_SAMPLE_BUDGET
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: ultra$"):
        vora._preflight_turbid_sampling_vulkan(vk_scene, dict(config(16), quality="ultra"))

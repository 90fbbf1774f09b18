"""Refused state aggregations on every backend: the same message, and no counter moves."""
import pytest
from turbid_residency_requests import build_on_cpu, state_dict


@pytest.fixture(params=["embree", "optix", "vulkan"])
def committed(request, vora, hooks):
    """A four-sample state on the backend's manager, its domain sampled on the CPU: (backend, manager, token)."""
    backend = request.param
    cpu = vora.EmbreeSceneManager()
    (domain,) = build_on_cpu(vora, cpu, 4)
    manager = cpu
    if backend == "optix":
        manager = vora.SceneManager(vora.OptiXContext())
        hooks.optix_commit_turbid_domains(manager, cpu, [domain])
    elif backend == "vulkan":
        manager = vora.VulkanSceneManager(request.getfixturevalue("vulkan_context"),
                                          request.getfixturevalue("trace_shader"))
        hooks.vulkan_commit_turbid_domains(manager, cpu, [domain])
    token = getattr(vora, f"_build_turbid_state_{backend}")(manager, domain, state_dict(4, [300, 301, 302, 303]))
    return backend, manager, token


@pytest.mark.parametrize("fields, mode, ids, message", [
    ([], "components", None, "^Turbid aggregation fields cannot be empty$"),
    ([], "samples", [], "^Turbid aggregation fields cannot be empty$"),
    (["temperature"], "samples", [12345], "^requested Turbid diagnostic sample ID is not resident$"),
], ids=["no_fields", "no_fields_samples", "unknown_sample"])
def test_refused_aggregation_changes_no_counter(vora, committed, fields, mode, ids, message):
    backend, manager, token = committed
    aggregate = getattr(vora, f"_aggregate_turbid_state_{backend}")
    residency = getattr(vora, f"_debug_turbid_state_residency_{backend}")
    before = residency(manager)
    with pytest.raises(ValueError, match=message):
        aggregate(manager, token, fields, mode, ids)
    assert residency(manager) == before
    aggregate(manager, token, ["temperature"], "components", None)
    assert residency(manager)["aggregate_download_count"] == before["aggregate_download_count"] + 1


@pytest.mark.parametrize("fields, ids, message", [
    ([1], None, "^fields: expected str, got int$"),
    (["temperature", None], None, "^fields: expected str, got NoneType$"),
    (["temperature"], ["x"], "^sample_ids: expected uint64, got str$"),
    (["temperature"], [-1], "^sample_ids: expected uint64, got int$"),
    (["temperature"], [2**64], "^sample_ids: expected uint64, got int$"),
    (["temperature"], [1.5], "^sample_ids: expected uint64, got float$"),
], ids=["field_int", "field_none", "id_str", "id_negative", "id_past_uint64", "id_float"])
def test_an_item_that_does_not_convert_names_its_argument(vora, committed, fields, ids, message):
    backend, manager, token = committed
    aggregate = getattr(vora, f"_aggregate_turbid_state_{backend}")
    residency = getattr(vora, f"_debug_turbid_state_residency_{backend}")
    before = residency(manager)
    with pytest.raises(RuntimeError, match=message):
        aggregate(manager, token, fields, "components" if ids is None else "samples", ids)
    assert residency(manager) == before

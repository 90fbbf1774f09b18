import pytest

OPTIX, VULKAN, EMBREE = 0, 1, 2

WORKFLOWS = {
    0: "optical_backward",
    1: "optical_forward",
    2: "optical_flux",
    3: "optical_brf",
    4: "radiation_field_process",
    5: "physiology_solver",
    6: "photosynthesis_process_static",
    7: "photosynthesis_process_dynamic",
    8: "photosynthesis_process",
    9: "energy_balance_process",
    11: "sif_process_finalization",
    12: "sif_source_assembly",
    13: "lidar_point_cloud",
    14: "lidar_waveform",
}

# Every executor a native run may report: backend, technology, operation.
EXECUTORS = {
    "embree.cpu.optical_backward", "vulkan.ray_query.optical_backward", "optix.cuda.optical_backward",
    "embree.cpu.optical_forward", "vulkan.ray_query.optical_forward", "optix.cuda.optical_forward",
    "embree.cpu.optical_flux", "vulkan.ray_query.optical_flux", "optix.cuda.optical_flux",
    "embree.cpu.optical_brf", "vulkan.ray_query.optical_brf", "optix.cuda.optical_brf",
    "embree.cpu.radiation_field_process", "vulkan.ray_query.radiation_field_process",
    "optix.cuda.radiation_field_process",
    "embree.cpu.turbid_leaf_rrt", "vulkan.ray_query.turbid_leaf_rrt", "optix.cuda.turbid_leaf_rrt",
    "embree.cpu.physiology_solver", "vulkan.slang.physiology_solver", "optix.cuda.physiology_solver",
    "embree.cpu.photosynthesis_process_static", "vulkan.slang.photosynthesis_process_static",
    "optix.cuda.photosynthesis_process_static",
    "embree.cpu.photosynthesis_process_dynamic", "vulkan.slang.photosynthesis_process_dynamic",
    "optix.cuda.photosynthesis_process_dynamic",
    "embree.cpu.energy_balance_process", "vulkan.slang.energy_balance_process",
    "optix.cuda.energy_balance_process",
    "embree.cpu.sif_process_finalization", "vulkan.slang.sif_process_finalization",
    "optix.cuda.sif_process_finalization",
    "embree.cpu.sif_source_assembly", "vulkan.slang.sif_source_assembly", "optix.cuda.sif_source_assembly",
    "embree.cpu.lidar_point_cloud", "vulkan.ray_query.lidar_point_cloud", "optix.cuda.lidar_point_cloud",
    "embree.cpu.lidar_waveform", "vulkan.ray_query.lidar_waveform", "optix.cuda.lidar_waveform",
}


def test_executor_names_are_the_published_set(hooks):
    table = hooks.executor_table()
    assert {value for _, value in table} == EXECUTORS
    assert len(table) == len(EXECUTORS)
    for constant, value in table:
        backend, operation = constant.split("_", 1)
        words = value.split(".")
        assert len(words) == 3 and words[0] == backend and words[2] == operation


@pytest.mark.parametrize("workflow,name", sorted(WORKFLOWS.items()))
@pytest.mark.parametrize("backend,backend_name", [(OPTIX, "optix"), (VULKAN, "vulkan"), (EMBREE, "embree")])
def test_identity_dict(hooks, backend, backend_name, workflow, name):
    executor = f"{backend_name}.x.{name}"
    result = hooks.identity_to_dict(backend, workflow, executor.encode(), True)
    assert list(result.items()) == [
        ("backend", backend_name), ("workflow", name), ("executor", executor), ("native", True)]


@pytest.mark.parametrize("backend,workflow,message", [
    (VULKAN, 10, "unknown native workflow identity"),
    (VULKAN, 15, "unknown native workflow identity"),
    (EMBREE, 255, "unknown native workflow identity"),
    (3, 0, "unknown native backend identity"),
    (255, 10, "unknown native backend identity"),
])
def test_invalid_identities(hooks, backend, workflow, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        hooks.identity_to_dict(backend, workflow, b"x", True)


def test_identity_field_edge_cases(hooks):
    empty = hooks.identity_to_dict(VULKAN, 2, b"", False)
    assert empty["executor"] == ""
    assert empty["native"] is False
    with pytest.raises(UnicodeDecodeError):
        hooks.identity_to_dict(VULKAN, 2, b"\xff\xfe", True)


def test_envelope_holds_the_payload_itself(hooks):
    payload = (1, [2, 3])
    envelope = hooks.wrap_envelope(payload, VULKAN, 2, b"vulkan.ray_query.optical_flux", True)
    assert list(envelope) == ["payload", "_execution"]
    assert envelope["payload"] is payload
    assert envelope["_execution"] == {
        "backend": "vulkan", "workflow": "optical_flux",
        "executor": "vulkan.ray_query.optical_flux", "native": True}
    with pytest.raises(RuntimeError, match="unknown native workflow identity"):
        hooks.wrap_envelope(payload, VULKAN, 10, b"", True)

import pytest

VK_1_1 = (1 << 22) | (1 << 12)
VK_1_2 = (1 << 22) | (2 << 12)


def device(index, **changes):
    d = dict(physical_index=index, name=f"dev{index}", vendor_id=1, device_id=1, device_type=2, api_version=VK_1_2,
             memory=1 << 30, compute=True, acceleration_structure=True, ray_query=True, buffer_device_address=True)
    d.update(changes)
    return d


def test_lavapipe_is_listed_compatible_and_opens(vora, vulkan_context):
    devices = vora.list_vulkan_devices()
    cpu = [d for d in devices if d["device_type"] == 4 and d["compatible"]]
    assert cpu, devices
    d = cpu[0]
    assert list(d) == ["device_index", "physical_index", "name", "vendor_id", "device_id", "device_type",
                       "is_discrete", "api_version", "device_local_memory_mb", "has_compute_queue",
                       "has_acceleration_structure", "has_ray_query", "has_buffer_device_address", "compatible",
                       "unavailable_reason"]
    assert d["has_ray_query"] and d["has_acceleration_structure"] and d["has_buffer_device_address"]
    assert d["unavailable_reason"] == "" and d["is_discrete"] is False
    compatible = [x for x in devices if x["compatible"]]
    assert [x["device_index"] for x in compatible] == list(range(len(compatible)))
    assert all(x["device_index"] == -1 for x in devices if not x["compatible"])
    first = compatible[0]
    assert vulkan_context.device_name() == first["name"]
    assert vulkan_context.device_index() == 0
    assert vulkan_context.physical_device_index() == first["physical_index"]
    assert vulkan_context.total_vram_mb() == first["device_local_memory_mb"]
    assert vulkan_context.api_version() >= VK_1_2


def test_device_index_past_the_list_and_negative_index(vora, vulkan_context):
    count = sum(d["compatible"] for d in vora.list_vulkan_devices())
    with pytest.raises(IndexError, match=rf"Vulkan compatible device index {count} is outside \[0, {count}\)"):
        vora.VulkanContext(count)
    with pytest.raises(IndexError, match="Vulkan device index must be non-negative"):
        vora.VulkanContext(-1)


@pytest.mark.parametrize("changes, reason", [
    (dict(api_version=VK_1_1, acceleration_structure=False, ray_query=False), "requires Vulkan 1.2"),
    (dict(compute=False), "no compute queue"),
    (dict(acceleration_structure=False), "acceleration structures unavailable"),
    (dict(ray_query=False), "ray query unavailable"),
    (dict(buffer_device_address=False), "buffer device address unavailable"),
    ({}, ""),
])
def test_first_unmet_requirement_is_the_reason(hooks, changes, reason):
    assert hooks.vulkan_unavailable_reason(device(0, **changes)) == reason


@pytest.mark.parametrize("devices, order", [
    # Incompatible last, discrete before integrated even with less memory.
    ([device(0, ray_query=False), device(1, device_type=1, memory=1 << 40), device(2)], [2, 1, 0]),
    # CPU after virtual; OTHER after CPU.
    ([device(0, device_type=0), device(1, device_type=4), device(2, device_type=3)], [2, 1, 0]),
    # More memory first, then smaller vendor, device id, name.
    ([device(0, memory=1), device(1, memory=2)], [1, 0]),
    ([device(0, vendor_id=5), device(1, vendor_id=4)], [1, 0]),
    ([device(0, device_id=5), device(1, device_id=4)], [1, 0]),
    ([device(0, name="b"), device(1, name="a"), device(2, name="ab")], [1, 2, 0]),
    # Identical devices keep their enumeration order.
    ([device(0, name="x"), device(1, name="x")], [0, 1]),
])
def test_device_ranking(hooks, devices, order):
    assert hooks.vulkan_rank_devices(devices) == order


GRAPHICS, COMPUTE = 0x1, 0x2


@pytest.mark.parametrize("families, chosen", [
    ([(GRAPHICS | COMPUTE, 1)], 0),
    ([(GRAPHICS | COMPUTE, 1), (GRAPHICS, 1), (COMPUTE, 1)], 2),
    ([(COMPUTE, 0), (GRAPHICS | COMPUTE, 2)], 1),
    ([(GRAPHICS, 1)], -1),
])
def test_compute_queue_family_choice(hooks, families, chosen):
    assert hooks.vulkan_choose_compute_family(families) == chosen


@pytest.mark.parametrize("code, text", [(5, "Vulkan: vkThing failed (5)"), (-4, "Vulkan: vkThing failed (-4)")])
def test_check_vk_treats_every_non_success_as_failure(hooks, code, text):
    with pytest.raises(RuntimeError) as error:
        hooks.vulkan_check_vk(code, "vkThing")
    assert str(error.value) == text
    hooks.vulkan_check_vk(0, "vkThing")


def test_failed_submission_leaves_the_context_usable(hooks, vulkan_context):
    hooks.vulkan_inject_submit_failure(vulkan_context, -4)
    with pytest.raises(RuntimeError, match=r"Vulkan: vkQueueSubmit failed \(-4\)"):
        hooks.vulkan_fill_and_read(vulkan_context, 7, 4)
    # The next submission must neither wait forever on the fence nor fail.
    assert hooks.vulkan_fill_and_read(vulkan_context, 0xABCD, 4) == [0xABCD] * 4

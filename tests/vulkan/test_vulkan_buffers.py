import pytest

HOST = 0x2 | 0x4
DEVICE_LOCAL = 0x1


def test_workspace_growth_doubles_from_256(hooks, vulkan_context):
    sizes = hooks.vulkan_workspace_growth(vulkan_context, [1])
    assert sizes == [(256, True)]
    assert hooks.vulkan_workspace_growth(vulkan_context, [300]) == [(512, True)]
    assert hooks.vulkan_workspace_growth(vulkan_context, [0]) == [(256, True)]
    # A slot holding 1024 bytes keeps its buffer for 1000 and doubles for 1025.
    assert hooks.vulkan_workspace_growth(vulkan_context, [513, 1000, 1025, 10]) == [
        (1024, True), (1024, False), (2048, True), (2048, False)]


def test_zero_size_buffer_is_refused(hooks, vulkan_context):
    with pytest.raises(ValueError, match="Vulkan buffer size must be non-zero"):
        hooks.vulkan_buffer(vulkan_context, 0, HOST, 0)


def test_preferred_memory_is_recorded_when_met(hooks, vulkan_context):
    assert hooks.vulkan_buffer(vulkan_context, 16, HOST, 0) == HOST
    flags = hooks.vulkan_buffer(vulkan_context, 16, HOST, HOST | DEVICE_LOCAL)
    assert flags in (HOST, HOST | DEVICE_LOCAL)


@pytest.mark.parametrize("size, data, offset, null, download, message", [
    (16, bytes(range(16)), 0, False, False, None),
    (16, bytes(range(16)), 1, False, False, "Vulkan: buffer upload is outside allocation"),
    (16, bytes(4), 0, True, False, "Vulkan: buffer upload is outside allocation"),
    (16, bytes(17), 0, False, True, "Vulkan: buffer download is outside allocation"),
    (16, bytes(4), 0, True, True, "Vulkan: buffer download is outside allocation"),
])
def test_upload_and_download_ranges(hooks, vulkan_context, size, data, offset, null, download, message):
    if message is None:
        assert bytes(hooks.vulkan_upload_download(vulkan_context, size, HOST, list(data), offset, null, download)) == data
    else:
        with pytest.raises(IndexError, match=message):
            hooks.vulkan_upload_download(vulkan_context, size, HOST, list(data), offset, null, download)


def test_device_local_only_memory_refuses_host_access(hooks, vulkan_context):
    with pytest.raises(RuntimeError, match="Vulkan: buffer memory is not host visible"):
        hooks.vulkan_upload_download(vulkan_context, 16, DEVICE_LOCAL, [0] * 4, 0, False, True)


def test_shared_uploaded_buffer_without_data_holds_one_zero_word(hooks, vulkan_context):
    assert hooks.vulkan_shared_uploaded_buffer_empty(vulkan_context) == (4, 0)


def test_moved_from_buffer_is_empty(hooks, vulkan_context):
    assert hooks.vulkan_moved_buffer(vulkan_context) == (True, 64)


def test_device_writes_are_read_back(hooks, vulkan_context):
    assert hooks.vulkan_fill_and_read(vulkan_context, 0x12345678, 100) == [0x12345678] * 100


@pytest.mark.parametrize("groups, grid", [(1, (1, 1)), (65535, (65535, 1)), (65536, (65535, 2)),
                                          (200000, (65535, 4))])
def test_large_dispatches_use_two_dimensional_grids(hooks, groups, grid):
    assert hooks.vulkan_dispatch_grid(groups) == grid

"""OptiXContext and device_info on the GPU host layer, with injected failures."""

import pytest

LIBRARY_MISSING = ("Failed to initialize OptiX (code 7804): OPTIX_ERROR_LIBRARY_NOT_FOUND — libnvoptix.so.1 not "
                   "found. Reinstall the NVIDIA display driver (not just CUDA).")


def test_device_info_describes_the_host_layer(vora):
    info = vora.device_info()
    assert list(info) == ["name", "total_vram_mb", "free_vram_mb", "compute_capability"]
    assert "host layer" in info["name"]
    assert 0 < info["free_vram_mb"] <= info["total_vram_mb"]
    assert info["compute_capability"] == "0.0"


def test_two_contexts_share_the_device(vora):
    a, b = vora.OptiXContext(), vora.OptiXContext(0)
    assert a.device_name() == b.device_name()
    assert a.total_vram_mb() == b.total_vram_mb()


def test_free_memory_follows_allocations(vora, gpu_host):
    context = vora.OptiXContext()
    before = context.free_vram_mb()
    gpu_host.gpu_hold(64 << 20)
    try:
        assert context.free_vram_mb() <= before - 63
    finally:
        gpu_host.gpu_release_held()
    assert context.free_vram_mb() >= before - 1


def test_an_allocation_past_the_free_memory_fails_as_on_a_device(vora, gpu_host):
    """Were it granted, the kernel would kill the process once its pages were written."""
    allocations = gpu_host.gpu_live_allocations()
    available_kib = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemAvailable:"))
    with pytest.raises(RuntimeError, match="^CUDA: hold - out of memory$"):
        gpu_host.gpu_hold((available_kib << 10) + (1 << 30))
    assert gpu_host.gpu_live_allocations() == allocations


@pytest.mark.parametrize("device", [1, -1, 99])
def test_an_absent_device_fails_before_any_stream(vora, gpu_host, device):
    streams = gpu_host.gpu_live_streams()
    with pytest.raises(RuntimeError, match="^Failed to set CUDA device: invalid device ordinal$"):
        vora.OptiXContext(device)
    with pytest.raises(RuntimeError, match="^Failed to set CUDA device: "):
        vora.device_info(device_id=device)
    assert gpu_host.gpu_live_streams() == streams


@pytest.mark.parametrize("call, code, message", [
    ("dlopen", 1, LIBRARY_MISSING),
    ("dlsym", 1, "Failed to initialize OptiX (code 7805): OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND — driver is too old for "
                 "the OptiX SDK this build was compiled against. Update to the latest NVIDIA Studio/Game Ready driver "
                 "(R580+)."),
    ("optixQueryFunctionTable", 7801, "Failed to initialize OptiX (code 7801): OPTIX_ERROR_UNSUPPORTED_ABI_VERSION — "
                                      "driver does not support the OptiX 9.1 ABI. Update to the latest NVIDIA driver "
                                      "(R580+)."),
    ("optixQueryFunctionTable", 7802, "Failed to initialize OptiX (code 7802): OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH"
                                      " — driver/SDK ABI mismatch. Update to the latest NVIDIA driver (R580+)."),
    ("optixQueryFunctionTable", 7052, "Failed to initialize OptiX (code 7052): OPTIX_ERROR_CUDA_NOT_INITIALIZED — "
                                      "CUDA context not ready."),
    ("optixQueryFunctionTable", 7400, "Failed to initialize OptiX (code 7400): OPTIX_ERROR_NOT_COMPATIBLE — driver "
                                      "does not support OptiX. Install/update the NVIDIA display driver."),
    ("optixQueryFunctionTable", 7803, "Failed to initialize OptiX (code 7803): (unrecognized OptiX init error code)"),
    ("optixDeviceContextCreate", 7001, "Failed to create OptiX device context: OPTIX_ERROR_INVALID_VALUE — "
                                       "Invalid value"),
    ("cudaStreamCreate", 2, "Failed to create CUDA stream"),
])
def test_start_up_failures_name_their_cause_and_leak_no_stream(vora, gpu_host, call, code, message):
    streams = gpu_host.gpu_live_streams()
    gpu_host.gpu_inject_failure(call, code)
    with pytest.raises(RuntimeError) as failure:
        vora.OptiXContext(0)
    assert str(failure.value) == message
    assert gpu_host.gpu_live_streams() == streams
    # The failure fired once; the next context starts normally.
    assert vora.OptiXContext(0).device_name()


def test_device_info_releases_its_context(vora, gpu_host):
    streams = gpu_host.gpu_live_streams()
    vora.device_info()
    gpu_host.gpu_inject_failure("dlopen", 1)
    with pytest.raises(RuntimeError, match="code 7804"):
        vora.device_info()
    assert gpu_host.gpu_live_streams() == streams


@pytest.mark.parametrize("code, label, message", [
    (2, "mesh verts", "CUDA: mesh verts - out of memory"),
    (1, "emit", "CUDA: emit - invalid argument"),
    (101, "set", "CUDA: set - invalid device ordinal"),
])
def test_cuda_failures_read_label_and_runtime_text(gpu_host, code, label, message):
    gpu_host.check_cuda_call(0, label)
    with pytest.raises(RuntimeError) as failure:
        gpu_host.check_cuda_call(code, label)
    assert str(failure.value) == message


def test_optix_failures_read_label_and_code(gpu_host):
    gpu_host.check_optix_call(0, "gas build")
    with pytest.raises(RuntimeError) as failure:
        gpu_host.check_optix_call(7001, "gas build")
    assert str(failure.value) == "OptiX: gas build (7001)"


@pytest.mark.parametrize("size, copy, offset", [(64, 65, 0), (64, 8, 60), (64, 1, 64)])
def test_a_copy_past_an_allocation_end_raises(gpu_host, size, copy, offset):
    allocations = gpu_host.gpu_live_allocations()
    with pytest.raises(RuntimeError, match="^CUDA: upload - invalid argument$"):
        gpu_host.gpu_upload(size, copy, offset)
    gpu_host.gpu_upload(size, size - offset, offset)
    assert gpu_host.gpu_live_allocations() == allocations


def test_malloc_if_nonzero(gpu_host):
    assert gpu_host.malloc_if_nonzero_keeps_pointer(0)
    assert not gpu_host.malloc_if_nonzero_keeps_pointer(32)
    gpu_host.gpu_inject_failure("cudaMalloc", 2, skip=1)
    with pytest.raises(RuntimeError, match="^scratch allocation failed$"):
        gpu_host.malloc_if_nonzero_keeps_pointer(32)

"""Turbid leaf sampling by the CUDA candidate kernel against the CPU sampler, its refusals and driver failures."""
import numpy as np
import pytest

from turbid_residency_requests import config, crown_request, two_owner_request

KEYS = ["sample_id", "position", "normal", "weight", "owner_offsets", "candidates_tested"]


@pytest.fixture
def context(vora):
    return vora.OptiXContext()


@pytest.fixture
def scene(vora, gpu_host, context):
    return vora.SceneManager(context)


@pytest.fixture
def cpu(vora):
    return vora.EmbreeSceneManager()


@pytest.fixture(scope="session")
def ptx(ptx_dir):
    return str(ptx_dir / "turbid_sampling.ptx")


def sphere_request():
    """A UV sphere crown of 80 triangles: the CPU answers containment through its spatial index, the kernel by the full sum."""
    theta = np.linspace(0, np.pi, 7)[1:-1]
    phi = np.linspace(0, 2 * np.pi, 8, endpoint=False)
    ring = np.stack([np.outer(np.sin(theta), np.cos(phi)), np.outer(np.sin(theta), np.sin(phi)),
                     np.repeat(np.cos(theta)[:, None], 8, 1)], -1).reshape(-1, 3)
    vertices = (np.concatenate([[[0, 0, 1]], ring, [[0, 0, -1]]]) + 1.0).astype(np.float32)
    at = lambda i, j: 1 + i * 8 + j % 8  # noqa: E731
    south, triangles = len(vertices) - 1, []
    for j in range(8):
        triangles += [[0, at(0, j), at(0, j + 1)], [south, at(4, j + 1), at(4, j)]]
    for i in range(4):
        for j in range(8):
            triangles += [[at(i, j), at(i + 1, j), at(i + 1, j + 1)], [at(i, j), at(i + 1, j + 1), at(i, j + 1)]]
    request = crown_request(3)
    request["vertices"], request["triangles"] = vertices, np.array(triangles, np.uint32)
    request["components"][0].update(bounds_min=[0, 0, 0], bounds_max=[2, 2, 2], leaf_angle_distribution="erectophile")
    return request


def with_distribution(request, name):
    for c in request["components"]:
        c["leaf_angle_distribution"] = name
    return request


REQUESTS = {
    "cube_spherical": lambda: crown_request(1),
    "two_owners_planophile": lambda: with_distribution(two_owner_request(), "planophile"),
    "cube_uniform": lambda: with_distribution(crown_request(2, 0.5), "uniform"),
    "cube_extremophile": lambda: with_distribution(crown_request(2), "extremophile"),
    "sphere_erectophile": sphere_request,
}


def assert_same_samples(device, host):
    for key in KEYS:
        assert np.array_equal(device[key], host[key]), key
    for key in ("domain_revision", "geometry_revision", "sampling_revision"):
        assert device[key] == host[key]


@pytest.mark.parametrize("name", REQUESTS)
def test_device_samples_equal_the_cpu_samples(vora, hooks, context, scene, cpu, ptx, name):
    modules, allocations = hooks.gpu_live_modules(), hooks.gpu_live_allocations()
    device = vora._debug_turbid_samples_optix(context, scene, ptx, REQUESTS[name](), "standard", 11, 300)
    host = vora._debug_turbid_samples_embree(cpu, REQUESTS[name](), "standard", 11, 300)
    assert device["_execution"] == dict(backend="optix", workflow="_turbid_sampling_debug",
                                        executor="optix.cuda.turbid_sampling", native=True)
    assert len(device["payload"]["sample_id"]) == 300 * len(REQUESTS[name]()["components"])
    assert_same_samples(device["payload"], host["payload"])
    assert (hooks.gpu_live_modules(), hooks.gpu_live_allocations()) == (modules, allocations)


def test_domain_builds_extensions_and_batches_equal_the_cpu(vora, context, scene, cpu, ptx):
    def same(device, host):
        for key in ("sample_count", "build_count", "extension_count", "sampling_revision"):
            assert device[key] == host[key], key
        assert (device["backend"], device["executor"], device["residency"]) == \
            ("optix", "optix.cuda.turbid_domain", "optix.cuda.device")
        assert_same_samples(vora._debug_turbid_domain_samples_optix(scene, device["domain_id"]),
                            vora._debug_turbid_domain_samples_embree(cpu, host["domain_id"]))

    device = vora._build_turbid_domain_optix(context, scene, ptx, crown_request(1), config(40))
    host = vora._build_turbid_domain_embree(cpu, crown_request(1), config(40))
    same(device, host)
    same(vora._extend_turbid_samples_optix(context=context, scene=scene, artifact=ptx,
                                           domain_id=device["domain_id"], config=config(90)),
         vora._extend_turbid_samples_embree(cpu, host["domain_id"], config(90)))
    crown = crown_request(4, 2.0)
    crown["components"][0]["medium_id"] = 9
    batch = [dict(request=crown, config=config(24)), dict(request=two_owner_request(), config=config(8))]
    for d, h in zip(vora._build_turbid_domains_optix(context, scene, ptx, batch),
                    vora._build_turbid_domains_embree(cpu, batch)):
        same(d, h)
    assert len(vora._debug_turbid_residency_optix(scene)["domains"]) == 2


def test_program_file_refusals(vora, hooks, context, scene, tmp_path):
    missing = str(tmp_path / "absent.ptx")
    with pytest.raises(RuntimeError, match=f"^OptiX Turbid sampling PTX is missing: {missing}. No fallback"):
        vora._debug_turbid_samples_optix(context, scene, missing, crown_request(1), "standard", 1, 8)
    other = tmp_path / "other.ptx"
    other.write_bytes(b".version 8.0\n.target sm_80\n.address_size 64\n.visible .entry otherKernel(\n)\n{\nret;\n}\n")
    with pytest.raises(RuntimeError, match=(
            f"^Backend 'optix' private feature '_turbid_sampling_debug' artifact '{other}' is missing symbol "
            r"'turbidSamplingCandidates': OptiX CUDA Turbid sampling: cuModuleGetFunction\(turbidSamplingCandidates\) "
            r"failed \(CUDA_ERROR_NOT_FOUND: named symbol not found\). No fallback was performed.$")):
        vora._debug_turbid_samples_optix(context, scene, str(other), crown_request(1), "standard", 1, 8)
    text = tmp_path / "text.ptx"
    text.write_bytes(b"not a program\r\n")
    with pytest.raises(RuntimeError, match=(
            f"^Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '{text}': "
            r"OptiX CUDA Turbid sampling: cuModuleLoadDataEx\(turbid_sampling.ptx\) failed")):
        vora._debug_turbid_samples_optix(context, scene, str(text), crown_request(1), "standard", 1, 8)
    assert hooks.gpu_live_modules() == 0
    with pytest.raises(ValueError):
        vora._debug_turbid_samples_optix(context, scene, str(other), crown_request(1), "nonsense", 1, 8)


@pytest.mark.parametrize("call, skip, label", [
    ("cuModuleLoadDataEx", 0, "could not load artifact"),
    ("cuModuleGetFunction", 0, "is missing symbol"),
    ("cuMemAlloc", 0, r"cuMemAlloc failed \(CUDA_ERROR_OUT_OF_MEMORY"),
    ("cuMemAlloc", 4, r"cuMemAlloc failed \(CUDA_ERROR_OUT_OF_MEMORY"),
    ("cuMemcpyHtoDAsync", 0, "upload closed triangles failed"),
    ("cuLaunchKernel", 0, r"cuLaunchKernel\(turbidSamplingCandidates\) failed"),
    ("cuMemcpyDtoHAsync", 2, "download Turbid candidate ids failed"),
    ("cuMemcpyDtoHAsync", 3, "download Turbid candidate status failed"),
    ("cuStreamSynchronize", 0, "synchronize Turbid sampling failed"),
])
def test_driver_failures_leave_nothing_behind(vora, hooks, context, scene, cpu, ptx, call, skip, label):
    domain = vora._build_turbid_domain_optix(context, scene, ptx, crown_request(1), config(16))["domain_id"]
    before = (vora._debug_turbid_residency_optix(scene), hooks.gpu_live_allocations(), hooks.gpu_live_modules())
    hooks.gpu_inject_failure(call, 2, skip)
    with pytest.raises(RuntimeError, match=label):
        vora._extend_turbid_samples_optix(context, scene, ptx, domain, config(40))
    assert (vora._debug_turbid_residency_optix(scene), hooks.gpu_live_allocations(), hooks.gpu_live_modules()) == before
    retry = vora._extend_turbid_samples_optix(context, scene, ptx, domain, config(40))
    host = vora._build_turbid_domain_embree(cpu, crown_request(1), config(16))["domain_id"]
    assert retry["sample_count"] == vora._extend_turbid_samples_embree(cpu, host, config(40))["sample_count"] == 40
    assert_same_samples(vora._debug_turbid_domain_samples_optix(scene, domain),
                        vora._debug_turbid_domain_samples_embree(cpu, host))

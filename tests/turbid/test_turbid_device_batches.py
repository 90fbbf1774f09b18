"""Domain batches on the device managers, whose atomic commits refuse a domain listed twice."""
import pytest
from turbid_residency_requests import config, crown_request


@pytest.fixture(params=["vulkan", "optix"])
def device(request, vora):
    """(backend, context, scene manager, sampling artifact path)."""
    if request.param == "vulkan":
        context = request.getfixturevalue("vulkan_context")
        shaders = request.getfixturevalue("shader_dir")
        scene = vora.VulkanSceneManager(context, str(shaders / "trace_closest.spv"))
        return "vulkan", context, scene, str(shaders / "turbid_sampling.spv")
    context = vora.OptiXContext()
    return "optix", context, vora.SceneManager(context), str(request.getfixturevalue("ptx_dir") / "turbid_sampling.ptx")


def test_a_batch_naming_one_key_twice_commits_nothing(vora, device):
    backend, context, scene, artifact = device
    residency = getattr(vora, f"_debug_turbid_residency_{backend}")
    before = residency(scene)
    batch = [dict(request=crown_request(1), config=config(8)), dict(request=crown_request(1), config=config(16))]
    with pytest.raises(ValueError, match="^duplicate TurbidDomain in atomic commit$"):
        getattr(vora, f"_build_turbid_domains_{backend}")(context, scene, artifact, batch)
    assert residency(scene) == before

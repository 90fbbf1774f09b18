import hashlib
import shutil

import numpy as np
import pytest

PINNED_KERNELS = ["turbid_state", "turbid_field_assemble", "turbid_field_lookup", "turbid_observation_source"]
# Digests of the standard test messages, checked against Python's hashlib.
SHA_VECTORS = [b"", b"abc", b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", b"a" * 55, b"a" * 56,
               b"a" * 64, b"a" * 1000, bytes(range(256)) * 3]


@pytest.mark.parametrize("message", SHA_VECTORS, ids=lambda m: f"{len(m)}B")
def test_sha256_matches_hashlib(hooks, message):
    assert hooks.turbid_sha256(message) == hashlib.sha256(message).hexdigest()


@pytest.mark.parametrize("name", PINNED_KERNELS)
def test_pinned_digests_are_those_of_the_shipped_files(hooks, shader_dir, name):
    data = (shader_dir / f"{name}.spv").read_bytes()
    assert hooks.turbid_pinned_digests[name] == hashlib.sha256(data).hexdigest()
    assert hooks.read_verified_turbid_spirv(str(shader_dir / f"{name}.spv"), name,
                                            hooks.turbid_pinned_digests[name]) == len(data) // 4


def _tampered(data):
    return data[:-4] + bytes([data[-4] ^ 1]) + data[-3:]


@pytest.mark.parametrize("content, digest, message", [
    (None, "pinned", "is missing"),
    (b"\x03\x02\x23\x07" * 4, "pinned", "^invalid Vulkan resident Turbid artifact 'turbid_state'"),
    (b"\x03\x02\x23\x07" * 5 + b"\x00\x00", "pinned", "^invalid Vulkan resident Turbid artifact"),
    (b"\x00\x00\x00\x00" * 8, "pinned", "^invalid Vulkan resident Turbid artifact"),
    ("tampered", "pinned", "hash is stale or unpinned"),
    ("shipped", "upper", "hash is stale or unpinned"),
])
def test_verified_reader_refuses(hooks, shader_dir, tmp_path, content, digest, message):
    shipped = (shader_dir / "turbid_state.spv").read_bytes()
    path = tmp_path / "turbid_state.spv"
    if content == "tampered":
        path.write_bytes(_tampered(shipped))
    elif content == "shipped":
        path.write_bytes(shipped)
    elif content is not None:
        path.write_bytes(content)
    pinned = hooks.turbid_pinned_digests["turbid_state"]
    expected = pinned.upper() if digest == "upper" else pinned
    with pytest.raises(RuntimeError, match=message) as error:
        hooks.read_verified_turbid_spirv(str(path), "turbid_state", expected)
    assert str(error.value).endswith("No fallback was performed.")
    assert str(tmp_path) not in str(error.value)


def test_weighted_reduction_on_the_device(vora, vk_scene):
    out = vora._test_turbid_weighted_reduction_vulkan(vk_scene, [1.0, 3.0], [1.0, 1.0])
    assert list(out) == ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance", "backend", "workflow",
                         "executor", "native"]
    assert [out[k] for k in ("mean", "sunlit_mean", "shaded_mean", "second_moment", "variance")] == \
        pytest.approx([2.0, 2.0, 2.0, 5.0, 1.0], rel=1e-6)
    assert (out["backend"], out["executor"]) == ("vulkan", "vulkan.slang.turbid_state_weighted_test")


def test_weighted_reduction_agrees_with_the_cpu(vora, vk_scene):
    rng = np.random.default_rng(7)
    values = rng.uniform(-5, 30, 300).tolist()
    weights = rng.uniform(0.1, 2.0, 300).tolist()
    device = vora._test_turbid_weighted_reduction_vulkan(vk_scene, values, weights)
    host = vora._test_turbid_weighted_reduction_embree(vora.EmbreeSceneManager(), values, weights)
    for key in ("mean", "second_moment", "variance"):
        assert device[key] == pytest.approx(host[key], rel=1e-4)


@pytest.mark.parametrize("values, weights, message", [
    ([1.0], [1.0, 2.0], "^weighted Turbid reduction requires equally-sized values/weights$"),
    ([1.0, 1.0], [1.0, 0.0], "^weighted Turbid reduction input must be finite and positive$"),
    ([float("inf")], [1.0], "^weighted Turbid reduction input must be finite and positive$"),
])
def test_weighted_reduction_input_errors(vora, vk_scene, values, weights, message):
    with pytest.raises(ValueError, match=message):
        vora._test_turbid_weighted_reduction_vulkan(vk_scene, values, weights)


def test_state_kernel_is_read_once_and_a_tampered_file_is_refused(vora, vulkan_context, shader_dir, tmp_path):
    shutil.copy(shader_dir / "trace_closest.spv", tmp_path / "trace_closest.spv")
    kernel = tmp_path / "turbid_state.spv"
    kernel.write_bytes(_tampered((shader_dir / "turbid_state.spv").read_bytes()))
    scene = vora.VulkanSceneManager(vulkan_context, str(tmp_path / "trace_closest.spv"))
    stale = "^Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed.$"
    with pytest.raises(RuntimeError, match=stale):
        vora._test_turbid_weighted_reduction_vulkan(scene, [1.0], [1.0])
    # A failed attempt caches nothing: the same manager tries again.
    shutil.copy(shader_dir / "turbid_state.spv", kernel)
    assert vora._test_turbid_weighted_reduction_vulkan(scene, [4.0], [1.0])["mean"] == pytest.approx(4.0)
    kernel.unlink()
    assert vora._test_turbid_weighted_reduction_vulkan(scene, [5.0], [1.0])["mean"] == pytest.approx(5.0)


def test_commit_fault_is_armed_by_name(vora, vk_scene):
    assert vora._set_turbid_commit_failure_vulkan(vk_scene, "allocation:1") is None

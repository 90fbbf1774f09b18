import pytest


def test_shader_path_follows_the_trace_shader_directory(hooks, vora, vulkan_context):
    scene = vora.VulkanSceneManager(vulkan_context, "/some/dir/trace.spv")
    assert hooks.vulkan_shader_path(scene, "lidar.spv") == "/some/dir/lidar.spv"
    bare = vora.VulkanSceneManager(vulkan_context, "trace.spv")
    assert hooks.vulkan_shader_path(bare, "lidar.spv") == "lidar.spv"


@pytest.mark.parametrize("content, message", [
    (None, "Vulkan shader not found: "),
    (b"\x03\x02\x23\x07\x00\x00", "Invalid SPIR-V shader: "),
    (b"", "Invalid SPIR-V shader: "),
])
def test_unreadable_shader_files(hooks, tmp_path, content, message):
    path = tmp_path / "shader.spv"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError, match=message + str(path)):
        hooks.vulkan_read_spirv(str(path))


def test_optical_pipeline_variants_and_missing_files(hooks, vora, vulkan_context, tmp_path, shader_dir):
    scene = vora.VulkanSceneManager(vulkan_context, str(tmp_path / "trace_closest.spv"))
    with pytest.raises(IndexError, match="Vulkan optical pipeline index is invalid"):
        hooks.vulkan_create_optical_pipeline(scene, 6, False)
    with pytest.raises(RuntimeError, match="Vulkan shader not found: .*backward_optical_16.spv"):
        hooks.vulkan_create_optical_pipeline(scene, 2, True)
    # Once the file is there the same manager creates the pipeline.
    (tmp_path / "backward_optical_16.spv").write_bytes((shader_dir / "backward_optical_16.spv").read_bytes())
    hooks.vulkan_create_optical_pipeline(scene, 2, True)
    hooks.vulkan_create_optical_pipeline(scene, 2, False)


def test_every_shader_file_is_built(shader_dir):
    names = {p.name for p in shader_dir.glob("*.spv")}
    assert {"trace_closest.spv"} | {f"backward_optical_{n}.spv" for n in (4, 8, 16, 32, 64, 128)} <= names

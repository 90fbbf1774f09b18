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
    # The turbid, the plain and the untiled plain entry points each read their own file.
    for name, turbid, tiled in [("backward_optical_turbid_16.spv", True, True), ("backward_optical_16.spv", False, True),
                                ("backward_optical_untiled_16.spv", False, False)]:
        with pytest.raises(RuntimeError, match=f"Vulkan shader not found: .*/{name}"):
            hooks.vulkan_create_optical_pipeline(scene, 2, turbid, tiled=tiled)
        # Once the file is there the same manager creates the pipeline.
        (tmp_path / name).write_bytes((shader_dir / name).read_bytes())
        hooks.vulkan_create_optical_pipeline(scene, 2, turbid, tiled=tiled)


def test_every_shader_file_is_built(shader_dir):
    names = {p.name for p in shader_dir.glob("*.spv")}
    optical = {f"backward_optical_{kind}{n}.spv" for kind in ("", "untiled_", "turbid_") for n in (4, 8, 16, 32, 64, 128)}
    assert {"trace_closest.spv"} | optical <= names

"""Ray programs from PTX files: modules, entry binding, pipelines and binding tables."""

import shutil

import numpy as np
import pytest


@pytest.fixture
def context(vora):
    return vora.OptiXContext()


def built_scene(vora, context, scenes, meshes=3):
    scene = vora.SceneManager(context)
    scene.set_num_bands(1)
    for m in range(meshes):
        material = scene.add_material(scenes.DIFFUSE, 0)
        v, t = scenes.quad(1.0, z=float(m))
        scene.add_mesh(v, scenes.NO_NORMALS, t, material)
    scene.upload_spectral_params(np.float32([0.5]))
    scene.build()
    return scene


def test_nvcc_ptx_modules_link_into_the_main_pipeline(vora, context, ptx_dir, hooks, scenes):
    simulator = vora.Simulator(context, str(ptx_dir))
    simulator.init()
    simulator.init()
    table = hooks.optix_backward_table(simulator, built_scene(vora, context, scenes))
    assert (table["miss_count"], table["miss_stride"]) == (2, 48)
    assert (table["hit_count"], table["hit_stride"]) == (6, 80)
    # Records 2m and 2m+1 carry mesh m's payload.
    assert table["material_ids"] == [0, 0, 1, 1, 2, 2]
    assert table["vertices"][2] == table["vertices"][3] != table["vertices"][0]
    assert table["normals"] == [0] * 6
    assert table["turbid_raygen_differs"]


def test_a_scene_without_meshes_has_no_hit_records(vora, context, ptx_dir, hooks):
    scene = vora.SceneManager(context)
    scene.add_instances_xform(0, np.zeros((0, 12), np.float32))
    simulator = vora.Simulator(context, str(ptx_dir))
    assert hooks.optix_backward_table(simulator, scene)["hit_count"] == 0


def test_missing_ptx_files_are_named_at_first_use(vora, context, tmp_path):
    simulator = vora.Simulator(context, str(tmp_path))
    with pytest.raises(RuntimeError) as failure:
        simulator.init()
    assert str(failure.value) == f"Cannot open PTX: {tmp_path}/raygen_backward.ptx"


def copy_ptx(ptx_dir, tmp_path):
    for path in ptx_dir.glob("*.ptx"):
        shutil.copy(path, tmp_path / path.name)
    return tmp_path


@pytest.mark.parametrize("module, entry", [
    ("raygen_backward", "__raygen__backward_turbid"),
    ("closesthit", "__closesthit__shadow"),
    ("miss", "__miss__radiance"),
    ("raygen_flux", "__raygen__flux"),
])
def test_a_ptx_file_without_a_required_entry_is_refused(vora, context, ptx_dir, tmp_path, module, entry):
    directory = copy_ptx(ptx_dir, tmp_path)
    path = directory / f"{module}.ptx"
    text = path.read_text()
    assert f".entry {entry}(" in text
    path.write_text(text.replace(f".entry {entry}(", f".entry {entry}_renamed("))
    simulator = vora.Simulator(context, str(directory))
    with pytest.raises(RuntimeError) as failure:
        simulator.init()
    assert str(failure.value) == f"OptiX: {entry} (7001)"
    # The failed build left nothing behind: with the file restored it builds.
    path.write_text(text)
    simulator.init()


def test_text_that_is_not_ptx_fails_module_creation(vora, context, ptx_dir, tmp_path, capfd):
    directory = copy_ptx(ptx_dir, tmp_path)
    (directory / "closesthit.ptx").write_text("not a program")
    simulator = vora.Simulator(context, str(directory))
    with pytest.raises(RuntimeError, match="^Module create failed: closesthit$"):
        simulator.init()
    assert "[Module closesthit] " in capfd.readouterr().err


@pytest.mark.parametrize("call, message", [
    ("optixPipelineCreate", "OptiX: pipeline (7001)"),
    ("optixPipelineSetStackSize", "OptiX: stack (7001)"),
    ("optixProgramGroupCreate", "OptiX: __raygen__backward (7001)"),
])
def test_pipeline_failures_are_retried_from_the_start(vora, context, ptx_dir, gpu_host, call, message):
    simulator = vora.Simulator(context, str(ptx_dir))
    gpu_host.gpu_inject_failure(call, 7001)
    with pytest.raises(RuntimeError) as failure:
        simulator.init()
    assert str(failure.value) == message
    simulator.init()


def test_simulator_needs_positional_arguments(vora, context, ptx_dir):
    with pytest.raises(TypeError):
        vora.Simulator(context=context, ptx_dir=str(ptx_dir))

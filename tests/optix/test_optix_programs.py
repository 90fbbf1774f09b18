"""Ray programs from PTX files: modules, entry binding, pipelines and binding tables."""

import itertools
import re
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


PTX_ENTRY = re.compile(r"\.entry\s+([A-Za-z_$][A-Za-z0-9_$]*)", re.ASCII)


@pytest.mark.parametrize("text", [
    ".entry __raygen__a(\n.entry\t\n  b$2 (\n.entry\r\n_c\x0b.entry\x0cd",
    ".entry (.entry 9x .entryx y .entry\x1cz x.entry  $q1.entry w",
    "// .entry commented\n.visible .entry __miss__m(\n.entry",
])
def test_module_entries_are_the_names_after_entry_directives(hooks, text):
    """The host layer's scan of a PTX text finds what the directive's pattern does."""
    assert hooks.gpu_ptx_entry_names(text) == sorted(set(PTX_ENTRY.findall(text)))


def test_module_entries_of_every_built_ptx_file(hooks, ptx_dir):
    for path in ptx_dir.glob("*.ptx"):
        text = path.read_text()
        assert hooks.gpu_ptx_entry_names(text) == sorted(set(PTX_ENTRY.findall(text))), path.name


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


MAIN_GROUPS = ["__raygen__backward", "__raygen__backward_turbid", "__raygen__forward", "__raygen__forward_turbid",
               "__raygen__flux", "__miss__radiance", "__miss__shadow", "__closesthit__radiance",
               "__closesthit__shadow"]
EB_GROUPS = ["pg_raygen_eb", "pg_miss_eb", "pg_hit_eb"]
MW_GROUPS = ["pg_raygen_mw", "pg_miss_mw", "pg_hit_mw"]
BACKWARD_TABLE = ["sbt rg", "sbt rg turbid", "sbt miss", "sbt hg"]
MW_TABLE = ["sbt rg mw", "sbt miss mw", "sbt hg mw"]


def launches(vora, context, scenes):
    scene = vora.SceneManager(context)
    scene.set_populate_primitive_soa(True)  # the energy-balance launches need the per-primitive tables
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    return {
        "energy balance": lambda s: s.run_energy_balance(scene, 0, 4, 900.0, 40.0, 0.0, 0.0, 0.0, 1.0, True),
        "multiband": lambda s: s.run_energy_balance_multiband(scene, 1, 4, sun_irradiance=np.float32([900]),
                                                              sky_diffuse_radiance=np.float32([40])),
        "lidar": lambda s: s.simulate_lidar(scene, np.float32([0.5, 0.5, 5]), np.float32([0, 0, -1]), 1),
        "forward": lambda s: s.simulate_forward(scene, 1, 1, np.float32([-0.5, 3.0]), 100, 1),
        "flux": lambda s: s.simulate_flux(scene, 1, 1, 100, 1),
        "microwave": lambda s: s.simulate_microwave(scene, spp=1),
        "active microwave": lambda s: s.simulate_active_microwave(scene, spp=1),
    }


def labels_of_each_failure(gpu_host, call, code, run):
    """The label of each error raised when `call` fails at its first, second, ... call during run() on a new
    Simulator, until run() gets through."""
    labels = []
    for skip in itertools.count():
        gpu_host.gpu_inject_failure(call, code, skip)
        try:
            run()
        except RuntimeError as error:
            labels.append(re.match(r"^(?:OptiX|CUDA): (.*?)(?: \(\d+\)| - .*)$", str(error)).group(1))
        else:
            return labels
        finally:
            gpu_host.gpu_clear_injected_failures()


@pytest.mark.parametrize("launch, groups", [
    ("energy balance", MAIN_GROUPS + EB_GROUPS),
    ("multiband", MAIN_GROUPS + EB_GROUPS + ["pg_raygen_eb_mb"]),
    ("lidar", MAIN_GROUPS + ["pg_lidar"]),
    ("microwave", MAIN_GROUPS + MW_GROUPS),
    ("active microwave", MAIN_GROUPS + MW_GROUPS + ["pg_raygen_mw_active"]),
])
def test_program_group_failures_name_the_group(vora, context, ptx_dir, scenes, gpu_host, launch, groups):
    run = launches(vora, context, scenes)[launch]
    assert labels_of_each_failure(gpu_host, "optixProgramGroupCreate", 7001,
                                  lambda: run(vora.Simulator(context, str(ptx_dir)))) == groups


def test_the_lidar_group_is_linked_after_the_flux_group(vora, context, ptx_dir, scenes, hooks):
    simulator = vora.Simulator(context, str(ptx_dir))
    launches(vora, context, scenes)["lidar"](simulator)
    linked = [p["entries"] for p in hooks.optix_live_pipelines() if "__raygen__lidar" in p["entries"]]
    assert linked and all(entries == MAIN_GROUPS[:5] + ["__raygen__lidar"] + MAIN_GROUPS[5:] for entries in linked)


# (launch, the binding-table labels among the allocation labels, among the upload labels), in call order.
TABLE_LABELS = [
    ("energy balance", ["sbt rg eb", "sbt miss eb", "sbt hg eb"], ["sbt rg eb up", "sbt miss eb up", "sbt hg eb up"]),
    ("multiband", ["sbt rg eb", "sbt miss eb", "sbt hg eb", "sbt rg eb_mb"],
     ["sbt rg eb up", "sbt miss eb up", "sbt hg eb up", "sbt rg eb_mb up"]),
    ("forward", BACKWARD_TABLE + ["sbt rg fwd alloc"], BACKWARD_TABLE + ["sbt rg fwd upload"]),
    ("flux", BACKWARD_TABLE + ["sbt rg flux alloc"], BACKWARD_TABLE + ["sbt rg flux upload"]),
    ("lidar", ["sbt_lidar"] + BACKWARD_TABLE, ["sbt_lidar_up"] + BACKWARD_TABLE),
    ("microwave", MW_TABLE, [label + " up" for label in MW_TABLE]),
    ("active microwave", MW_TABLE + ["sbt rg mw active"], [label + " up" for label in MW_TABLE + ["sbt rg mw active"]]),
]


@pytest.mark.parametrize("launch, allocations, uploads", TABLE_LABELS, ids=[c[0] for c in TABLE_LABELS])
def test_binding_table_failures_name_the_record(vora, context, ptx_dir, scenes, gpu_host, launch, allocations,
                                                uploads):
    run = launches(vora, context, scenes)[launch]
    for call, code, expected in [("cudaMalloc", 2, allocations), ("cudaMemcpy", 719, uploads)]:
        labels = labels_of_each_failure(gpu_host, call, code, lambda: run(vora.Simulator(context, str(ptx_dir))))
        assert [label for label in labels if label.startswith("sbt")] == expected

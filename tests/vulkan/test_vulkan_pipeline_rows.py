"""Pipeline rows of a Vulkan scene manager: a row is empty until its first use, a destroyed row is emptied and
built again by its next use with the same results, and a row whose shader file is missing stays empty."""
import ctypes
import gc
import importlib.util
import pathlib
import re

import numpy as np
import pytest

from turbid_leaf_requests import COPIES, NORMALS, POINTS, build_crown, crown_args
from vulkan.test_vulkan_forward_turbid import leaf_slab
from vulkan.test_vulkan_joint_thermo_physiology import (BOX_TRIANGLES, BOX_VERTICES, FAR, STRIP_TRIANGLES,
                                                        STRIP_VERTICES, boxed_strip_request, build,
                                                        far_crown_request, config, with_crown)
from vulkan.test_vulkan_lidar import nadir_pulses, plate_scene
from vulkan.test_vulkan_turbid_radiation import crown_request, medium_cube, physiology_request, resident_domain

_spec = importlib.util.spec_from_file_location(
    "turbid_processes", pathlib.Path(__file__).parents[1] / "turbid" / "turbid_processes.py")
tp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tp)


def lidar_run(vora, hooks, scene):
    plate_scene(scene, [0.0, 1.0], reflectance=(0.4,))
    origins, directions = nadir_pulses(3, 10.0)
    return lambda: scene.simulate_lidar(origins, directions, 3, beam_samples_per_dim=4, range_resolution=0.1,
                                        max_range=40.0)


def leaf_transport_run(vora, hooks, scene):
    crown = build_crown(scene)
    return lambda: scene.run_turbid_leaf_rrt_gpu(**crown_args(POINTS, NORMALS, crown, COPIES))["payload"]


def turbid_workflow_run(vora, hooks, scene):
    """Radiation, static physiology and energy balance of one crown, each from the last."""
    medium_cube(scene, x=0.0, y=0.0, z=0.0)
    _, domain = resident_domain(vora, hooks, scene, crown_request(), 48)

    def run():
        radiation = vora._execute_turbid_radiation_field_vulkan(scene, domain, tp.radiation_request())
        physiology = vora._execute_turbid_static_physiology_vulkan(
            scene, domain, physiology_request(radiation["state_token"]))
        energy = vora._execute_turbid_energy_balance_vulkan(scene, domain,
                                                            tp.energy_request(physiology["state_token"]))
        return [out["groups"] for out in (radiation, physiology, energy)]
    return run


def joint_run(vora, hooks, scene):
    meshes = [(BOX_VERTICES, BOX_TRIANGLES, 0), (STRIP_VERTICES, STRIP_TRIANGLES, 0)]
    cpu = build(vora.EmbreeSceneManager(), meshes, False)
    build(scene, meshes, True)
    domain = vora._build_turbid_domain_embree(cpu, far_crown_request(1, FAR), config(8))["domain_id"]
    hooks.vulkan_commit_turbid_domains(scene, cpu, [domain])
    request = with_crown(boxed_strip_request(), (domain, len(meshes)))

    def run(keep=cpu):
        out = vora._execute_joint_thermo_physiology_vulkan(scene, request)
        return {key: out[key] for key in ("iterations", "temperature", "absorbed_longwave", "an", "gs")}
    return run


WORKFLOWS = {
    "turbid leaf rrt": leaf_transport_run,
    "turbid radiation assemble": turbid_workflow_run,
    "turbid physiology assemble": turbid_workflow_run,
    "turbid energy balance assemble": turbid_workflow_run,
    "joint thermo physiology": joint_run,
    "lidar": lidar_run,
}
SHADER_FILES = {
    "flux": "forward_flux.spv",
    "turbid leaf rrt": "turbid_leaf_rrt.spv",
    "turbid radiation assemble": "turbid_radiation_assemble.spv",
    "turbid physiology assemble": "turbid_physiology_assemble.spv",
    "turbid energy balance assemble": "turbid_energy_balance_assemble.spv",
    "joint thermo physiology": "joint_thermo_physiology.spv",
    "lidar": "lidar.spv",
}


def assert_same(a, b):
    """Equal values, bit for bit, through nested dicts, lists and arrays."""
    if isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    else:
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize("row", WORKFLOWS)
def test_a_destroyed_row_is_built_again_by_its_next_use(vora, hooks, vk_scene, row):
    run = WORKFLOWS[row](vora, hooks, vk_scene)
    assert hooks.vulkan_pipeline_row(vk_scene, row, "") == [0, 0, 0]
    first = run()
    assert all(hooks.vulkan_pipeline_row(vk_scene, row, ""))
    assert hooks.vulkan_pipeline_row(vk_scene, row, "destroy") == [0, 0, 0]
    assert hooks.vulkan_pipeline_row(vk_scene, row, "destroy") == [0, 0, 0]  # an empty row: nothing to do
    again = run()
    assert all(hooks.vulkan_pipeline_row(vk_scene, row, ""))
    assert_same(again, first)
    # Created directly on an emptied row; the manager's teardown destroys it.
    hooks.vulkan_pipeline_row(vk_scene, row, "destroy")
    assert all(hooks.vulkan_pipeline_row(vk_scene, row, "create"))


@pytest.mark.parametrize("row", SHADER_FILES)
def test_a_missing_shader_file_leaves_the_row_empty(vora, hooks, vulkan_context, shader_dir, tmp_path, row):
    scene = vora.VulkanSceneManager(vulkan_context, str(tmp_path / "trace_closest.spv"))
    path = tmp_path / SHADER_FILES[row]
    with pytest.raises(RuntimeError, match=f"^Vulkan shader not found: {re.escape(str(path))}$"):
        hooks.vulkan_pipeline_row(scene, row, "create")
    assert not any(hooks.vulkan_pipeline_row(scene, row, ""))
    path.symlink_to(shader_dir / SHADER_FILES[row])
    assert all(hooks.vulkan_pipeline_row(scene, row, "create"))


def test_the_flux_row_builds_each_pipeline_on_the_first_run_that_needs_it(vora, hooks, vk_scene):
    """A run builds only its scene's pipeline: the one for optical turbid media (which alone tallies what the
    medium absorbs) or the plain one; later runs reuse it, and the first run of the other kind adds its own. The
    one for media of voxel lattices stays unbuilt in a scene without them."""
    assert hooks.vulkan_pipeline_row(vk_scene, "flux", "") == [0, 0, 0, 0, 0]
    scene = leaf_slab(vk_scene, 2, ground=(0.2, 0.25), leaf=((0.4, 0.45), (0.4, 0.45), (0.3, 0.35)),
                      density=1.5, height=0.5, sun_zenith=20.0)
    turbid = scene.simulate_flux(2, 2, 4000, 2)
    handles = hooks.vulkan_pipeline_row(scene, "flux", "")
    assert all(handles[:2]) and handles[2] == 0 and handles[3] != 0 and handles[4] == 0
    primitives = scene.n_primitives()
    assert turbid["leaf"].shape == (primitives + 1, 2)
    assert np.all(turbid["leaf"][primitives] > 0)  # the medium's own entry
    scene.simulate_forward_radiation(2, 2, np.float32([0, 1]), 4000, 2)
    assert hooks.vulkan_pipeline_row(scene, "flux", "") == handles

    scene.set_optical_turbid_media(np.float32([]), np.int32([]), np.int32([]), np.float32([]), np.int32([-1, -1]))
    plain = scene.simulate_flux(2, 2, 4000, 2)
    assert plain["leaf"].shape == (primitives, 2)
    both = hooks.vulkan_pipeline_row(scene, "flux", "")
    assert both[:2] == handles[:2] and both[3:] == handles[3:] and both[2] not in (0, handles[3])
    scene.simulate_forward_radiation(2, 2, np.float32([0, 1]), 4000, 2)
    assert hooks.vulkan_pipeline_row(scene, "flux", "") == both


class _MallocInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                      "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_in_use():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _MallocInfo
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


CREATES = {
    **{row: lambda hooks, scene, row=row: hooks.vulkan_pipeline_row(scene, row, "create")
       for row in ["trace", "energy balance", "microwave", "joint thermo physiology", "lidar"]},
    "optical": lambda hooks, scene: hooks.vulkan_create_optical_pipeline(scene, 0, False),
}


@pytest.mark.parametrize("row", CREATES)
def test_a_row_is_compiled_once_per_context(vora, hooks, shader_dir, row):
    """A pipeline costs the driver a compilation and megabytes of heap; its context keeps it for every manager on
    it: creating the row again, five times over on one manager and on three more, adds no heap and gives the same
    handles, and a manager on another context gets its own."""
    create = CREATES[row]
    path = str(shader_dir / "trace_closest.spv")
    context = vora.VulkanContext()
    # Other threads of the process free memory too; a leak shows in every attempt, a stray free in one.
    gc.collect()
    gc.disable()
    try:
        empty = heap_in_use()
        kept = vora.VulkanSceneManager(context, path)
        first = create(hooks, kept)
        one = heap_in_use()
        growth = []
        for _ in range(3):
            before = heap_in_use()
            for _ in range(3):
                scene = vora.VulkanSceneManager(context, path)
                for _ in range(5):
                    assert create(hooks, scene) == first
                del scene
            growth.append(heap_in_use() - before)
            if growth[-1] < (one - empty) / 4:
                break
        else:
            pytest.fail(f"heap growth over fifteen creations against the cost of one: {growth}, {one - empty}")
    finally:
        gc.enable()
    if first is not None:
        assert create(hooks, vora.VulkanSceneManager(vora.VulkanContext(), path)) != first

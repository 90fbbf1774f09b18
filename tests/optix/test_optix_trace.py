"""Closest hits through the OptiX traversal agree with the CPU scene's ray queries."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def demo_module():
    spec = importlib.util.spec_from_file_location("vora_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def canopy_scene(scenes, scene, populate):
    scenes.canopy(scene, bands=1)
    scene.set_populate_primitive_soa(populate)
    scene.build()
    return scene, scenes.random_rays(10000)


def demo_scene(scenes, scene, populate):
    scene.set_populate_primitive_soa(populate)
    demo_module().build_scene(scene)
    rng = np.random.default_rng(2)
    origins = rng.uniform([0.0, 0.0, 0.0], [12.0, 12.0, 6.0], (10000, 3)).astype(np.float32)
    directions = rng.normal(size=(10000, 3)).astype(np.float32)
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return scene, (origins, directions)


@pytest.mark.parametrize("build, populate", [(canopy_scene, True), (canopy_scene, False), (demo_scene, True)])
def test_random_rays_hit_what_the_cpu_scene_hits(vora, hooks, scenes, ptx_dir, build, populate):
    context = vora.OptiXContext()
    gpu, (origins, directions) = build(scenes, vora.SceneManager(context), populate)
    cpu, _ = build(scenes, vora.EmbreeSceneManager(), True)
    ours = hooks.optix_trace_closest(context, gpu, str(ptx_dir), origins, directions)
    reference = cpu.trace_closest(origins, directions)

    hit = reference["hit"]
    assert 2000 < hit.sum() < 9000
    np.testing.assert_array_equal(ours["hit"], hit)
    for key in ("instance_id", "primitive_id", "material_id"):
        np.testing.assert_array_equal(ours[key][hit], reference[key][hit], err_msg=key)
    np.testing.assert_array_equal(ours["is_back_face"][hit], reference["is_back_face"][hit])
    np.testing.assert_allclose(ours["t"][hit], reference["t"][hit], rtol=1e-5)
    np.testing.assert_allclose(ours["normal"][hit], reference["normal"][hit], atol=1e-5)
    # Without per-primitive tables the record has no global primitive index.
    expected_global = reference["global_primitive_id"][hit] if populate else -1
    np.testing.assert_array_equal(ours["global_primitive_id"][hit], expected_global)


def test_moved_instances_are_traced_after_a_refit(vora, hooks, scenes, ptx_dir):
    context = vora.OptiXContext()
    scene = vora.SceneManager(context)
    v, t = scenes.quad(1.0)
    scene.add_mesh(v, scenes.NO_NORMALS, t, 0)
    scene.add_instance(0, 0.0, 0.0, 1.0)
    scene.build()
    down = np.float32([[0, 0, 5]]), np.float32([[0, 0, -1]])
    assert hooks.optix_trace_closest(context, scene, str(ptx_dir), *down)["t"][0] == pytest.approx(4.0)
    scene.update_instance_transform(0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3]))
    scene.refit_ias()
    assert hooks.optix_trace_closest(context, scene, str(ptx_dir), *down)["t"][0] == pytest.approx(2.0)

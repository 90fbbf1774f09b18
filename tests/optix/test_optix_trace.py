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


def scaled_box(sx, sy, sz, x, y, z):
    return np.float32([sx, 0, 0, x, 0, sy, 0, y, 0, 0, sz, z])


def turned_box(size, x, y, z):
    return np.float32([0, -size, 0, x, size, 0, 0, y, 0, 0, size, z])


# Two touching boxes, the unit box placed by scales and offsets: A spans [0, 0.5] x [0, 0.5] x [2, 2.5], B
# [0.5, 0.8] x [0, 0.5] x [2, 2.25]; each case gives the transforms at build() and how they become these.
PLACED = [scaled_box(0.5, 0.5, 0.5, 0.0, 0.0, 2.0), scaled_box(0.3, 0.5, 0.25, 0.5, 0.0, 2.0)]
EDITS = {
    "as built": (PLACED, None),
    "moved, refit": ([scaled_box(0.5, 0.5, 0.5, 3.0, 0.0, 1.0), scaled_box(0.2, 0.2, 0.2, 3.5, 0.0, 1.0)],
                     "refit_ias"),
    "moved, reused meshes": ([scaled_box(0.5, 0.5, 0.5, 3.0, 0.0, 1.0), PLACED[1]], "build_reuse_gas"),
    "turned at build": ([turned_box(0.5, -2.0, 0.0, 2.0), turned_box(0.3, -3.0, 0.0, 2.0)], "refit_ias"),
}


@pytest.mark.parametrize("edit", EDITS.keys())
def test_boxes_placed_by_scale_and_offset_report_their_faces_where_they_are_placed(vora, hooks, ptx_dir, edit):
    """The traversal holds such boxes in world coordinates through the identity: hits must still report the
    face planes of the placement (a hit on A's top read the unit box's plane z = 1), built or edited since."""
    from turbid_shapes import box

    context = vora.OptiXContext()
    scene = vora.SceneManager(context)
    vertices, triangles = box((0, 0, 0), (1, 1, 1))
    unit = scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, 0)
    first, apply = EDITS[edit]
    for xform in first:
        scene.add_instance_xform(unit, xform)
    scene.build()
    if apply is not None:
        for i, xform in enumerate(PLACED):
            scene.update_instance_transform(i, xform)
        getattr(scene, apply)()
    # Down onto A's and B's tops, and along -x onto B's face x = 0.8.
    origins = np.float32([[0.25, 0.25, 5.0], [0.65, 0.25, 5.0], [2.0, 0.25, 2.1]])
    directions = np.float32([[0, 0, -1], [0, 0, -1], [-1, 0, 0]])
    faces = np.float64([[0.25, 0.25, 2.5], [0.65, 0.25, 2.25], [0.8, 0.25, 2.1]])
    got = hooks.optix_trace_closest(context, scene, str(ptx_dir), origins, directions)
    assert got["hit"].all()
    np.testing.assert_array_equal(got["instance_id"], [0, 1, 1])
    np.testing.assert_allclose(got["t"], np.linalg.norm(faces - origins, axis=1), rtol=1e-6)
    np.testing.assert_allclose(np.abs(got["normal"]), [[0, 0, 1], [0, 0, 1], [1, 0, 0]], atol=1e-6)
    np.testing.assert_allclose(got["plane_offset"], np.einsum("ij,ij->i", got["normal"], faces), rtol=1e-6)

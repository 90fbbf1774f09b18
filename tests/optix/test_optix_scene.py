"""The OptiX scene: description checks, build, per-primitive tables and the scene record."""

import struct

import numpy as np
import pytest

from instance_transforms import UNREPRESENTABLE, check_unrepresentable_transform_is_refused

IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])


@pytest.fixture
def context(vora):
    return vora.OptiXContext()


@pytest.fixture
def scene(vora, context):
    return vora.SceneManager(context)


def record(hooks, scene):
    data = hooks.optix_scene_data(scene)
    assert len(data) == 656

    def field(offset, fmt):
        values = struct.unpack_from("<" + fmt, data, offset)
        return values[0] if len(values) == 1 else values
    field.raw = data
    return field


def add_square(scene, scenes, z=0.0, material=0):
    v, t = scenes.quad(0.5, z)
    return scene.add_mesh(v, scenes.NO_NORMALS, t, material)


def test_a_fresh_scene_record(hooks, scene):
    r = record(hooks, scene)
    assert (r(240, "i"), r(244, "i"), r(260, "i")) == (-1, -1, -1)
    assert r(248, "3f") == (0.0, 0.0, 1.0)
    assert (r(40, "i"), r(184, "i"), r(292, "B")) == (0, 0, 0)
    assert r.raw[592:656] == bytes(64)


@pytest.mark.parametrize("vertices, normals, triangles, error, message", [
    (np.zeros((0, 3)), np.zeros((0, 3)), [[0, 1, 2]], ValueError, "mesh must contain at least one vertex"),
    (np.zeros((3, 3)), np.zeros((0, 3)), np.zeros((0, 3)), ValueError, "mesh must contain at least one triangle"),
    (np.zeros((3, 3)), np.zeros((2, 3)), [[0, 1, 2]], ValueError,
     "mesh normals must be empty or have one entry per vertex"),
    (np.zeros((3, 3)), np.zeros((0, 3)), [[0, 1, 3]], ValueError,
     "mesh triangle 0 references a vertex outside the vertex buffer"),
    (np.zeros(9), np.zeros((0, 3)), [[0, 1, 2]], ValueError, "vertices, normals, and indices must have shape (N, 3)"),
])
def test_add_mesh_refuses_bad_meshes(scene, vertices, normals, triangles, error, message):
    with pytest.raises(error) as failure:
        scene.add_mesh(np.float32(vertices), np.float32(normals), np.int32(triangles))
    assert str(failure.value) == message
    assert not scene.has_meshes()


def test_instance_checks(scene, scenes):
    add_square(scene, scenes)
    add_square(scene, scenes, 1.0)
    with pytest.raises(IndexError, match=r"^instance mesh id 5 is outside \[0, 2\)$"):
        scene.add_instance_xform(5, IDENTITY)
    with pytest.raises(ValueError, match=r"^xform must have shape \(12,\)$"):
        scene.add_instance_xform(0, IDENTITY.reshape(3, 4))
    assert scene.add_instances_xform(7, np.zeros((0, 12), np.float32)) == 0
    with pytest.raises(RuntimeError, match=r"^add_instances_xform: expected \(N, 12\) float32 array$"):
        scene.add_instances_xform(0, IDENTITY)
    assert scene.add_instances_xform(1, np.tile(IDENTITY, (5, 1))) == 0
    assert scene.add_instance(0, 1.5) == 5
    assert scene.instance_triangle_counts() == [2] * 6


def test_band_limit_and_spectral_updates(scene):
    scene.set_num_bands(128)
    with pytest.raises(RuntimeError, match="^num_bands=129 exceeds GPU limit of 128. Use spectral batching"):
        scene.set_num_bands(129)
    with pytest.raises(TypeError):
        scene.set_num_bands(num_bands=3)
    with pytest.raises(RuntimeError, match="^Spectral params not uploaded yet$"):
        scene.update_spectral_params(0, np.float32([1.0]))
    scene.upload_spectral_params(np.float32([1, 2, 3]))
    scene.update_spectral_params(1, np.float32([5, 6]))
    with pytest.raises(RuntimeError, match="^CUDA: spectral update - "):
        scene.update_spectral_params(2, np.float32([5, 6]))


def test_sky_and_mode_rules(hooks, scene):
    scene.set_sky(10)
    scene.set_directional_sky(40)
    r = record(hooks, scene)
    assert (r(240, "i"), r(260, "i"), r(244, "i")) == (10, 40, -1)
    scene.set_hw_sky(7, 0.0, 0.6, 0.8)
    r = record(hooks, scene)
    assert (r(240, "i"), r(260, "i"), r(244, "i")) == (-1, -1, 7)
    assert r(248, "3f") == pytest.approx((0.0, 0.6, 0.8))
    scene.set_sif_only_mode(True)
    scene.set_thermal_mode(True, [10000.0])
    assert record(hooks, scene)(292, "B") == 2
    scene.set_sif_only_mode(False)
    assert (record(hooks, scene)(292, "B"), record(hooks, scene)(293, "B")) == (1, 1)
    assert scene.band_wavelengths() == [10000.0]


def test_build_lifecycle(scene, scenes):
    with pytest.raises(RuntimeError, match="^Scene is empty, nothing to build$"):
        scene.build()
    with pytest.raises(RuntimeError, match=r"^refit_ias: scene not built or update buffer not allocated"):
        scene.refit_ias()
    with pytest.raises(RuntimeError, match=r"^No GPU meshes to reuse. Call build\(\) first.$"):
        scene.build_reuse_gas()
    add_square(scene, scenes)
    add_square(scene, scenes, 2.0)
    scene.build()
    assert scene.num_instances() == 2 and scene.is_built() and scene.num_emitters() == 1
    assert scene.geometry_build_revision() == 1
    for bad in (-1, 2):
        with pytest.raises(RuntimeError, match=rf"^update_instance_transform: id {bad} out of range \[0, 2\)$"):
            scene.update_instance_transform(bad, IDENTITY)
    scene.update_instance_transform(1, IDENTITY)
    scene.refit_instances()
    assert scene.geometry_build_revision() == 2
    scene.clear_for_reuse()
    assert not scene.is_built() and scene.num_emitters() == 0
    scene.build_reuse_geometry()
    assert scene.is_built() and scene.geometry_build_revision() == 2


@pytest.mark.parametrize("value", UNREPRESENTABLE)
def test_unrepresentable_transforms_are_refused(scene, scenes, value):
    add_square(scene, scenes)
    scene.add_instance(0)
    check_unrepresentable_transform_is_refused(scene, value)
    scene.build()
    assert scene.aabb() == ((-0.5, -0.5, 0.0), (0.5, 0.5, 0.0))


@pytest.mark.parametrize("linear", [np.zeros((3, 3)), np.diag([1.0, 1.0, 0.0]), np.diag([1e-20, 1.0, 1.0]),
                                    np.diag([1e-12, 1e-12, 1e-12])], ids=["zero", "flat", "tiny_x", "tiny"])
def test_instances_left_out_of_the_traversal_have_no_extent(scene, scenes, linear):
    # As on the CPU: a transform the traversal cannot invert places nothing.
    left_out = np.float32(np.hstack([linear, [[0], [0], [3]]]).reshape(12))
    add_square(scene, scenes)
    scene.add_instance(0, 0.0, 0.0, 1.0)
    if not np.linalg.det(linear):  # a singular transform is refused, added or moved, naming the instance
        with pytest.raises(ValueError, match=r"must be invertible, not singular \(instance 1\)$"):
            scene.add_instance_xform(0, left_out)
        with pytest.raises(ValueError, match=r"must be invertible, not singular \(instance 0\)$"):
            scene.update_instance_transform(0, left_out)
        return
    scene.add_instance_xform(0, left_out)
    scene.build()
    assert scene.aabb() == ((-0.5, -0.5, 1.0), (0.5, 0.5, 1.0))
    scene.update_instance_transform(0, left_out)
    scene.build()
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert (scene.min_height(), scene.max_height()) == (0.0, 0.0)


def test_bounds_follow_instances_and_tiling(hooks, scene, scenes):
    add_square(scene, scenes)
    scene.add_instance(0, 0.0, 0.0, 1.0, 2.0)
    scene.build()
    assert scene.aabb() == ((-1.0, -1.0, 1.0), (1.0, 1.0, 1.0))
    scene.set_repetitive(3, 30.0, 20.0)
    r = record(hooks, scene)
    assert r(216, "3f") == (0.0, 0.0, 1.0) and r(228, "3f") == (30.0, 20.0, 1.0)
    assert r(264, "i") == 3


def test_primitive_tables(hooks, scene, scenes):
    v, t = scenes.quad(0.5)
    scene.add_mesh(v, scenes.NO_NORMALS, t, 4)
    degenerate = np.float32([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0]])
    scene.add_mesh(degenerate, scenes.NO_NORMALS, np.int32([[0, 1, 2], [0, 1, 3], [1, 2, 3]]), 9)
    scene.add_instance(0, 0.0, 0.0, 0.0, 2.0)
    scene.add_instance(1)
    with pytest.raises(ValueError, match="^set_primitive_temperatures: array length 3 does not match "
                                           r"n_primitives\(\) = 5$"):
        scene.set_primitive_temperatures(np.float32([300, 300, 300]))
    assert scene.get_primitive_areas().size == 0
    scene.set_populate_primitive_soa(True)
    scene.build()
    assert scene.get_instance_primitive_offsets().tolist() == [0, 2, 5]
    assert scene.n_primitives() == 5
    np.testing.assert_allclose(scene.get_primitive_areas(), [2.0, 2.0, 0.0, 0.5, 0.5])
    np.testing.assert_allclose(scene.get_primitive_normals()[2], [0, 0, 1])
    assert scene.get_primitive_mat_ids().tolist() == [4, 4, 9, 9, 9]
    assert record(hooks, scene)(360, "i") == 5
    with pytest.raises(ValueError, match=r"^set_primitive_sif_spectra: array length 9 != n_sif_bands \* "
                                           r"n_primitives = 2 \* 5 = 10$"):
        scene.set_primitive_sif_spectra(np.zeros(9, np.float32), 2)
    with pytest.raises(ValueError, match="^temperatures must be 1D$"):
        scene.set_primitive_temperatures(np.zeros((5, 1), np.float32))
    scene.set_primitive_temperatures(np.float32([300, 301, 302, 303, 304]))
    assert scene.get_primitive_temperatures().tolist() == [300, 301, 302, 303, 304]
    assert record(hooks, scene)(368, "Q") != 0
    # A moved instance changes the tables at the next build, also one that reuses the geometry.
    scene.update_instance_transform(0, np.float32([3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 3, 0]))
    assert scene.get_primitive_areas()[0] == pytest.approx(2.0)
    scene.build_reuse_gas()
    np.testing.assert_allclose(scene.get_primitive_areas()[:2], [4.5, 4.5])


def test_sif_source_grid_must_fit_its_stride(scene, scenes):
    add_square(scene, scenes)
    scene.add_instance(0)
    f = np.zeros(63, np.float32)
    with pytest.raises(RuntimeError, match="^set_instance_sif_source_fields: invalid instance grid$"):
        scene.set_instance_sif_source_fields(f, np.zeros(1, np.float32), f, f, np.zeros(3, np.float32),
                                             np.ones(3, np.float32), np.int32([4, 4, 4]), 1, 63, 1, 1)


def test_destroyed_scenes_and_simulators_leave_no_device_memory(vora, hooks, scenes, ptx_dir):
    baseline = hooks.gpu_live_allocations()
    context = vora.OptiXContext()
    scene = scenes.canopy(vora.SceneManager(context), bands=3)
    scene.set_populate_primitive_soa(True)
    scene.set_thermal_mode(True, [10000.0, 11000.0, 12000.0])
    scene.build()
    scene.set_primitive_temperatures(np.full(scene.n_primitives(), 300, np.float32))
    simulator = vora.Simulator(context, str(ptx_dir))
    simulator.simulate(scene, spp=2, outputs=["standard_error", "event_aov", "scattering_order"])
    assert hooks.gpu_live_allocations() > baseline + 20
    del scene
    del simulator
    assert hooks.gpu_live_allocations() == baseline


@pytest.mark.parametrize("call, code, skip, message", [
    ("cudaMalloc", 2, 0, "CUDA: mesh verts - out of memory"),
    ("cudaMalloc", 2, 2, "CUDA: gas temp - out of memory"),
    ("cudaMemcpy", 1, 1, "CUDA: mesh idx - invalid argument"),
    ("optixAccelBuild", 7001, 0, "OptiX: gas build (7001)"),
    # The square, a small mesh placed by the identity, is held in world coordinates by a GAS of its own.
    ("optixAccelBuild", 7001, 1, "OptiX: placed gas build (7001)"),
    ("optixAccelBuild", 7001, 2, "OptiX: ias build (7001)"),
    ("optixAccelComputeMemoryUsage", 7001, 2, "OptiX: ias mem (7001)"),
])
def test_device_failures_during_a_build_name_their_call(vora, context, scenes, gpu_host, call, code, skip, message):
    baseline = gpu_host.gpu_live_allocations()
    scene = vora.SceneManager(context)
    add_square(scene, scenes)
    gpu_host.gpu_inject_failure(call, code, skip)
    with pytest.raises(RuntimeError) as failure:
        scene.build()
    assert str(failure.value) == message
    assert not scene.is_built()
    scene.build()
    assert scene.is_built()
    del scene
    assert gpu_host.gpu_live_allocations() == baseline

import numpy as np
import pytest

TRIANGLE = np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]])


@pytest.mark.parametrize("vertices,normals,indices,error,message", [
    (np.zeros((0, 3)), np.zeros((0, 3)), [[0, 1, 2]], ValueError, "mesh must contain at least one vertex"),
    (TRIANGLE, np.zeros((0, 3)), np.zeros((0, 3)), ValueError, "mesh must contain at least one triangle"),
    (TRIANGLE, np.zeros((2, 3)), [[0, 1, 2]], ValueError, "mesh normals must be empty or have one entry per vertex"),
    (TRIANGLE, np.zeros((0, 3)), [[3, 1, 2]], ValueError,
     "mesh triangle 0 references a vertex outside the vertex buffer"),
    (TRIANGLE, np.zeros((0, 3)), [[0, 1, 2], [0, -1, 2]], ValueError,
     "mesh triangle 1 references a vertex outside the vertex buffer"),
    (TRIANGLE.reshape(9), np.zeros((0, 3)), [[0, 1, 2]], ValueError,
     r"vertices, normals, and indices must have shape \(N, 3\)"),
    (TRIANGLE, np.zeros((0, 4)), [[0, 1, 2]], ValueError, r"vertices, normals, and indices must have shape \(N, 3\)"),
    (TRIANGLE, np.zeros((0, 3)), [0, 1, 2], ValueError, r"vertices, normals, and indices must have shape \(N, 3\)"),
])
def test_add_mesh_refusals(scene, vertices, normals, indices, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        scene.add_mesh(vertices, normals, indices)
    assert not scene.has_meshes() and scene.total_triangles() == 0


def test_add_mesh_converts_and_reads_any_memory_order(scene):
    # float64 Fortran-ordered vertices and int64 indices read in index order.
    vertices = np.asfortranarray(np.array([[0, 0, 0], [2, 0, 0], [0, 3, 0]], np.float64))
    indices = np.array([[0, 1, 2]], np.int64)
    strided = np.zeros((3, 6), np.float32)[:, ::2]
    assert scene.add_mesh(vertices, strided, indices, 4) == 0
    assert scene.add_mesh(vertices[::-1], np.zeros((0, 3)), indices) == 1
    scene.add_instance(0)
    scene.add_instance(1)
    geometry = scene.primitive_geometry()
    np.testing.assert_array_equal(geometry["vertices"][0], vertices)
    np.testing.assert_array_equal(geometry["vertices"][1], vertices[::-1])
    assert geometry["areas"].tolist() == [3.0, 3.0]
    assert scene.get_primitive_mat_ids().tolist() == [4, 0]


def test_instances_and_their_offsets(scene):
    square = scene.add_mesh(np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]), np.zeros((0, 3)),
                            [[0, 1, 2], [0, 2, 3]])
    assert scene.get_instance_primitive_offsets() == [0] and scene.n_primitives() == 0
    five = scene.add_mesh(np.float32(np.random.default_rng(1).random((7, 3))), np.zeros((0, 3)),
                          [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]])
    assert scene.add_instance(square, 1, 2, 3) == 0
    assert scene.add_instance(square) == 1
    assert scene.add_instance_xform(five, np.eye(3, 4, dtype=np.float32).reshape(12)) == 2
    assert scene.instance_triangle_counts() == [2, 2, 5]
    assert scene.get_instance_primitive_offsets() == [0, 2, 4, 9]
    assert scene.n_primitives() == 9 and scene.total_triangles() == 7 and scene.num_instances() == 3
    np.testing.assert_allclose(scene.primitive_geometry()["vertices"][0][2], [2, 3, 3])


def test_add_instance_defaults_and_scale(scene):
    scene.add_mesh(TRIANGLE, np.zeros((0, 3)), [[0, 1, 2]])
    scene.add_instance(0, scale=2.0)
    scene.add_instance(0, 1, 1)
    np.testing.assert_allclose(scene.primitive_geometry()["vertices"][:, 1], [[2, 0, 0], [2, 1, 0]])


def test_batch_of_instances(scene):
    scene.add_mesh(TRIANGLE, np.zeros((0, 3)), [[0, 1, 2]])
    xforms = np.tile(np.eye(3, 4, dtype=np.float32).reshape(12), (5, 1))
    xforms[:, 3] = np.arange(5)
    assert scene.add_instances_xform(0, xforms) == 0
    assert scene.add_instances_xform(0, xforms[:2]) == 5
    np.testing.assert_allclose(scene.primitive_geometry()["vertices"][:5, 0, 0], np.arange(5))
    # An empty batch changes and checks nothing.
    assert scene.add_instances_xform(99, np.zeros((0, 12), np.float32)) == 7
    assert scene.num_instances() == 7


@pytest.mark.parametrize("call,error,message", [
    (lambda s: s.add_instance(1), IndexError, r"instance mesh id 1 is outside \[0, 1\)"),
    (lambda s: s.add_instance(-1), IndexError, r"instance mesh id -1 is outside \[0, 1\)"),
    (lambda s: s.add_instance_xform(2, np.zeros(12)), IndexError, r"instance mesh id 2 is outside \[0, 1\)"),
    (lambda s: s.add_instances_xform(3, np.zeros((1, 12))), IndexError, r"instance mesh id 3 is outside \[0, 1\)"),
    (lambda s: s.add_instance_xform(0, np.zeros((3, 4))), ValueError, r"xform must have shape \(12,\)"),
    (lambda s: s.add_instance_xform(0, np.zeros(11)), ValueError, r"xform must have shape \(12,\)"),
    (lambda s: s.add_instances_xform(0, np.zeros(12)), RuntimeError,
     r"add_instances_xform: expected \(N, 12\) float32 array"),
    (lambda s: s.add_instances_xform(0, np.zeros((2, 11))), RuntimeError,
     r"add_instances_xform: expected \(N, 12\) float32 array"),
])
def test_instance_refusals(scene, call, error, message):
    scene.add_mesh(TRIANGLE, np.zeros((0, 3)), [[0, 1, 2]])
    with pytest.raises(error, match=f"^{message}$"):
        call(scene)
    assert scene.num_instances() == 0


@pytest.mark.parametrize("instance_id,xform,error,message", [
    (-1, np.zeros(12), RuntimeError, "update_instance_transform: id out of range"),
    (1, np.zeros(12), RuntimeError, "update_instance_transform: id out of range"),
    (0, np.zeros((1, 12)), ValueError, r"xform must have shape \(12,\)"),
])
def test_update_instance_transform_refusals_keep_the_transform(square_scene, instance_id, xform, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        square_scene.update_instance_transform(instance_id, xform)
    assert square_scene.get_primitive_areas().tolist() == [0.5, 0.5]


def test_build_refit_and_revision(scene):
    assert not scene.is_built() and scene.geometry_build_revision() == 0
    with pytest.raises(RuntimeError, match=r"^refit_ias: scene not built\. Call build\(\) first\.$"):
        scene.refit_ias()
    scene.add_mesh(TRIANGLE, np.zeros((0, 3)), [[0, 1, 2]])
    scene.build()
    # Meshes without instances: empty top scene, zero bounds.
    assert scene.is_built() and scene.aabb() == ((0, 0, 0), (0, 0, 0))
    scene.add_instance_xform(0, np.float32([0, -1, 0, 5, 2, 0, 0, 1, 0, 0, 3, -2]))
    scene.build()
    scene.refit_ias()
    assert scene.geometry_build_revision() == 3
    scene.clear_for_reuse()
    scene.build_reuse_gas()
    scene.build_reuse_geometry()
    assert scene.geometry_build_revision() == 3 and scene.is_built()
    # Bounds: the transformed object-space box of the triangle.
    assert scene.aabb() == ((4.0, 1.0, -2.0), (5.0, 3.0, -2.0))
    assert (scene.min_height(), scene.max_height()) == (-2.0, -2.0)


def test_build_reuse_refuses_a_scene_that_was_never_built(scene):
    scene.add_mesh(TRIANGLE, np.zeros((0, 3)), [[0, 1, 2]])
    scene.add_instance(0)
    with pytest.raises(RuntimeError, match=r"^build_reuse_gas: scene not built\. Call build\(\) first\.$"):
        scene.build_reuse_geometry()
    assert not scene.is_built()
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        scene.trace_closest([[0.2, 0.2, 1]], [[0, 0, -1]])


def test_bounds_are_the_transformed_object_box(scene):
    scene.add_mesh(np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 1]]), np.zeros((0, 3)), [[0, 1, 2]])
    c = np.sqrt(0.5)
    scene.add_instance_xform(0, np.float32([c, -c, 0, 0, c, c, 0, 0, 0, 0, 1, 10]))
    scene.build()
    (lo, hi) = scene.aabb()
    np.testing.assert_allclose(lo, [-c, 0, 10], atol=1e-6)
    np.testing.assert_allclose(hi, [c, 2 * c, 11], atol=1e-6)

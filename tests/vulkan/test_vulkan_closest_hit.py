import numpy as np
import pytest



def down(points):
    points = np.float32(points)
    return points, np.tile(np.float32([0, 0, -1]), (len(points), 1))


def test_quad_at_height_five(square_at_5):
    hits = square_at_5.trace_closest(*down([[0.2, 0.2, 10]]))
    assert hits["hit"][0] and not hits["is_back_face"][0]
    assert hits["t"][0] == pytest.approx(5.0, rel=1e-6)
    np.testing.assert_allclose(hits["normal"][0], [0, 0, 1])
    np.testing.assert_allclose(hits["geometric_normal"][0], [0, 0, 1])
    assert hits["global_primitive_id"][0] == hits["primitive_id"][0]


def test_miss_keeps_defaults(square_at_5):
    hits = square_at_5.trace_closest(*down([[3, 3, 10]]))
    assert not hits["hit"][0] and hits["instance_id"][0] == -1 and hits["primitive_id"][0] == -1
    assert hits["global_primitive_id"][0] == -1 and hits["material_id"][0] == -1
    np.testing.assert_allclose(hits["normal"][0], [0, 0, 1])


def test_back_face_hit_faces_the_ray(square_at_5):
    hits = square_at_5.trace_closest(np.float32([[0.5, 0.3, 0]]), np.float32([[0, 0, 1]]))
    assert hits["hit"][0] and hits["is_back_face"][0]
    np.testing.assert_allclose(hits["normal"][0], [0, 0, -1])
    np.testing.assert_allclose(hits["geometric_normal"][0], [0, 0, -1])


def test_shading_normal_uses_the_normal_matrix(geo, vk_scene):
    # A tilted vertex normal under a non-uniform scale: n' = M^-T n, normalised.
    normals = np.tile(np.float32([1, 0, 1]) / np.sqrt(2), (4, 1))
    vk_scene.add_mesh(geo.SQUARE_VERTICES, normals, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_instance_xform(0, geo.affine(np.diag([4.0, 1.0, 1.0])))
    vk_scene.build()
    hits = vk_scene.trace_closest(*down([[2, 0.5, 3]]))
    expected = np.array([0.25, 0, 1]) / np.linalg.norm([0.25, 0, 1])
    np.testing.assert_allclose(hits["normal"][0], expected, rtol=1e-5)


def test_trace_needs_a_current_build(geo, square_at_5):
    square_at_5.update_instance_transform(0, geo.affine(translation=(0, 0, 6)))
    with pytest.raises(RuntimeError, match=r"^cannot trace the built geometry: instance transforms changed after the "
                                           r"last build\. Call refit_ias\(\) first\.$"):
        square_at_5.trace_closest(*down([[0.2, 0.2, 10]]))


def test_trace_buffers_grow_by_doubling_and_empty_calls_do_nothing(geo, hooks, vk_scene):
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.build()
    empty = vk_scene.trace_closest(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32))
    assert len(empty["t"]) == 0 and hooks.vulkan_trace_capacity(vk_scene) == 0
    capacities = []
    for n in [1, 65, 100, 10]:
        points = np.column_stack([np.linspace(0.01, 0.99, n), np.full(n, 0.5), np.full(n, 2.0)])
        hits = vk_scene.trace_closest(*down(points))
        assert hits["hit"].all() and np.allclose(hits["t"], 2.0)
        capacities.append(hooks.vulkan_trace_capacity(vk_scene))
    assert capacities == [64, 128, 128, 128]


def canopy(geo, vora, scene):
    """Ground, trunk, crown and scattered leaves; built on the given scene."""
    def add(mesh, material):
        return scene.add_mesh(mesh["vertices"], mesh["normals"], mesh["indices"], material)

    ground = add(vora.make_ground_plane(2.0, 2.0, 0, 1.0), 0)
    scene.add_instance(ground, 2.0, 2.0, 0.0)
    trunk = add(vora.make_cylinder(0.1, 1.0, 8), 1)
    crown = add(vora.make_sphere(0.6, np.float32([0, 0, 0]), 2), 2)
    leaf = scene.add_mesh(geo.SQUARE_VERTICES - np.float32([0.5, 0.5, 0]), geo.UP_NORMALS, geo.SQUARE_TRIANGLES, 3)
    scene.add_instance(trunk, 2.0, 2.0, 0.0)
    scene.add_instance(crown, 2.0, 2.0, 1.5, 1.0)
    rng = np.random.default_rng(3)
    transforms = []
    for _ in range(60):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        transforms.append(geo.affine(q * 0.2, rng.uniform([1, 1, 0.5], [3, 3, 2.5])))
    scene.add_instances_xform(leaf, np.stack(transforms))
    scene.build()


def test_canopy_closest_hits_equal_the_cpu_backend(geo, vora, vk_scene):
    cpu = vora.EmbreeSceneManager()
    canopy(geo, vora, cpu)
    canopy(geo, vora, vk_scene)
    rng = np.random.default_rng(11)
    n = 10000
    origins = rng.uniform([-0.5, -0.5, -0.5], [4.5, 4.5, 4.0], (n, 3)).astype(np.float32)
    directions = rng.normal(size=(n, 3)).astype(np.float32)
    a = cpu.trace_closest(origins, directions)
    b = vk_scene.trace_closest(origins, directions)
    assert a["hit"].sum() > n // 10
    np.testing.assert_array_equal(a["hit"], b["hit"])
    hit = a["hit"]
    for key in ["instance_id", "primitive_id", "global_primitive_id", "material_id"]:
        np.testing.assert_array_equal(a[key][hit], b[key][hit], err_msg=key)
    # Relative to the distance, with a floor at float precision of the scene's size.
    np.testing.assert_allclose(a["t"][hit], b["t"][hit], rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(a["is_back_face"][hit], b["is_back_face"][hit])
    np.testing.assert_allclose(a["geometric_normal"][hit], b["geometric_normal"][hit], atol=1e-5)


def test_reflectance_column_follows_the_hit_face(geo, vk_scene):
    # Thin leaf: front reflectance block, then back block, then transmittance.
    vk_scene.set_num_bands(2)
    vk_scene.upload_spectral_params(np.float32([0.1, 0.2, 0.3, 0.4, 0.5, 0.6]))
    vk_scene.add_material(13, 0)
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_instance(0, 0.0, 0.0, 1.0)
    vk_scene.build()
    origins = np.float32([[0.5, 0.5, 3], [0.5, 0.5, -3], [5, 5, 3]])
    directions = np.float32([[0, 0, -1], [0, 0, 1], [0, 0, -1]])
    hits = vk_scene.trace_closest(origins, directions)
    np.testing.assert_allclose(hits["reflectance"], [[0.1, 0.2], [0.3, 0.4], [0.0, 0.0]], rtol=1e-6)
    empty = vk_scene.trace_closest(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32))
    assert empty["reflectance"].shape == (0, 2)

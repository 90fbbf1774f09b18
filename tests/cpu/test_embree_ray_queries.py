import numpy as np
import pytest

from instance_transforms import UNREPRESENTABLE, check_unrepresentable_transform_is_refused
from turbid_shapes import box

FLOAT_MAX = np.float32(3.4028235e38)
SHEAR = np.array([[1.0, 0.7, 0.0], [0.0, 1.0, 0.0], [0.3, 0.0, 1.0]])


def transforms(geo):
    """Instance placements with answers computed from the transformed vertices."""
    return {
        "translated": geo.affine(translation=(5, -2, 3)),
        "rotated_z": geo.affine(geo.rotation("z", 30), (1, 2, 0)),
        "rotated_x": geo.affine(geo.rotation("x", 90)),
        "scaled_non_uniformly": geo.affine(np.diag([2.0, 0.5, 3.0]) @ geo.rotation("y", 40), (0, 0, 1)),
        "sheared": geo.affine(SHEAR, (-1, 0, 0)),
        "mirrored": geo.affine(np.diag([-1.0, 1.0, 1.0]), (0, 0, 2)),
        "mirrored_z_rotated": geo.affine(geo.rotation("y", 30) @ np.diag([1.0, 1.0, -1.0]), (0, 0, 2)),
    }


TRANSFORM_NAMES = ["translated", "rotated_z", "rotated_x", "scaled_non_uniformly", "sheared", "mirrored",
                   "mirrored_z_rotated"]


def world_triangle(geo, xform, triangle):
    """World corners and front normal: the object normal (0, 0, 1) of the
    square carried by the inverse transpose, which keeps the front under mirrors."""
    corners = geo.apply(xform, geo.SQUARE_VERTICES[geo.SQUARE_TRIANGLES[triangle]])
    linear = np.asarray(xform, np.float64).reshape(3, 4)[:, :3]
    normal = np.linalg.inv(linear).T @ np.array([0.0, 0.0, 1.0])
    return corners, normal / np.linalg.norm(normal)


@pytest.mark.parametrize("linear,front_up", [
    (np.diag([1.0, 1.0, -1.0]), False),  # mirrored in z: the front turns down
    (np.diag([-1.0, 1.0, 1.0]), True),   # mirrored in x: the front stays up
    (np.diag([1.0, -1.0, 1.0]), True),
    (np.eye(3), True),
])
def test_mirrored_leaf_keeps_its_front_face(scene, geo, linear, front_up):
    scene.add_mesh(geo.SQUARE_VERTICES - np.float32([0.5, 0.5, 0]), geo.NO_NORMALS, geo.SQUARE_TRIANGLES)
    scene.add_instance_xform(0, geo.affine(linear))
    scene.build()
    result = scene.trace_closest(np.float32([[0.1, 0.2, 3]]), np.float32([[0, 0, -1]]))
    assert result["hit"][0] and result["is_back_face"][0] == (not front_up)
    np.testing.assert_allclose(result["geometric_normal"][0], [0, 0, 1], atol=1e-6)
    normals = scene.get_primitive_normals()
    np.testing.assert_allclose(normals, [[0, 0, 1 if front_up else -1]] * 2, atol=1e-6)


@pytest.fixture
def placed(scene, geo):
    """Two plain squares first, so the placed square's primitives start at offset 4."""
    def make(xform, normals=None):
        mesh = scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS if normals is None else normals,
                              geo.SQUARE_TRIANGLES, 7)
        scene.add_instance(mesh, 100, 100, 100)
        scene.add_instance(mesh, 200, 200, 200)
        scene.add_instance_xform(mesh, xform)
        scene.build()
        return scene
    return make


@pytest.mark.parametrize("name", TRANSFORM_NAMES)
@pytest.mark.parametrize("side", ["front", "back"])
def test_closest_hit_under_instance_transforms(placed, hooks, geo, name, side):
    xform = transforms(geo)[name]
    scene = placed(xform)
    corners, normal = world_triangle(geo, xform, 1)
    target = corners.T @ np.array([0.2, 0.3, 0.5])
    sign = 1.0 if side == "front" else -1.0
    origin = target + 2.5 * sign * normal
    direction = -sign * normal

    result = scene.trace_closest(origin[None].astype(np.float32), direction[None].astype(np.float32))
    assert result["hit"][0]
    assert result["t"][0] == pytest.approx(2.5, rel=1e-5)
    assert result["instance_id"][0] == 2 and result["primitive_id"][0] == 1
    assert result["global_primitive_id"][0] == 4 + 1
    assert result["material_id"][0] == 7
    assert result["is_back_face"][0] == (side == "back")
    # Reported normals face the incoming ray.
    np.testing.assert_allclose(result["geometric_normal"][0], sign * normal, atol=1e-5)
    np.testing.assert_allclose(result["normal"][0], sign * normal, atol=1e-5)

    native = hooks.scene_trace_ray(scene, tuple(origin), tuple(direction), 1e-4, 1e30)
    np.testing.assert_allclose(native["position"], target, atol=1e-5)


@pytest.mark.parametrize("name", ["scaled_non_uniformly", "sheared", "rotated_x"])
def test_vertex_normals_follow_the_surface_under_transforms(placed, geo, name):
    # Vertex normals equal to the object-space face normal stay perpendicular
    # to the transformed surface.
    xform = transforms(geo)[name]
    scene = placed(xform, normals=np.tile(np.float32([0, 0, 1]), (4, 1)))
    corners, normal = world_triangle(geo, xform, 0)
    target = corners.T @ np.array([0.6, 0.2, 0.2])
    result = scene.trace_closest((target + normal)[None].astype(np.float32), (-normal)[None].astype(np.float32))
    np.testing.assert_allclose(result["normal"][0], normal, atol=1e-5)


def test_shading_normal_interpolates_vertex_normals(scene, hooks, geo):
    normals = np.array([[0, 0, 1], [1, 0, 1], [0, 1, 1], [0, 0, 1]], np.float32)
    scene.add_mesh(geo.SQUARE_VERTICES, normals, geo.SQUARE_TRIANGLES)
    scene.add_instance(0)
    scene.build()
    # Point (0.7, 0.2) of triangle (0, 1, 2): barycentric weights 0.3, 0.5, 0.2.
    hit = hooks.scene_trace_ray(scene, (0.7, 0.2, 1.0), (0, 0, -1), 1e-4, 1e30)
    expected = 0.3 * normals[0] + 0.5 * normals[1] + 0.2 * normals[2]
    np.testing.assert_allclose(hit["normal"], expected / np.linalg.norm(expected), atol=1e-5)
    np.testing.assert_allclose(hit["geometric_normal"], [0, 0, 1], atol=1e-6)


def test_shading_normal_is_turned_to_the_geometric_side(scene, geo):
    scene.add_mesh(geo.SQUARE_VERTICES, np.tile(np.float32([0, 0, -1]), (4, 1)), geo.SQUARE_TRIANGLES)
    scene.add_instance(0)
    scene.build()
    result = scene.trace_closest(np.float32([[0.5, 0.5, 1]]), np.float32([[0, 0, -1]]))
    np.testing.assert_allclose(result["geometric_normal"][0], [0, 0, 1])
    np.testing.assert_allclose(result["normal"][0], [0, 0, 1])


def test_miss_reports_miss_values(square_scene, hooks):
    result = square_scene.trace_closest(np.float32([[5, 5, 1], [0.5, 0.5, 1]]), np.float32([[0, 0, -1], [0, 0, 1]]),
                                        t_max=50.0)
    assert not result["hit"].any() and not result["is_back_face"].any()
    np.testing.assert_array_equal(result["t"], [50.0, 50.0])
    for key in ("instance_id", "primitive_id", "global_primitive_id", "material_id"):
        np.testing.assert_array_equal(result[key], [-1, -1])
    np.testing.assert_array_equal(result["normal"], [[0, 0, 1]] * 2)
    np.testing.assert_array_equal(result["geometric_normal"], [[0, 0, 1]] * 2)
    native = hooks.scene_trace_ray(square_scene, (5, 5, 1), (0, 0, -1), 1e-4, float(FLOAT_MAX))
    assert native["t"] == FLOAT_MAX and native["position"] == (0, 0, 0)


def test_trace_closest_result_layout_and_defaults(square_scene):
    result = square_scene.trace_closest([[0.5, 0.5, 2.0]], [[0.0, 0.0, -1.0]])
    assert list(result) == ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face",
                            "normal", "geometric_normal", "material_id"]
    dtypes = [np.float32, np.int32, np.int32, np.int32, np.bool_, np.bool_, np.float32, np.float32, np.int32]
    assert [result[k].dtype for k in result] == dtypes
    assert result["normal"].shape == (1, 3)
    miss = square_scene.trace_closest([[5.0, 5.0, 2.0]], [[0.0, 0.0, -1.0]])
    assert miss["t"][0] == np.float32(1e30)
    empty = square_scene.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
    assert empty["t"].shape == (0,) and empty["normal"].shape == (0, 3)


def test_t_limits_bound_the_reported_hit(square_scene):
    origins = np.float32([[0.5, 0.5, 1.0]] * 3)
    directions = np.float32([[0, 0, -1]] * 3)
    assert square_scene.trace_closest(origins, directions, t_min=1.5)["hit"].tolist() == [False] * 3
    assert square_scene.trace_closest(origins, directions, t_max=0.5)["hit"].tolist() == [False] * 3
    # t counts multiples of the direction, which is not normalised.
    assert square_scene.trace_closest(origins, 2 * directions)["t"][0] == pytest.approx(0.5)


def test_strided_rays_are_read_by_index(square_scene):
    rays = np.zeros((2, 6), np.float32)
    rays[:, :3] = [[0.5, 0.5, 3.0], [9.0, 9.0, 9.0]]
    rays[:, 3:] = [[0, 0, -1], [0, 0, 1]]
    result = square_scene.trace_closest(rays[:, :3], rays[:, 3:])
    assert result["hit"].tolist() == [True, False]
    fortran = np.asfortranarray(np.float32([[0.25, 0.75, 2.0], [0.75, 0.25, 4.0]]))
    result = square_scene.trace_closest(fortran, np.float32([[0, 0, -1], [0, 0, -1]]))
    np.testing.assert_allclose(result["t"], [2.0, 4.0])


@pytest.mark.parametrize("origins,directions", [
    (np.zeros((2, 4)), np.zeros((2, 4))),
    (np.zeros((2, 3)), np.zeros((1, 3))),
    (np.zeros(3), np.zeros(3)),
])
def test_trace_closest_shape_errors(square_scene, origins, directions):
    with pytest.raises(ValueError, match=r"^origins and directions must have matching shape \(N, 3\)$"):
        square_scene.trace_closest(origins, directions)


def test_trace_closest_refuses_an_unbuilt_scene(scene, geo):
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
            scene.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
        scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES)


def test_instances_added_after_build_wait_for_the_next_build(square_scene):
    square_scene.add_instance(0, 0, 0, 5)
    rays = (np.float32([[0.5, 0.5, 10]]), np.float32([[0, 0, -1]]))
    with pytest.raises(RuntimeError, match=r"^cannot trace the built geometry: meshes or instances were added after "
                                           r"the last build\. Call build\(\) first\.$"):
        square_scene.trace_closest(*rays)
    square_scene.build()
    result = square_scene.trace_closest(*rays)
    assert result["t"][0] == pytest.approx(5) and result["global_primitive_id"][0] in (2, 3)


def test_transform_updates_reach_queries_after_refit(square_scene, geo):
    rays = (np.float32([[0.5, 0.5, 10]]), np.float32([[0, 0, -1]]))
    square_scene.update_instance_transform(0, geo.affine(translation=(0, 0, 4)))
    square_scene.refit_instances()
    assert square_scene.trace_closest(*rays)["t"][0] == pytest.approx(6)
    assert square_scene.max_height() == pytest.approx(4)


@pytest.mark.parametrize("origin,direction,t_max,blocked", [
    ((0.5, 0.5, 1), (0, 0, -1), 2.0, True),
    ((0.5, 0.5, 1), (0, 0, -1), 0.5, False),
    ((0.5, 0.5, 1), (0, 0, 1), 1e30, False),
    ((0.5, 0.5, 0.00005), (0, 0, -1), 1.0, False),  # nearer than the fixed 1e-4 start
])
def test_shadow_rays(square_scene, hooks, origin, direction, t_max, blocked):
    assert hooks.scene_trace_shadow(square_scene, origin, direction, t_max) is blocked


@pytest.fixture
def walled_tile(scene):
    """A wall at x = 8 (y in [4, 6], z in [0, 2]) inside a 10 x 10 tile."""
    wall = np.float32([[8, 4, 0], [8, 6, 0], [8, 6, 2], [8, 4, 2]])
    scene.add_mesh(wall, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]))
    scene.add_instance(0)
    scene.build()
    return scene


@pytest.mark.parametrize("repetitions,direction,blocked", [
    (0, (1, 0, 0), False),        # no tiling: a single ray that leaves the tile
    (1, (1, 0, 0), True),         # wraps through x = 10 to x = 0 and meets the wall
    (1, (1, 0.05, 0), True),
    (1, (1, 0, 0.5), False),      # passes above the wall in the next tile
    (1, (-1, 0, 0), True),        # meets the wall directly
    (2, (0.02, 1, 0), False),     # two y crossings never reach x = 8
    (1, (0, 0, 1), False),        # vertical: no crossing at all
])
def test_periodic_shadow_rays(walled_tile, hooks, repetitions, direction, blocked):
    walled_tile.set_repetitive(repetitions, 10, 10)
    assert hooks.scene_occluded_periodic(walled_tile, (9, 5, 1), direction) is blocked


def test_primitive_tables_under_transforms(scene, geo):
    tilted = np.float32([[0, 0, 1], [1, 0, 0], [1, 1, 0], [0, 1, 1]])  # the plane x + z = 1
    scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 3)
    scene.add_mesh(tilted, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 5)
    scene.add_instance_xform(0, geo.affine(np.diag([2.0, 3.0, 1.0])))
    scene.add_instance_xform(1, geo.affine(np.diag([2.0, 1.0, 1.0]), (0, 0, 7)))
    scene.add_instance_xform(0, geo.affine(geo.rotation("x", 90)))
    # Unbuilt on purpose: the tables come from the stored instances.
    areas = scene.get_primitive_areas()
    normals = scene.get_primitive_normals()
    np.testing.assert_allclose(areas, [3, 3, np.sqrt(5) / 2, np.sqrt(5) / 2, 0.5, 0.5], rtol=1e-6)
    np.testing.assert_allclose(normals, [[0, 0, 1]] * 2 + [[1 / np.sqrt(5), 0, 2 / np.sqrt(5)]] * 2
                               + [[0, -1, 0]] * 2, atol=1e-6)
    np.testing.assert_array_equal(scene.get_primitive_mat_ids(), [3, 3, 5, 5, 3, 3])
    geometry = scene.primitive_geometry()
    assert list(geometry) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    assert geometry["vertices"].shape == (6, 3, 3)
    np.testing.assert_allclose(geometry["vertices"][3], [[0, 0, 8], [2, 1, 7], [0, 1, 8]])
    np.testing.assert_array_equal(geometry["instance_ids"], [0, 0, 1, 1, 2, 2])
    np.testing.assert_array_equal(geometry["primitive_ids"], [0, 1, 0, 1, 0, 1])


def test_degenerate_triangle_has_zero_area_and_up_normal(scene, geo):
    scene.add_mesh(np.float32([[0, 0, 0], [1, 1, 1], [2, 2, 2]]), geo.NO_NORMALS, np.int32([[0, 1, 2]]))
    scene.add_instance(0)
    assert scene.get_primitive_areas().tolist() == [0.0]
    assert scene.get_primitive_normals().tolist() == [[0.0, 0.0, 1.0]]


def test_tables_of_an_empty_scene(scene):
    assert scene.get_primitive_areas().shape == (0,)
    assert scene.get_primitive_normals().shape == (0, 3)
    assert scene.get_primitive_mat_ids().dtype == np.int32
    assert scene.primitive_geometry()["vertices"].shape == (0, 3, 3)


@pytest.mark.parametrize("origin,direction,limits,message", [
    ([np.nan, 0, 1], [0, 0, -1], {}, "origins contains a non-finite value"),
    ([0, 0, 1], [0, 0, -np.inf], {}, "directions contains a non-finite value"),
    ([0, 0, 1], [0, 0, -1], {"t_min": -1.0}, "t_min must be finite and non-negative"),
    ([0, 0, 1], [0, 0, -1], {"t_min": np.nan}, "t_min must be finite and non-negative"),
    ([0, 0, 1], [0, 0, -1], {"t_max": np.nan}, "t_max must not be NaN"),
])
def test_rays_that_cannot_be_traced_are_refused(square_scene, origin, direction, limits, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        square_scene.trace_closest(np.float32([origin]), np.float32([direction]), **limits)


def test_extreme_rays_miss_instead_of_aborting(square_scene, hooks):
    result = square_scene.trace_closest(np.float32([[1e30, 0, 1], [0.5, 0.5, 1]]), np.float32([[0, 0, -1]] * 2),
                                        t_max=np.inf)
    assert result["hit"].tolist() == [False, True] and result["t"][0] == np.inf
    assert not hooks.scene_trace_ray(square_scene, (np.nan, 0.5, 1), (0, 0, -1), 1e-4, 1e30)["hit"]
    assert not hooks.scene_trace_ray(square_scene, (0.5, 0.5, 1), (0, 0, -1), -1.0, 1e30)["hit"]
    assert not hooks.scene_trace_shadow(square_scene, (0.5, 0.5, 1), (0, 0, np.nan), 10.0)


def test_instances_scaled_to_nothing_are_refused_and_those_too_small_to_invert_not_traced(scene, geo):
    scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES)
    scene.add_instance(0, 0, 0, 2)
    scene.add_instance(0)
    # Moved to a scale of nothing is refused as a new instance is; the instance stays where it was.
    for linear in (np.zeros((3, 3)), np.diag([1.0, 0.0, 1.0])):
        with pytest.raises(ValueError, match=r"must be invertible, not singular \(instance 0\)$"):
            scene.update_instance_transform(0, geo.affine(linear, (0, 0, 2)))
    scene.build()
    rays = (np.float32([[0.5, 0.5, 5]]), np.float32([[0, 0, -1]]))
    assert scene.trace_closest(*rays)["instance_id"].tolist() == [0]
    # A scale of 1e-12 is not singular, but its inverse takes no ray of the scene's range: left out.
    scene.update_instance_transform(0, geo.affine(np.diag([1e-12] * 3), (0, 0, 2)))
    scene.refit_ias()
    assert scene.trace_closest(*rays)["instance_id"].tolist() == [1]
    scene.update_instance_transform(0, geo.affine(translation=(0, 0, 2)))
    scene.refit_ias()
    assert scene.trace_closest(*rays)["instance_id"].tolist() == [0]


def test_transform_updates_wait_for_refit_or_build(square_scene, geo):
    rays = (np.float32([[0.5, 0.5, 10]]), np.float32([[0, 0, -1]]))
    square_scene.update_instance_transform(0, geo.affine(translation=(0, 0, 1)))
    with pytest.raises(RuntimeError, match=r"^cannot trace the built geometry: instance transforms changed after "
                                           r"the last build\. Call refit_ias\(\) first\.$"):
        square_scene.trace_closest(*rays)
    np.testing.assert_allclose(square_scene.primitive_geometry()["vertices"][0, :, 2], 1)
    square_scene.build()
    assert square_scene.trace_closest(*rays)["t"][0] == pytest.approx(9)


@pytest.mark.parametrize("xform", [np.diag([1e-20, 1.0, 1.0]), np.diag([1e-12, 1e-12, 1e-12])],
                         ids=["tiny_x", "tiny"])
def test_updates_too_small_to_invert_leave_the_instance_out_until_a_valid_one(square_scene, vora, geo, xform):
    xform = np.asarray(xform, np.float64)
    matrix = xform.reshape(12) if xform.size == 12 else geo.affine(xform, (0, 0, 3))
    square_scene.add_instance(0, 0, 0, 2)
    square_scene.build()
    rays = (np.float32([[0.5, 0.5, 10]]), np.float32([[0, 0, -1]]))
    square_scene.update_instance_transform(1, np.float32(matrix))
    for rebuild in (square_scene.refit_ias, square_scene.build):
        rebuild()
        result = square_scene.trace_closest(*rays)
        assert result["instance_id"].tolist() == [0] and result["t"][0] == pytest.approx(10)
        assert np.isfinite([square_scene.max_height(), square_scene.min_height()]).all()
        assert square_scene.max_height() == 0.0
    square_scene.update_instance_transform(1, geo.affine(translation=(0, 0, 4)))
    square_scene.refit_ias()
    assert square_scene.trace_closest(*rays)["t"][0] == pytest.approx(6)


@pytest.mark.parametrize("value", UNREPRESENTABLE)
def test_unrepresentable_transforms_are_refused(square_scene, value):
    check_unrepresentable_transform_is_refused(square_scene, value)
    np.testing.assert_array_equal(square_scene.primitive_geometry()["vertices"][0, :, 2], 0)


def test_rays_beyond_what_an_instance_can_take_miss(scene, geo):
    # Embree maps rays into an instance by its inverse and aborts on object
    # coordinates beyond about 1.8e18: a half-scale instance doubles them.
    scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES)
    scene.add_instance(0, 0, 0, 0, 0.5)
    scene.build()
    result = scene.trace_closest(np.float32([[1e18, 0.2, 1], [0.2, 0.2, 1], [0.2, 0.2, 1]]),
                                 np.float32([[0, 0, -1], [0, 0, -1], [0, 0, -1e18]]))
    assert result["hit"].tolist() == [False, True, False]


def test_far_instances_do_not_abort_renders(vora, scene, geo):
    # Found by the property checks: this placement made a BRF render abort.
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.4, 1.0]))
    scene.add_material(0, 0)
    scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES)
    far = np.float32([-1.9, -3.08, 0.39, -3.08, 0, 0, -3.61, 0.33, 0.56, 0.27, 1.4e-45, 6.87e16])
    scene.add_instance_xform(0, far)
    scene.add_instance(0)
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    scene.set_sensor(0, 4, 4, 1.0, 1.0, np.float32([1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 5, 0, 0, 0, 1]))
    scene.build()
    assert scene.max_height() == pytest.approx(6.87e16)
    brf = vora.simulate_brf_cpu(scene, np.float32([0, 0, 1]), 2000, 4)["brf"]
    assert np.isfinite(brf).all() and (brf >= 0).all()


@pytest.mark.parametrize("moves", [[], [(0, 0, 3)], [(0, 0, 3), (0, 0, 0)]])
def test_copies_at_the_identity_and_moved_report_their_own_hits(scene, geo, moves):
    """Copies of one mesh, one placed by the identity and one moved, keep their
    instance, primitive and normal; the identity copy can still be moved."""
    scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES)
    scene.add_instance(0)
    scene.add_instance(0, 2, 0, 1)
    scene.build()
    height = 0.0
    for move in moves:
        scene.update_instance_transform(0, geo.affine(translation=move))
        scene.refit_ias()
        height = move[2]
    result = scene.trace_closest(np.float32([[0.5, 0.5, 5], [2.5, 0.5, 5]]), np.float32([[0, 0, -1]] * 2))
    assert result["instance_id"].tolist() == [0, 1]
    np.testing.assert_allclose(result["t"], [5 - height, 4])
    assert result["global_primitive_id"][0] in (0, 1) and result["global_primitive_id"][1] in (2, 3)
    np.testing.assert_allclose(result["normal"], [[0, 0, 1]] * 2)


@pytest.fixture
def leaf_layer(scene, geo):
    """Random leaves placed by the identity, a sheared square with vertex normals
    placed by an Embree instance, and a ground, over a 10 x 10 tile."""
    rng = np.random.default_rng(5)
    centers = np.column_stack([rng.uniform(0, 10, 400), rng.uniform(0, 10, 400), rng.uniform(0.5, 2.5, 400)])
    leaves = (centers[:, None, :] + rng.normal(scale=0.3, size=(400, 3, 3))).reshape(-1, 3)
    scene.add_mesh(np.float32(leaves), geo.NO_NORMALS, np.arange(1200, dtype=np.int32).reshape(-1, 3), 1)
    scene.add_instance(0)
    tilted = np.float32([[0, 0, 0.1], [0, 0, 1], [0.2, 0, 0.9], [0, 0.1, 0.9]])
    scene.add_mesh(geo.SQUARE_VERTICES, tilted / np.linalg.norm(tilted, axis=1, keepdims=True),
                   geo.SQUARE_TRIANGLES, 2)
    scene.add_instance_xform(1, geo.affine(3.0 * SHEAR @ geo.rotation("x", 20), (4, 4, 1)))
    scene.add_mesh(np.float32([[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]]), geo.NO_NORMALS,
                   geo.SQUARE_TRIANGLES, 0)
    scene.add_instance(2)
    scene.build()
    return scene


def packet_lanes(rng, groups, coherent):
    """Groups of rays of the packet size: a pixel's near-parallel camera rays, or
    rays from anywhere in the layer in any direction."""
    if coherent:
        centers = np.repeat(rng.uniform(0, 10, (groups, 2)), 8, axis=0)
        origins = np.column_stack([centers + rng.uniform(-0.05, 0.05, centers.shape), np.full(len(centers), 10.0)])
        directions = np.tile([0.05, 0.0, -1.0], (len(origins), 1)) + rng.normal(scale=1e-3, size=origins.shape)
    else:
        origins = np.column_stack([rng.uniform(0, 10, (8 * groups, 2)), rng.uniform(0, 3, 8 * groups)])
        directions = rng.normal(size=origins.shape)
    return origins.tolist(), (directions / np.linalg.norm(directions, axis=1, keepdims=True)).tolist()


@pytest.mark.parametrize("coherent", [True, False])
def test_ray_packets_report_the_hits_of_single_rays(leaf_layer, hooks, coherent):
    assert hooks.packet_size() == 8
    rng = np.random.default_rng(11)
    origins, directions = packet_lanes(rng, 40, coherent)
    active = (rng.uniform(size=len(origins)) > 0.2).tolist()
    # Lanes Embree cannot trace, and a last packet that is not full.
    origins[3], origins[12], directions[21] = [np.nan, 1, 1], [1e30, 1, 1], [0, 0, np.inf]
    active[3] = active[12] = active[21] = True
    origins, directions, active = origins[:-3], directions[:-3], active[:-3]
    packets = hooks.scene_trace_ray_packets(leaf_layer, origins, directions, active, 1e-4, 1e30)
    hit_instances = set()
    for o, d, on, hit in zip(origins, directions, active, packets):
        if not on:
            assert hit is None
            continue
        assert hit == hooks.scene_trace_ray(leaf_layer, o, d, 1e-4, 1e30)
        hit_instances.add(hit["instance_id"])
    assert hit_instances == {-1, 0, 1, 2}
    assert not packets[3]["hit"] and not packets[12]["hit"] and not packets[21]["hit"]


@pytest.mark.parametrize("repetitions", [0, 3])
@pytest.mark.parametrize("direction", [(0.5, 0.1, 0.86), (1.0, 0.05, 0.08)])
def test_sun_ray_packets_report_the_occlusion_of_single_rays(leaf_layer, hooks, repetitions, direction):
    leaf_layer.set_repetitive(repetitions, 10, 10)
    rng = np.random.default_rng(repetitions)
    origins = np.column_stack([rng.uniform(0, 10, (83, 2)), rng.uniform(0, 2.5, 83)]).tolist()
    active = (rng.uniform(size=len(origins)) > 0.2).tolist()
    occluded = hooks.scene_occluded_periodic_packets(leaf_layer, origins, direction, active)
    expected = [hooks.scene_occluded_periodic(leaf_layer, o, direction) if on else None
                for o, on in zip(origins, active)]
    assert occluded == expected
    assert True in expected and False in expected


def plate_beside_a_voxel(vora, geo, plate_xform):
    """A unit plate at height 0.5 placed by plate_xform beside a turbid voxel held in world coordinates (rays along
    an axis on a vertex coordinate then take the watertight test); built. Returns the scene and the plate's id."""
    s = vora.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.3, 0.0]))
    plate_material = s.add_material(0, 0)
    leaf = s.add_material(13, 1, [0.0, 0.0])
    s.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    voxel, faces = box((2, 2, 0), (3, 3, 1))
    s.add_instance(s.add_mesh(voxel, geo.NO_NORMALS, faces, leaf))
    plate = np.float32([[0, 0, 0.5], [1, 0, 0.5], [1, 1, 0.5], [0, 1, 0.5]])
    plate_id = s.add_instance_xform(s.add_mesh(plate, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, plate_material),
                                    plate_xform)
    s.build()
    return s, plate_id


@pytest.mark.parametrize("update", ["refit_ias", "build_reuse_gas"])
def test_an_edge_ray_gets_one_answer_whatever_the_plates_edits(vora, geo, update):
    """Nadir rays on the plate's four edge lines, its corners and inside it, over a voxel held in world coordinates:
    the plate moved away and back, or built away and moved in, answers as the plate built in place (the outer
    edges of the plate held as its own triangles and tested watertight once hit after such edits, missed fresh)."""
    points = [(0, 0.5), (1, 0.5), (0.5, 0), (0.5, 1), (0, 0), (1, 1), (1, 0), (0.5, 0.5)]
    origins = np.float32([[x, y, 2.0] for x, y in points])
    down = np.float32([[0, 0, -1]] * len(points))
    identity, away = geo.affine(), geo.affine(translation=(5, 0, 0))
    fresh = plate_beside_a_voxel(vora, geo, identity)[0].trace_closest(origins, down)
    for built, moves in ((identity, [away, identity]), (away, [identity])):
        s, plate = plate_beside_a_voxel(vora, geo, built)
        for move in moves:
            s.update_instance_transform(plate, move)
            getattr(s, update)()
        edited = s.trace_closest(origins, down)
        for key in ("hit", "t", "primitive_id"):
            np.testing.assert_array_equal(edited[key], fresh[key], err_msg=f"{key} built {built[3]}")

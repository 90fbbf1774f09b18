from pathlib import Path

import numpy as np
import pytest

from instance_transforms import UNREPRESENTABLE, check_unrepresentable_transform_is_refused


NO_NORMALS = np.zeros((0, 3), np.float32)
TRIANGLE = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)


@pytest.mark.parametrize("vertices, normals, indices, message", [
    (np.zeros((0, 3), np.float32), NO_NORMALS, np.int32([[0, 1, 2]]), "mesh must contain at least one vertex"),
    (TRIANGLE, NO_NORMALS, np.zeros((0, 3), np.int32), "mesh must contain at least one triangle"),
    (TRIANGLE, np.zeros((2, 3), np.float32), np.int32([[0, 1, 3]]),
     "mesh normals must be empty or have one entry per vertex"),
    (TRIANGLE, NO_NORMALS, np.int32([[0, 1, 3]]), "mesh triangle 0 references a vertex outside the vertex buffer"),
    (TRIANGLE, NO_NORMALS, np.int32([[0, 1, 2], [0, -1, 2]]),
     "mesh triangle 1 references a vertex outside the vertex buffer"),
])
def test_add_mesh_refuses_bad_meshes_and_adds_nothing(vk_scene, vertices, normals, indices, message):
    with pytest.raises(ValueError, match=message):
        vk_scene.add_mesh(vertices, normals, indices, 0)
    assert not vk_scene.has_meshes()


def test_instances_ids_and_mesh_bounds(geo, vk_scene):
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_mesh(TRIANGLE, geo.NO_NORMALS, np.int32([[0, 1, 2]]), 0)
    with pytest.raises(IndexError, match=r"instance mesh id 2 is outside \[0, 2\)"):
        vk_scene.add_instance_xform(2, geo.affine())
    # An empty batch returns the count at once, even for an invalid mesh.
    assert vk_scene.add_instances_xform(7, np.zeros((0, 12), np.float32)) == 0
    assert vk_scene.add_instance(0, 1, 2, 3, 2) == 0
    assert vk_scene.add_instances_xform(1, np.stack([geo.affine(), geo.affine()])) == 1
    assert vk_scene.instance_triangle_counts() == [2, 1, 1]
    assert vk_scene.get_instance_primitive_offsets() == [0, 2, 3, 4]
    assert vk_scene.n_primitives() == 4 and vk_scene.total_triangles() == 3
    with pytest.raises(IndexError, match="Vulkan instance id is outside the scene"):
        vk_scene.update_instance_transform(3, geo.affine())
    geometry = vk_scene.primitive_geometry()
    # add_instance(0, 1, 2, 3, 2) scales by 2 and translates by (1, 2, 3).
    np.testing.assert_allclose(geometry["vertices"][0], [[1, 2, 3], [3, 2, 3], [3, 4, 3]])
    np.testing.assert_allclose(geometry["areas"], [2, 2, 0.5, 0.5])
    assert list(geometry["instance_ids"]) == [0, 0, 1, 2]


def test_degenerate_triangle_gets_up_normal_and_zero_area(geo, vk_scene):
    vk_scene.add_mesh(np.float32([[0, 0, 0], [1, 0, 0], [2, 0, 0]]), geo.NO_NORMALS, np.int32([[0, 1, 2]]), 0)
    vk_scene.add_instance(0, 0, 0, 0)
    assert vk_scene.get_primitive_areas().tolist() == [0.0]
    assert vk_scene.get_primitive_normals().tolist() == [[0.0, 0.0, 1.0]]


def test_build_lifecycle(geo, vk_scene):
    with pytest.raises(RuntimeError, match="Vulkan: cannot build an empty scene"):
        vk_scene.build()
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before updating instance transforms"):
        vk_scene.refit_ias()
    with pytest.raises(RuntimeError, match="Vulkan: no acceleration structures to reuse; call build first"):
        vk_scene.build_reuse_gas()
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_mesh(TRIANGLE, geo.NO_NORMALS, np.int32([[0, 1, 2]]), 0)
    vk_scene.build()
    # Meshes without instances get one identity instance each.
    assert vk_scene.num_instances() == 2 and vk_scene.is_built()
    assert vk_scene.geometry_build_revision() == 1
    vk_scene.update_instance_transform(1, geo.affine(translation=(0, 0, 4)))
    assert not vk_scene.is_built()
    vk_scene.refit_instances()
    assert vk_scene.is_built() and vk_scene.geometry_build_revision() == 2
    assert vk_scene.aabb() == ((0.0, 0.0, 0.0), (1.0, 1.0, 4.0))
    assert vk_scene.max_height() == 4.0
    vk_scene.clear_for_reuse()
    assert not vk_scene.is_built()
    vk_scene.refit_ias()
    vk_scene.clear_for_reuse()
    vk_scene.build_reuse_geometry()
    assert vk_scene.is_built() and vk_scene.geometry_build_revision() == 3


def test_refit_builds_meshes_added_since_the_last_build(geo, vk_scene):
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_instance(0, 0, 0, 0)
    vk_scene.build()
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 3)
    vk_scene.add_instance(1, 5, 0, 2)
    vk_scene.refit_ias()
    hits = vk_scene.trace_closest(np.float32([[5.5, 0.5, 9]]), np.float32([[0, 0, -1]]))
    assert hits["hit"][0] and hits["instance_id"][0] == 1 and hits["t"][0] == pytest.approx(7.0)
    assert hits["material_id"][0] == 3


def test_refits_that_add_meshes_keep_few_buffers_and_every_hit(geo, vk_scene):
    """Each refit that added a mesh once kept three more device buffers, one memory map each on a host device:
    900 more maps after 300 such edits. Every square added along the way is still hit where it lies."""
    def memory_maps():
        return len(Path("/proc/self/maps").read_text().splitlines())

    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_instance(0, 0, 0, 0)
    vk_scene.build()
    edits = 300
    for k in range(1, edits + 1):
        vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, k % 5)
        vk_scene.add_instance(k, 2.0 * k, 0, 1)
        vk_scene.refit_ias()
        if k == 20:
            maps = memory_maps()
    assert memory_maps() - maps < 30
    k = np.arange(edits + 1)
    origins = np.stack([2.0 * k + 0.5, np.full(k.size, 0.5), np.full(k.size, 9.0)], axis=1).astype(np.float32)
    hits = vk_scene.trace_closest(origins, np.tile(np.float32([0, 0, -1]), (k.size, 1)))
    assert hits["hit"].all() and hits["instance_id"].tolist() == k.tolist()
    assert hits["material_id"].tolist() == (k % 5).tolist()
    assert hits["t"].tolist() == [9.0] + [8.0] * edits


def test_failed_build_keeps_the_built_scene(geo, hooks, vulkan_context, vk_scene):
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_instance(0, 0, 0, 1)
    vk_scene.build()
    vk_scene.add_instance(0, 0, 0, 2)
    hooks.vulkan_inject_submit_failure(vulkan_context, -2)
    with pytest.raises(RuntimeError, match="vkQueueSubmit failed"):
        vk_scene.build()
    assert vk_scene.geometry_build_revision() == 1
    vk_scene.build()
    hits = vk_scene.trace_closest(np.float32([[0.5, 0.5, 9]]), np.float32([[0, 0, -1]]))
    assert hits["instance_id"][0] == 1 and hits["t"][0] == pytest.approx(7.0)


@pytest.mark.parametrize("value", UNREPRESENTABLE)
def test_unrepresentable_transforms_are_refused(geo, vk_scene, value):
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_instance(0, 0, 0, 0)
    check_unrepresentable_transform_is_refused(vk_scene, value)
    vk_scene.build()
    assert vk_scene.max_height() == 0.0


def test_instance_count_beyond_the_24_bit_index_is_refused(geo, hooks, vk_scene):
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    assert hooks.vulkan_add_instances_unchecked(vk_scene, 0, 3) == 0
    with pytest.raises(ValueError, match="at most 16777216 instances"):
        hooks.vulkan_add_instances_unchecked(vk_scene, 0, (1 << 24) - 2)
    assert vk_scene.num_instances() == 3


@pytest.mark.parametrize("linear, expected", [
    (np.diag([2.0, 2.0, 2.0]), np.diag([0.5, 0.5, 0.5])),
    (np.diag([1.0, 4.0, 0.5]), np.diag([1.0, 0.25, 2.0])),
    (np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]),
     np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])),
])
def test_normal_matrix_is_the_inverse_transpose(geo, hooks, linear, expected):
    m = np.array(hooks.vulkan_normal_matrix(list(geo.affine(linear, (3, 4, 5))))).reshape(3, 4)
    np.testing.assert_allclose(m[:, :3], expected, atol=1e-6)
    assert not m[:, 3].any()


def test_singular_transform_is_refused(geo, hooks):
    with pytest.raises(ValueError, match="Vulkan: instance transform has a singular linear component"):
        hooks.vulkan_normal_matrix(list(geo.affine(np.diag([1.0, 1.0, 0.0]))))


@pytest.mark.parametrize("calls, emission", [
    ([("set_thermal_mode", True)], 1),
    ([("set_sif_only_mode", True), ("set_thermal_mode", True)], 2),
    ([("set_sif_only_mode", True), ("set_thermal_mode", True), ("set_sif_only_mode", False)], 1),
    ([("set_thermal_mode", True), ("set_thermal_mode", False)], 0),
])
def test_thermal_and_sif_modes(hooks, vk_scene, calls, emission):
    for name, flag in calls:
        if name == "set_thermal_mode":
            vk_scene.set_thermal_mode(flag, [10000.0])
        else:
            vk_scene.set_sif_only_mode(flag)
    assert hooks.vulkan_emission_mode(vk_scene) == emission


def test_override_sizes_follow_the_primitive_count(geo, vk_scene):
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_instance(0, 0, 0, 0)
    with pytest.raises(ValueError, match=r"^Vulkan primitive temperature count must equal n_primitives\(\) \(2\), "
                                         r"not 1$"):
        vk_scene.set_primitive_temperatures(np.float32([300]))
    vk_scene.set_primitive_temperatures(np.float32([300, 301]))
    assert vk_scene.get_primitive_temperatures().tolist() == [300, 301]
    with pytest.raises(ValueError, match="Vulkan SIF band count must be positive"):
        vk_scene.set_primitive_sif_spectra(np.float32([]), 0)
    with pytest.raises(ValueError, match=r"Vulkan instance SIF spectrum size must equal bands \* num_instances\(\)"):
        vk_scene.set_instance_sif_spectra(np.float32([1, 2, 3]), 2)


def test_spectral_update_range(vk_scene):
    vk_scene.upload_spectral_params(np.float32([0, 1, 2, 3, 4]))
    vk_scene.update_spectral_params(3, np.float32([7, 8]))
    vk_scene.upload_spectral_params(np.float32([0, 1, 2, 3]))
    with pytest.raises(IndexError, match="Vulkan spectral update is outside the buffer"):
        vk_scene.update_spectral_params(3, np.float32([7, 8]))


# A Vulkan transform is any array of 12 values in C order; a batch has shape (N, 12).
def test_single_transforms_of_any_shape_with_twelve_values(geo, vk_scene):
    vk_scene.add_mesh(TRIANGLE, geo.NO_NORMALS, np.int32([[0, 1, 2]]), 0)
    shifted = geo.affine(np.diag([2.0, 1.0, 1.0]), translation=(1, 2, 3))
    for shape in [(12,), (3, 4), (1, 12), (2, 6)]:
        assert vk_scene.add_instance_xform(0, shifted.reshape(shape)) == vk_scene.num_instances() - 1
    vertices = vk_scene.primitive_geometry()["vertices"]
    for instance in range(4):
        np.testing.assert_allclose(vertices[instance], [[1, 2, 3], [3, 2, 3], [1, 3, 3]])
    # Keyword names and the update of an instance in the (3, 4) layout.
    vk_scene.update_instance_transform(instance_id=2, transform=geo.affine(translation=(0, 0, 7)).reshape(3, 4))
    np.testing.assert_allclose(vk_scene.primitive_geometry()["vertices"][2], [[0, 0, 7], [1, 0, 7], [0, 1, 7]])
    assert vk_scene.add_instance_xform(mesh_id=0, transform=shifted.tolist()) == 4


@pytest.mark.parametrize("transform", [np.zeros(11, np.float32), np.zeros(13, np.float32),
                                       np.zeros((4, 4), np.float32), np.zeros((0, 12), np.float32)])
def test_single_transforms_without_twelve_values_are_refused(geo, vk_scene, transform):
    vk_scene.add_mesh(TRIANGLE, geo.NO_NORMALS, np.int32([[0, 1, 2]]), 0)
    vk_scene.add_instance(0, 0, 0, 5)
    with pytest.raises(ValueError, match=r"^transform must contain 12 floats$"):
        vk_scene.add_instance_xform(0, transform)
    with pytest.raises(ValueError, match=r"^transform must contain 12 floats$"):
        vk_scene.update_instance_transform(0, transform)
    assert vk_scene.num_instances() == 1
    np.testing.assert_allclose(vk_scene.primitive_geometry()["vertices"][0], [[0, 0, 5], [1, 0, 5], [0, 1, 5]])


@pytest.mark.parametrize("transforms", [np.zeros(12, np.float32), np.zeros((3, 4), np.float32),
                                        np.zeros((2, 6), np.float32), np.zeros((1, 1, 12), np.float32),
                                        np.zeros((2, 13), np.float32)])
def test_batches_without_twelve_columns_are_refused(geo, vk_scene, transforms):
    vk_scene.add_mesh(TRIANGLE, geo.NO_NORMALS, np.int32([[0, 1, 2]]), 0)
    with pytest.raises(ValueError, match=r"^transforms must have shape \(N, 12\)$"):
        vk_scene.add_instances_xform(0, transforms)
    assert vk_scene.num_instances() == 0
    assert vk_scene.add_instances_xform(mesh_id=0, transforms=np.stack([geo.affine()] * 3)) == 0
    assert vk_scene.num_instances() == 3


def test_spectral_arrays_of_any_shape_are_flattened(vk_scene):
    vk_scene.upload_spectral_params(parameters=np.float32([[0, 1, 2], [3, 4, 5]]))
    vk_scene.update_spectral_params(5, np.float32([[7]]))
    with pytest.raises(IndexError, match="Vulkan spectral update is outside the buffer"):
        vk_scene.update_spectral_params(6, np.float32([7]))
    vk_scene.update_spectral_params(offset=4, parameters=np.float32(9))  # zero-dimensional: one value
    vk_scene.upload_spectral_params(np.float32(0.5))
    vk_scene.update_spectral_params(0, np.float32([1]))
    with pytest.raises(IndexError, match="Vulkan spectral update is outside the buffer"):
        vk_scene.update_spectral_params(1, np.float32([1]))


def test_flattened_spectral_array_is_read_in_c_order(geo, vk_scene):
    # Direct lidar off a Lambertian plane reads the reflectance at the material's offset.
    vk_scene.set_num_bands(1)
    vk_scene.upload_spectral_params(np.float32([[0.1, 0.4], [0.2, 0.3]]))
    vk_scene.add_material(0, 1)
    v = np.float32([[-20, -20, 0], [20, -20, 0], [20, 20, 0], [-20, 20, 0]])
    vk_scene.add_instance(vk_scene.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)),
                                            np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0, 0.0)
    vk_scene.build()
    out = vk_scene.simulate_lidar(np.float32([0, 0, 10]), np.float32([0, 0, -1]), 1, direct_mode=True)
    np.testing.assert_allclose(out["points"][0, 3], 0.4 * 1.0 * 0.1 / (np.pi * 100.0), rtol=1e-4)


@pytest.mark.parametrize("count", [0, 5, 12, 16, 20])
def test_sensor_takes_sixteen_camera_values(vk_scene, count):
    # 16 values, or none for the zero matrix; another length is refused and keeps the sensor.
    vk_scene.set_sensor(0, 8, 8, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel())
    values = np.float32([*range(1, 13), 0, 0, 0, 1, 7, 7, 7, 7][:count])
    if count not in (0, 16):
        with pytest.raises(ValueError, match=rf"^camera_transform must hold the 4 x 4 camera-to-world matrix as 16 "
                                             rf"values in row-major order, not {count}$"):
            vk_scene.set_sensor(1, 4, 2, 1.0, 1.0, values)
        assert vk_scene.sensor_config()["width"] == 8
        return
    vk_scene.set_sensor(1, 4, 2, 1.0, 1.0, values)
    expected = np.zeros(16, np.float32)
    expected[:count] = values
    config = vk_scene.sensor_config()
    np.testing.assert_array_equal(config["camera_to_world"], expected)
    assert (config["type"], config["width"], config["height"]) == (1, 4, 2)
    # The Vulkan conversion of the default 60 degrees.
    assert config["fov"] == np.float32(60.0) * np.float32(0.017453292)


def test_sensor_refuses_a_camera_array_of_another_rank(vk_scene):
    vk_scene.set_sensor(0, 8, 8, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel())
    with pytest.raises(ValueError, match=r"^array has incorrect number of dimensions: 2; expected 1 \(camera_transform: "
                                         r"the 4 x 4 camera-to-world matrix as 16 values in row-major order, a flat "
                                         r"array such as matrix\.ravel\(\)\)$"):
        vk_scene.set_sensor(1, 2, 2, 1.0, 1.0, np.eye(4, dtype=np.float32))
    assert vk_scene.sensor_config()["width"] == 8


def test_zero_camera_renders_a_black_image(vk_scene):
    vk_scene.set_num_bands(1)
    vk_scene.upload_spectral_params(np.float32([0.5, 1000.0]))
    vk_scene.add_material(0, 0)
    vk_scene.add_instance(vk_scene.add_mesh(np.float32([[-5, -5, 0], [5, -5, 0], [0, 5, 0]]),
                                            np.tile(np.float32([0, 0, 1]), (3, 1)), np.int32([[0, 1, 2]]), 0),
                          0.0, 0.0, 0.0)
    vk_scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    vk_scene.build()
    looking_down = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1])
    vk_scene.set_sensor(0, 4, 4, 2.0, 2.0, looking_down)
    assert np.all(vk_scene.simulate_backward(2, 2)["payload"] > 0.0)
    for kind in (0, 1):
        vk_scene.set_sensor(kind, 4, 4, 2.0, 2.0, np.float32([]))
        image = vk_scene.simulate_backward(2, 2)["payload"]
        assert image.shape == (4, 4, 1) and np.all(image == 0.0)


DEGENERATE_PLACEMENTS = {
    "zero": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1],
    "flat": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1],
    "tiny": [1e-12, 0, 0, 0, 0, 1e-12, 0, 0, 0, 0, 1e-12, 1],
    "skewed": [1e-20, 0, 0, 0, 0, 1e10, 0, 0, 0, 0, 1e10, 1],
    "far": [-1.9, -3.08, 0.39, -3.08, 0, 0, -3.61, 0.33, 0.56, 0.27, 1.4e-45, 6.87e16],
}
SINGULAR = "ValueError Vulkan: instance transform has a singular linear component"


@pytest.mark.parametrize("placement", sorted(DEGENERATE_PLACEMENTS))
def test_every_render_of_a_degenerate_instance_returns_or_refuses_it(run_child, trace_shader, placement):
    got = run_child(f"""
        import numpy as np, vora_gpu
        from api_properties import well_formed
        scene = vora_gpu.VulkanSceneManager(vora_gpu.VulkanContext(), {trace_shader!r})
        scene.set_num_bands(1)
        scene.upload_spectral_params(np.float32([0.3, 1.0]))
        quad = np.float32([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]])
        scene.add_mesh(quad, np.float32([[0, 0, 1]] * 4), np.int32([[0, 1, 2], [0, 2, 3]]), scene.add_material(0, 0))
        scene.add_instance(0, 0.0, 0.0, 0.0)
        # Placed by an update: a singular transform is refused there, as at an addition.
        scene.add_instance(0, 0.0, 0.0, 0.0)
        try:
            scene.update_instance_transform(1, np.float32({DEGENERATE_PLACEMENTS[placement]}))
        except ValueError as error:
            report("update", error)
        scene.set_emitter(0, np.float32([0, 0, 1]), 1)
        scene.set_sensor(0, 2, 2, 2.0, 2.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1]))
        scene.set_repetitive(1, 4.0, 4.0)
        scene.build()
        down = np.float32([0, 0, -1])
        renders = {{
            "trace": lambda: scene.trace_closest(np.float32([[0.2, 0.2, 5]]), down[None]),
            "backward": lambda: scene.simulate_backward(spp=2, max_depth=4),
            "brf": lambda: scene.simulate_brf(np.float32([0, 0, 1]), 500),
            "flux": lambda: scene.simulate_flux(1, 1, 500, 1),
            "forward": lambda: scene.simulate_forward_radiation(1, 1, np.float32([-0.5, 2.5]), 500, 1),
            "lidar": lambda: scene.simulate_lidar(np.float32([0.2, 0.2, 5]), down, 1),
            "energy_balance": lambda: scene.run_energy_balance_gpu(0, 8, 900.0, 40.0, 0.0, 0.0, 0.0, 1.0, True),
            "multiband": lambda: scene.run_energy_balance_multiband_gpu(1, 8, np.float32([900]), np.float32([40]),
                                                                        0.0, 0.0, 1.0, True),
        }}
        for name, render in renders.items():
            try:
                well_formed(render())
                report(name, "ok")
            except ValueError as error:
                report(name, type(error).__name__, error)
    """)
    if placement in ("zero", "flat"):
        assert got[0].startswith("update ") and got[0].endswith("must be invertible, not singular (instance 1)")
        got = got[1:]
    names = ["trace", "backward", "brf", "flux", "forward", "lidar", "energy_balance", "multiband"]
    assert [line.split()[0] for line in got] == names
    # A transform whose linear part is singular is refused where its normal matrix is needed.
    refusable = placement in ("zero", "flat", "tiny")
    assert all(line.split(maxsplit=1)[1] in (["ok", SINGULAR] if refusable else ["ok"]) for line in got), got

"""Inputs every backend refuses alike, and the one rule for a sun direction that is not of unit length."""
import math
import os
from pathlib import Path

import numpy as np
import pytest

from test_tall_periodic_scenes import box_faces, flat_normals

CAMERA = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1])
REFLECTANCE, IRRADIANCE = 0.5, 1000.0


class Backend:
    """A scene manager of one backend, its backward render and its multiband energy balance of one band."""

    def __init__(self, vora, name):
        self.name = name
        root = Path(vora.__file__).resolve().parent
        if name == "vulkan":
            context = vora.VulkanContext(0)
            self.new = lambda: vora.VulkanSceneManager(context, str(root / "shaders" / "trace_closest.spv"))
            self.render = lambda scene: scene.simulate_backward(4, 4)["payload"]
            self.multiband = lambda scene, **kw: scene.run_energy_balance_multiband_gpu(
                1, 4, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True, **kw)
        elif name == "optix":
            context = vora.OptiXContext(0)
            simulator = vora.Simulator(context, str(root / "ptx"))
            self.new = lambda: vora.SceneManager(context)
            self.render = lambda scene: simulator.simulate(scene, 4, 4)["payload"]
            self.multiband = lambda scene, **kw: simulator.run_energy_balance_multiband(scene, 1, 4, **kw)
        else:
            self.new = vora.EmbreeSceneManager
            self.render = lambda scene: vora.simulate_cpu(scene, 4, 4)["payload"]
            self.multiband = lambda scene, **kw: vora.run_energy_balance_multiband_cpu(scene, 1, 4, **kw)


@pytest.fixture(scope="module", params=["cpu", "vulkan", "optix"])
def backend(request, vora):
    return Backend(vora, request.param)


def grey_plane(scene, sun):
    """A grey Lambertian plane, 100 m wide, under the sun alone, seen from above by an orthographic camera."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([REFLECTANCE, IRRADIANCE]))
    scene.add_material(0, 0)
    square = np.float32([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]])
    scene.add_instance(scene.add_mesh(square, np.float32([[0, 0, 1]] * 4), np.int32([[0, 1, 2], [0, 2, 3]]), 0),
                       0.0, 0.0, 0.0)
    scene.set_emitter(0, np.float32(sun), 1)
    scene.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)
    scene.build()
    return scene


@pytest.mark.parametrize("sun", [(0.1, 0.0, 0.99), (0.3, 0.0, 2.97), (0.01, 0.0, 0.099)])
def test_a_sun_direction_of_any_length_lights_the_plane_as_its_unit_direction(backend, sun):
    cosine = sun[2] / math.sqrt(sum(c * c for c in sun))
    image = backend.render(grey_plane(backend.new(), sun))
    np.testing.assert_allclose(image, REFLECTANCE * IRRADIANCE * cosine / math.pi, rtol=2e-5)


@pytest.mark.parametrize("key", ["sun_irradiance", "sky_diffuse_radiance"])
def test_a_multiband_energy_balance_refuses_an_empty_sun_or_sky_given_for_its_band(backend, key):
    # Left out, the sun and the sky are no light (CPU and OptiX); given empty, they would be read as none.
    scene = backend.new()
    if backend.name == "optix":
        scene.set_populate_primitive_soa(True)
    grey_plane(scene, (0.0, 0.0, 1.0))
    light = dict(sun_irradiance=np.float32([800]), sky_diffuse_radiance=np.float32([100]))
    top = backend.multiband(scene, **light)["payload"][0]
    np.testing.assert_allclose(top, 800 + math.pi * 100, rtol=1e-5)
    with pytest.raises(ValueError, match=rf"^energy balance sun and sky arrays must match n_bands: {key} must hold "
                                         rf"n_bands \(1\) values, not 0$"):
        backend.multiband(scene, **dict(light, **{key: np.float32([])}))


@pytest.mark.parametrize("method", ["set_emitter", "update_emitter_direction"])
@pytest.mark.parametrize("direction", [(math.nan, 0, 1), (0, math.inf, 1), (0, 0, 0), (-0.0, 0, 0)])
def test_a_sun_direction_without_a_unit_direction_is_refused(backend, method, direction):
    scene = grey_plane(backend.new(), (0, 0, 1))
    arguments = (0, np.float32(direction), 1) if method == "set_emitter" else (np.float32(direction),)
    with pytest.raises(ValueError, match="^emitter direction must be finite and non-zero$"):
        getattr(scene, method)(*arguments)
    # The emitter is as it was.
    np.testing.assert_allclose(backend.render(scene), REFLECTANCE * IRRADIANCE / math.pi, rtol=2e-5)


def test_a_render_after_clear_for_reuse_needs_a_build(backend):
    scene = grey_plane(backend.new(), (0, 0, 1))
    scene.clear_for_reuse()
    with pytest.raises(RuntimeError, match="(?i)build"):
        backend.render(scene)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([REFLECTANCE, IRRADIANCE]))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    scene.build_reuse_geometry()
    np.testing.assert_allclose(backend.render(scene), REFLECTANCE * IRRADIANCE / math.pi, rtol=2e-5)


def test_an_array_argument_too_large_to_convert_raises_memory_error(run_child):
    # A C-ordered copy of a broadcast view of 2**31 rows needs 24 GiB. Under the address sanitizer its
    # allocator answers such a request with null, as malloc does, instead of ending the process.
    sanitizer = os.environ.get("ASAN_OPTIONS")
    outcome = run_child("""
        from pathlib import Path
        import numpy as np
        import vora_gpu as vora
        root = Path(vora.__file__).resolve().parent
        context = vora.OptiXContext(0)
        simulator = vora.Simulator(context, str(root / "ptx"))
        vulkan = vora.VulkanContext(0)
        rays = np.broadcast_to(np.float32([0, 0, 1]), (2**31, 3))
        flat = np.broadcast_to(np.float32(1), (3 * 2**31,))
        calls = {
            "cpu trace_closest": lambda: vora.EmbreeSceneManager().trace_closest(rays, rays),
            "vulkan trace_closest": lambda: vora.VulkanSceneManager(
                vulkan, str(root / "shaders" / "trace_closest.spv")).trace_closest(rays, rays),
            "optix add_mesh": lambda: vora.SceneManager(context).add_mesh(rays, rays, np.int32([[0, 1, 2]]), 0),
            "simulate_brf_cpu": lambda: vora.simulate_brf_cpu(vora.EmbreeSceneManager(), flat, 10),
        }
        for name, call in calls.items():
            try:
                call()
                report(name, "answered")
            except Exception as error:
                report(name, type(error).__name__)
    """, **({"ASAN_OPTIONS": f"{sanitizer}:allocator_may_return_null=1"} if sanitizer else {}))
    assert outcome == [f"{name} MemoryError" for name in ("cpu trace_closest", "vulkan trace_closest",
                                                          "optix add_mesh", "simulate_brf_cpu")]


def grey_square_mesh(backend, half):
    """A new one-band scene holding a grey square mesh 2 half wide about the origin, not yet placed: (scene, mesh)."""
    scene = backend.new()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([REFLECTANCE, IRRADIANCE]))
    scene.add_material(0, 0)
    square = np.float32([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]])
    return scene, scene.add_mesh(square, np.float32([[0, 0, 1]] * 4), np.int32([[0, 1, 2], [0, 2, 3]]), 0)


ROW_MAJOR = np.float32([1, 0, 0, 0.5, 0, 1, 0, -0.5, 0, 0, 1, 0])  # a translation by (0.5, -0.5, 0)
SINGULAR = {
    "column-major": ROW_MAJOR.reshape(3, 4).T.ravel(),  # rows 0 and 1 of its linear part are equal
    "zeros": np.zeros(12, np.float32),
    "flat": np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1]),
}
# (call, instance the refusal names): each adds after instance 0; add_instances_xform adds a valid row first;
# update_instance_transform moves instance 0 (a built scene lost it at refit_ias(), Vulkan refused the render).
ADDS = {
    "add_instance_xform": (lambda scene, mesh, xform: scene.add_instance_xform(mesh, xform), 1),
    "add_instances_xform": (lambda scene, mesh, xform: scene.add_instances_xform(mesh, np.stack([ROW_MAJOR, xform])),
                            2),
    "update_instance_transform": (lambda scene, mesh, xform: scene.update_instance_transform(0, xform), 0),
}


@pytest.mark.parametrize("call", sorted(ADDS))
@pytest.mark.parametrize("xform", sorted(SINGULAR))
def test_a_singular_instance_transform_is_refused_naming_the_instance(backend, call, xform):
    scene, mesh = grey_square_mesh(backend, 50.0)
    scene.add_instance_xform(mesh, ROW_MAJOR)
    add, instance = ADDS[call]
    with pytest.raises(ValueError, match=r"^instance transform is outside its domain: its linear part \(columns 0-2 "
                                         r"of the row-major 3 x 4 matrix\) must be invertible, not singular "
                                         rf"\(instance {instance}\)$"):
        add(scene, mesh, SINGULAR[xform])
    with pytest.raises(ValueError, match=r"must be invertible, not singular \(instance 1\)$"):
        scene.add_instance(mesh, 0.0, 0.0, 1.0, 0.0)
    assert scene.num_instances() == 1
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    scene.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)
    scene.build()
    np.testing.assert_allclose(backend.render(scene), REFLECTANCE * IRRADIANCE / math.pi, rtol=2e-5)


# Scales of a 1 m square template placed as a small plate (x, y, z): leaves, needles and blades of a few millimetres
# or less are commonly such a template scaled down.
SMALL_SCALES = {"1 m": (1.0, 1.0, 1.0), "4 mm": (4e-3, 4e-3, 4e-3), "1 mm": (1e-3, 1e-3, 1e-3),
                "0.1 mm": (1e-4, 1e-4, 1e-4), "needle 20 x 1 mm": (2e-2, 1e-3, 1e-3), "10 nm": (1e-8, 1e-8, 1e-8),
                "1 nm": (1e-9, 1e-9, 1e-9)}


@pytest.mark.parametrize("placed", ["added", "updated"])
@pytest.mark.parametrize("scale", sorted(SMALL_SCALES))
def test_a_template_scaled_to_millimetres_is_traced_as_the_plate_it_makes(backend, scale, placed):
    """A grey 1 m square placed at a small scale, alone under a zenith sun, filling an orthographic view: every
    pixel reads the Lambertian rho E / pi (an instance scaled below 1.1 mm was left out of the CPU traversal, and
    Vulkan took a determinant below 2^-23 for singular; the CPU left out one scaled by 1e-8 or 1e-9). A plate under
    0.1 mm is seen from 5 m up, past where camera rays start."""
    sx, sy, sz = SMALL_SCALES[scale]
    xform = np.float32([sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0])
    scene, mesh = grey_square_mesh(backend, 0.5)
    scene.add_instance_xform(mesh, xform if placed == "added" else np.float32(np.eye(3, 4).ravel()))
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    camera = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5 * sx if sx >= 1e-4 else 5.0, 0, 0, 0, 1])
    scene.set_sensor(0, 2, 2, 0.9 * sx, 0.9 * sy, camera)
    scene.build()
    if placed == "updated":
        scene.update_instance_transform(0, xform)
        scene.refit_ias()
    np.testing.assert_allclose(backend.render(scene), REFLECTANCE * IRRADIANCE / math.pi, rtol=2e-5)


def leaves_over_ground(scene, sun, late=()):
    """A box of black-backed thin leaves in a turbid medium 1 m over a grey ground, under the sun; the media and the
    sun named in late are set after the build (a nadir sun before it)."""
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([REFLECTANCE, 0.3, 0.1, 0.2, IRRADIANCE]))
    scene.add_material(0, 0)
    scene.add_material(13, 1)
    square = np.float32([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]])
    scene.add_instance(scene.add_mesh(square, np.float32([[0, 0, 1]] * 4), np.int32([[0, 1, 2], [0, 2, 3]]), 0),
                       0.0, 0.0, 0.0)
    corners, box = box_faces((-1.0, -1.0, 1.0), (1.0, 1.0, 3.0))
    scene.add_instance(scene.add_mesh(corners, flat_normals(corners, box), box, 1), 0.0, 0.0, 0.0)
    settings = {"media": lambda: scene.set_optical_turbid_media([1.5], [0], [1], [0.05], [-1, 0]),
                "sun": lambda: scene.set_emitter(0, np.float32(sun), 4)}
    if "sun" in late:
        scene.set_emitter(0, np.float32([0, 0, 1]), 4)
    for name, setting in settings.items():
        if name not in late:
            setting()
    scene.set_sensor(0, 4, 4, 4.0, 4.0, CAMERA)
    scene.build()
    for name in late:
        settings[name]()
    return scene


@pytest.mark.parametrize("late", [("media",), ("sun",), ("media", "sun")])
@pytest.mark.parametrize("sun", [(0.0, 0.0, 1.0), (0.5, 0.2, 0.8)])
def test_media_or_a_sun_set_on_a_built_scene_render_as_on_a_fresh_one(backend, late, sun):
    fresh = backend.render(leaves_over_ground(backend.new(), sun))
    assert np.all(np.isfinite(fresh)) and np.ptp(fresh) > 0
    np.testing.assert_array_equal(backend.render(leaves_over_ground(backend.new(), sun, late)), fresh)

"""Backward images of scenes with optical turbid media (leaf volumes) on the Vulkan backend."""

import importlib.util
import math
import pathlib

import numpy as np
import pytest

# The shapes of the CPU renderer's test scenes.
_spec = importlib.util.spec_from_file_location(
    "backward_scenes", pathlib.Path(__file__).parents[1] / "cpu" / "backward_scenes.py")
scenes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(scenes)
box, unit = scenes.box, scenes.unit

DIFFUSE, THIN_LEAF = 0, 13
SPHERICAL = 0
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])


def square(lo, hi, z):
    (x0, y0), (x1, y1) = lo, hi
    return np.float32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]])


def add_mesh(scene, vertices, triangles, material, translation=(0.0, 0.0, 0.0)):
    """One instance of a mesh whose vertex normals point up (the Vulkan shaders need normals)."""
    normals = np.tile(np.float32([0, 0, 1]), (len(vertices), 1))
    mesh = scene.add_mesh(vertices, normals, triangles, material)
    scene.add_instance(mesh, *translation)


def nadir_camera(scene, size, pixels, center, height=10.0):
    cam = np.float32([1, 0, 0, center[0], 0, 1, 0, center[1], 0, 0, 1, height, 0, 0, 0, 1])
    scene.set_sensor(0, pixels, pixels, size, size, cam)


def black_leaf_slab(scene, density, leaf_size, height, sun_zenith):
    """A 1 x 1 periodic tile: white soil under a black-leaf slab filling the tile, sun of irradiance one."""
    scene.set_num_bands(1)
    soil = scene.add_material(DIFFUSE, 0)
    leaf = scene.add_material(THIN_LEAF, 1, [0.0, 0.0])
    scene.set_emitter(0, unit(sun_zenith, 30.0), 4)
    scene.upload_spectral_params(np.float32([1.0, 0.0, 0.0, 0.0, 1.0]))
    add_mesh(scene, square((0, 0), (1, 1), 0.0), QUAD, soil)
    add_mesh(scene, *box((0.0, 0.0, 0.1), (1.0, 1.0, 0.1 + height)), leaf)
    scene.set_repetitive(6, 1.0, 1.0)
    scene.build()
    scene.set_optical_turbid_media(np.float32([density]), np.int32([SPHERICAL]), np.int32([1]),
                                   np.float32([leaf_size]), np.int32([-1, 0]))
    nadir_camera(scene, 1.0, 6, (0.5, 0.5))


def image_mean_and_error(result):
    image, error = result["payload"][..., 0], result["standard_error"][..., 0]
    return image.astype(np.float64).mean(), math.sqrt((error.astype(np.float64) ** 2).sum()) / image.size


@pytest.mark.parametrize("leaf_size,sun_zenith,expected", [
    # Sun and view at nadir: finite leaves let the sun through the gaps the view ray found.
    (0.1, 0.0, lambda u, h: math.exp(-0.5 * u * h) / math.pi),
    # Point leaves attenuate the sun and the view independently.
    (0.0, 0.0, lambda u, h: math.exp(-u * h) / math.pi),
    # An oblique sun crosses tile faces on its way out of the slab.
    (0.0, 40.0, lambda u, h: math.cos(math.radians(40.0)) / math.pi *
     math.exp(-0.5 * u * h * (1.0 + 1.0 / math.cos(math.radians(40.0))))),
])
def test_black_leaf_slab_over_white_soil(vk_scene, leaf_size, sun_zenith, expected):
    u, height = 1.2, 1.0
    black_leaf_slab(vk_scene, u, leaf_size, height, sun_zenith)
    result = vk_scene.simulate_backward(128, 4, ("radiance", "standard_error", "event_aov", "scattering_order"), 1)
    mean, se = image_mean_and_error(result)
    want = expected(u, height)
    assert abs(mean - want) < 4 * se
    assert se < 0.03 * want
    # Only the soil reflects: the sun light is all surface light of the first order.
    np.testing.assert_allclose(result["event_aov"]["surface"], result["payload"], rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(result["scattering_order"][1], result["payload"], rtol=1e-5, atol=1e-7)


def turbid_crown(scene, bands, thermal=False, camera_height=10.0):
    """A periodic tile of soil, a thin leaf and a box crown of grey leaves (0.2 to 1.1 m high) under sun and
    sky."""
    scene.set_num_bands(bands)
    wave = np.linspace(0.0, 1.0, bands)
    soil = list(0.15 + 0.2 * wave)
    leaf = list(0.3 + 0.2 * wave) + list(0.25 + 0.2 * wave) + list(0.3 + 0.1 * wave)
    sun = list(1.0 + 0.5 * wave)
    sky = list(0.05 + 0.02 * wave)
    scene.add_material(DIFFUSE, 0, [0.0, 0.0, 290.0, 300.0, 285.0] if thermal else [])
    scene.add_material(THIN_LEAF, bands, [0.35, 0.3, 295.0])
    scene.add_material(THIN_LEAF, bands, [0.35, 0.3])
    scene.set_emitter(0, unit(35.0, 20.0), 4 * bands)
    scene.set_sky(5 * bands)
    scene.upload_spectral_params(np.float32(soil + leaf + sun + sky))
    add_mesh(scene, square((0, 0), (2, 2), 0.0), QUAD, 0)
    add_mesh(scene, square((0.2, 1.2), (0.7, 1.7), 0.6), QUAD, 1)
    add_mesh(scene, *box((0.6, 0.3, 0.2), (1.8, 1.3, 1.1)), 2)
    scene.set_repetitive(3, 2.0, 2.0)
    scene.build()
    scene.set_optical_turbid_media(np.float32([1.5]), np.int32([SPHERICAL]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, -1, 0]))
    nadir_camera(scene, 2.0, 6, (1.0, 1.0), camera_height)


def assert_images_agree(cpu, vk):
    bound = 4.0 * np.sqrt(cpu["standard_error"] ** 2 + vk["standard_error"] ** 2) + 1e-6
    assert cpu["payload"].mean() > 1e-3
    assert (np.abs(cpu["payload"] - vk["payload"]) <= bound).all()


# A camera above the scene starts its rays in no medium; one inside the crown starts some in it.
@pytest.mark.parametrize("bands,camera_height", [(2, 10.0), (20, 10.0), (2, 0.8)])
def test_turbid_crown_agrees_with_the_cpu_renderer(vora, vk_scene, bands, camera_height):
    cpu = vora.EmbreeSceneManager()
    turbid_crown(cpu, bands, camera_height=camera_height)
    turbid_crown(vk_scene, bands, camera_height=camera_height)
    outputs = ("radiance", "standard_error")
    a = vora.simulate_cpu(cpu, 96, 6, None, outputs)
    b = vk_scene.simulate_backward(96, 6, outputs + ("event_aov", "scattering_order"), 2)
    assert_images_agree(a, b)
    events = b["event_aov"]
    np.testing.assert_allclose(sum(events.values()), b["payload"], rtol=1e-4, atol=1e-6)
    assert events["medium"].mean() > 0.0 and events["surface"].mean() > 0.0 and events["emission"].max() == 0.0
    np.testing.assert_allclose(b["scattering_order"].sum(0), b["payload"], rtol=1e-4, atol=1e-6)


def set_thermal(scene):
    scene.set_thermal_mode(True, [9000.0, 11000.0])
    # The crown instance (2) has its own temperatures; the others keep their materials'.
    scene.set_instance_turbid_thermal_state(np.float32([0, 0, 303.0]), np.float32([0, 0, 291.0]),
                                            np.float32([0, 0, 0.4]), np.float32([0, 0, 0.97]))


def set_sif(scene):
    scene.set_sif_only_mode(True)
    scene.set_instance_sif_spectra(np.float32([0.0, 0.0, 0.02, 0.0, 0.0, 0.05]), 2)


@pytest.mark.parametrize("emission", [set_thermal, set_sif])
def test_turbid_crown_emission_agrees_with_the_cpu_renderer(vora, vk_scene, emission):
    cpu = vora.EmbreeSceneManager()
    for scene in (cpu, vk_scene):
        turbid_crown(scene, 2, thermal=True)
        emission(scene)
    outputs = ("radiance", "standard_error")
    a = vora.simulate_cpu(cpu, 64, 6, None, outputs)
    b = vk_scene.simulate_backward(64, 6, outputs + ("event_aov",), 0)
    assert_images_agree(a, b)
    assert b["event_aov"]["emission"].mean() > 0.0

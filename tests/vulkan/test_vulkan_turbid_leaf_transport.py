import math

import numpy as np
import pytest

from turbid_leaf_requests import (COPIES, EMPTY, NO_NORMALS, NORMALS, POINTS, REFUSALS, THERMAL,
                                 assert_beers_law_sunlit_probability, assert_open_sky_exact, assert_transports_agree,
                                 build_crown, crown_args)


class Backend:
    """One backend's crown scene and its transport entry point."""

    def __init__(self, name, scene, run):
        self.name, self.scene, self.run = name, scene, run
        self.crown = build_crown(scene)

    def __call__(self, points=((0, 0, 1.5),), normals=((0, 0, 1),), copies=1, **overrides):
        return self.run(self.scene, **crown_args(points, normals, self.crown, copies, **overrides))


def make_backend(name, vora, request):
    if name == "cpu":
        return Backend(name, vora.EmbreeSceneManager(), vora.run_turbid_leaf_rrt_cpu)
    scene_args = (request.getfixturevalue("vulkan_context"), request.getfixturevalue("trace_shader"))
    backend = Backend(name, vora.VulkanSceneManager(*scene_args), lambda s, **args: s.run_turbid_leaf_rrt_gpu(**args))
    backend.scene_args = scene_args
    return backend


@pytest.fixture(params=["cpu", "vulkan"])
def leaf_backend(vora, request):
    return make_backend(request.param, vora, request)


@pytest.fixture
def both(vora, request):
    return make_backend("cpu", vora, request), make_backend("vulkan", vora, request)


N = len(POINTS) * COPIES


@pytest.mark.parametrize("extra", [
    {},
    dict(medium_ids=np.full(N, -1, np.int32), active_medium_offsets=np.arange(N + 1, dtype=np.int32),
         active_medium_ids=np.zeros(N, np.int32), active_instance_ids=np.zeros(N, np.int32)),
    dict(THERMAL, instance_lw_radiance=np.float32([140, 0]), instance_emissivity=np.float32([0.97, 0.3])),
    THERMAL,
], ids=["solar", "active-lists", "thermal", "thermal-defaults"])
def test_device_transport_agrees_with_the_cpu(both, extra):
    results = [b(POINTS, NORMALS, COPIES, **extra) for b in both]
    assert results[1]["_execution"]["executor"] == "vulkan.ray_query.turbid_leaf_rrt"
    assert results[1]["_execution"]["backend"] == "vulkan"
    assert_transports_agree(*results)


def test_sunlit_probability_follows_beers_law_on_the_device(vora, request):
    assert_beers_law_sunlit_probability(make_backend("vulkan", vora, request))


def test_open_sky_sample_gets_sun_and_sky_exactly(vora, request):
    assert_open_sky_exact(make_backend("vulkan", vora, request))


def test_empty_sample_set_on_both_backends(leaf_backend):
    payload = leaf_backend(np.zeros((0, 3)), np.zeros((0, 3)), n_bands=2)["payload"]
    assert [a.shape for a in payload] == [(2, 0)] * 4 + [(0,)]


@pytest.mark.parametrize("overrides, error, message", REFUSALS)
def test_requests_are_refused_alike_on_both_backends(leaf_backend, overrides, error, message):
    with pytest.raises(error, match=message):
        leaf_backend(**overrides)


@pytest.mark.parametrize("overrides, message", [
    (dict(n_bands=33, sun_irradiance=np.ones(33, np.float32), sky_diffuse_radiance=np.ones(33, np.float32),
          medium_reflectance=np.ones(33, np.float32), medium_back_reflectance=np.ones(33, np.float32),
          medium_transmittance=np.zeros(33, np.float32)), "supports 1 to 32 bands"),
    (dict(rays_per_sample=0), "rays_per_sample must be positive"),
    (dict(max_depth=0), "max_depth must be positive"),
    (dict(sun_irradiance=EMPTY), "sun/sky arrays must match n_bands"),
    (dict(sky_diffuse_radiance=EMPTY), "sun/sky arrays must match n_bands"),
    (dict(rays_per_sample=2**31 - 1, positions=np.zeros((3, 3), np.float32), normals=np.ones((3, 3), np.float32),
          medium_ids=np.zeros(3, np.int32), instance_ids=np.zeros(3, np.int32),
          active_medium_offsets=np.zeros(4, np.int32)), r"rays_per_sample \* n_samples \* n_bands must be below 2\^32"),
])
def test_device_limits(vora, request, overrides, message):
    vulkan = make_backend("vulkan", vora, request)
    with pytest.raises(ValueError, match=f"^Vulkan turbid leaf RRT {message}$"):
        vulkan(**overrides)


def test_unbuilt_device_scene_is_refused(vora, vulkan_context, trace_shader):
    scene = vora.VulkanSceneManager(vulkan_context, trace_shader)
    args = crown_args([(0, 0, 1)], [(0, 0, 1)], 0, medium_ids=np.int32([-1]), medium_reflectance=EMPTY,
                      medium_back_reflectance=EMPTY, medium_transmittance=EMPTY)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before turbid leaf reverse transport$"):
        scene.run_turbid_leaf_rrt_gpu(**args)


def test_scene_without_media_matches_the_cpu(both):
    """No media: one all-zero record and an unmapped material table are bound."""
    results = []
    for backend in both:
        scene = type(backend.scene)(*getattr(backend, "scene_args", ()))
        scene.add_material(0, -1, [0.3])
        ground = np.float32([[-6, -6, 0], [6, -6, 0], [6, 6, 0], [-6, 6, 0]])
        scene.add_instance(scene.add_mesh(ground, NO_NORMALS, np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0, 0.0)
        scene.build()
        results.append(backend.run(scene, **crown_args(POINTS, NORMALS, -1, medium_ids=np.full(3, -1, np.int32),
                                                        medium_reflectance=EMPTY, medium_back_reflectance=EMPTY,
                                                        medium_transmittance=EMPTY)))
    for k in range(5):
        np.testing.assert_allclose(results[1]["payload"][k], results[0]["payload"][k], rtol=1e-4, atol=1e-4)
    assert np.all(results[1]["payload"][1] > 0)  # the lit ground seen from below


def test_primitive_temperatures_feed_the_thermal_walk_alike(both):
    """Ground triangles at 310 K with emissivity 0.6 (the crown's boundary triangles never emit)."""
    for backend in both:
        backend.scene.set_primitive_temperatures(np.full(14, 310, np.float32))
        backend.scene.set_primitive_emissivities(np.full(14, 0.6, np.float32))
    extra = dict(THERMAL, instance_lw_radiance=np.float32([140, 0]), instance_emissivity=np.float32([0.97, 0.3]))
    cpu, vulkan = (b(POINTS, NORMALS, 4, **extra)["payload"] for b in both)
    np.testing.assert_allclose(vulkan[1], cpu[1], rtol=1e-3)
    assert np.all(vulkan[1] > 0)


def test_dispatch_past_65535_groups_covers_every_ray(vora, vk_scene):
    """2 x (65535 * 64 - 3) rays fill two grid rows of 65,535 groups; the second row holds sample 1. Open sky
    gives pi L on both faces."""
    vk_scene.add_material(0, -1, [0.2])
    far = np.float32([[100, 100, -5], [101, 100, -5], [100, 101, -5]])
    vk_scene.add_instance(vk_scene.add_mesh(far, NO_NORMALS, np.int32([[0, 1, 2]]), 0), 0.0, 0.0, 0.0)
    vk_scene.build()
    args = crown_args([(0, 0, 0), (1, 0, 0)], [(0, 0, 1), (0, 1, 0)], -1, medium_ids=np.full(2, -1, np.int32),
                      n_bands=1, rays_per_sample=65535 * 64 - 3, max_depth=1, sun_irradiance=np.float32([0]),
                      sky_diffuse_radiance=np.float32([10]), medium_reflectance=EMPTY,
                      medium_back_reflectance=EMPTY, medium_transmittance=EMPTY)
    top, bottom = vk_scene.run_turbid_leaf_rrt_gpu(**args)["payload"][:2]
    np.testing.assert_allclose(top, np.full((1, 2), 10 * math.pi), rtol=1e-3)
    np.testing.assert_allclose(bottom, np.full((1, 2), 10 * math.pi), rtol=1e-3)

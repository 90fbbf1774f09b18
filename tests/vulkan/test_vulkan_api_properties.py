"""Property checks of the Vulkan scene class: random small scenes, extreme
transforms and extreme counts give a well-formed result or a Python exception,
never a crash, a hang or a NaN from finite input."""
import numpy as np
import pytest

from api_properties import (CAMERA, check_callbacks_that_change_the_scene, check_extreme_counts, check_extreme_transforms,
                            check_geometry_changes, check_random_scenes, lit_triangle)


def renders(scene, bands, progress=None):
    """Every Vulkan simulation on the scene with small work counts."""
    def energy_balance_multiband():
        sun = np.full(bands, 1000.0, np.float32)
        return scene.run_energy_balance_multiband_gpu(bands, 4, sun, 0.1 * sun, 0.0, 0.0, 1.0, True)

    return {
        "backward": lambda: scene.simulate_backward(2, 4, ("radiance", "standard_error", "event_aov",
                                                           "scattering_order"), 2),
        "brf": lambda: scene.simulate_brf(np.float32([0, 0, 1]), 2000, 4, progress),
        "forward": lambda: scene.simulate_forward_radiation(2, 2, np.float32([-1.0, 0.5, 6.0]), 300, bands,
                                                            per_leaf=True, decompose=True, progress=progress),
        "flux": lambda: scene.simulate_flux(2, 2, 300, bands, decompose=True, progress=progress),
        "lidar": lambda: scene.simulate_lidar(np.float32([0.5, 0.5, 8, 1, 1, 8]), np.float32([0, 0, -1, 0.1, 0, -1]),
                                              2, beam_samples_per_dim=2, max_range=20.0),
        "lidar_direct": lambda: scene.simulate_lidar(np.float32([0.5, 0.5, 8]), np.float32([0, 0, -1]), 1,
                                                     beam_samples_per_dim=2, max_range=20.0, direct_mode=True),
        "energy_balance": lambda: scene.run_energy_balance_gpu(0, 4, 1000.0, 30.0, 300.0, 0.0, 0.0, 1.0, True),
        "energy_balance_multiband": energy_balance_multiband,
        "trace": lambda: scene.trace_closest(np.float32([[0.5, 0.5, 8], [0, 0, -8]]),
                                             np.float32([[0, 0, -1], [0, 0, 1]])),
        "tables": lambda: scene.primitive_geometry(),
    }


@pytest.fixture
def new_scene(vora, vulkan_context, trace_shader):
    return lambda: vora.VulkanSceneManager(vulkan_context, trace_shader)


def test_random_small_scenes(new_scene):
    check_random_scenes(new_scene, renders)


def test_scenes_with_extreme_transforms(new_scene):
    check_extreme_transforms(new_scene, renders)


def test_scenes_changed_after_their_build(new_scene):
    check_geometry_changes(new_scene, renders, ["tables"])


def test_callbacks_that_change_the_scene(new_scene):
    check_callbacks_that_change_the_scene(new_scene, renders, ["brf", "forward", "flux"])


def test_extreme_counts(new_scene):
    scene = lit_triangle(new_scene())
    calls = [
        lambda n, k: scene.simulate_backward(k, n, ("scattering_order",), n),
        lambda n, k: scene.simulate_backward(1, k, ("scattering_order",), n),
        lambda n, k: scene.simulate_forward_radiation(n, k, np.float32([0, 2]), k, 1),
        lambda n, k: scene.simulate_forward_radiation(k, 1, np.float32([0, 2]), 100, n),
        lambda n, k: scene.simulate_flux(n, k, 100, 1),
        lambda n, k: scene.simulate_flux(1, 1, k, n, max_depth=n),
        lambda n, k: scene.simulate_brf(np.float32([0, 0, 1]), k, n),
        lambda n, k: scene.simulate_lidar(np.float32([1, 1, 5]), np.float32([0, 0, -1]), k, beam_samples_per_dim=n,
                                          max_range=10.0),
        lambda n, k: scene.simulate_lidar(np.float32([1, 1, 5]), np.float32([0, 0, -1]), 1,
                                          max_returns_per_pulse=n, num_wavelengths=k, direct_mode=True),
        lambda n, k: scene.run_energy_balance_gpu(0, n, 1000.0, 30.0, 300.0, 0.0, 0.0, 1.0, True),
        lambda n, k: scene.run_energy_balance_multiband_gpu(k, n, np.float32([1000.0]), np.float32([30.0]), 0.0, 0.0,
                                                            1.0, True, max_depth=n),
        lambda n, k: scene.set_sensor(0, n, k, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel()),
        lambda n, k: scene.set_num_bands(n),
    ]

    def reset():
        scene.set_num_bands(1)
        scene.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)

    check_extreme_counts(calls, reset)

"""Property checks of the OptiX scene class and Simulator: random small
scenes, extreme transforms and extreme counts give a well-formed result or a
Python exception, never a crash, a hang or a NaN from finite input."""
import numpy as np
import pytest

from api_properties import (CAMERA, check_callbacks_that_change_the_scene, check_extreme_counts, check_extreme_transforms,
                            check_geometry_changes, check_random_scenes, lit_triangle)


def simulations(simulator):
    """Every Simulator launch on a scene with small work counts."""
    def renders(scene, bands, progress=None):
        return {
            "backward": lambda: simulator.simulate(scene, 2, 4, progress, ["radiance", "standard_error", "event_aov",
                                                                       "scattering_order"], 2),
            "forward": lambda: simulator.simulate_forward(scene, 2, 2, np.float32([-1.0, 0.5, 6.0]), 300, bands,
                                                          per_leaf=True, brf_directions=np.float32([0, 0, 1]),
                                                          num_brf_dirs=1, progress=progress),
            "flux": lambda: simulator.simulate_flux(scene, 2, 2, 300, bands, decompose=True, progress=progress),
            "lidar": lambda: simulator.simulate_lidar(scene, np.float32([0.5, 0.5, 8, 1, 1, 8]),
                                                      np.float32([0, 0, -1, 0.1, 0, -1]), 2, beam_samples_per_dim=2,
                                                      max_range=20.0),
            "lidar_direct": lambda: simulator.simulate_lidar(scene, np.float32([0.5, 0.5, 8]), np.float32([0, 0, -1]),
                                                             1, beam_samples_per_dim=2, max_range=20.0,
                                                             direct_mode=True),
            "energy_balance": lambda: simulator.run_energy_balance(scene, 0, 4, 1000.0, 30.0, 300.0, 0.0, 0.0, 1.0,
                                                                   True),
        }

    return renders


@pytest.fixture
def new_scene(vora, context):
    return lambda: vora.SceneManager(context)


def test_random_small_scenes(new_scene, simulator):
    check_random_scenes(new_scene, simulations(simulator))


def test_scenes_with_extreme_transforms(new_scene, simulator):
    check_extreme_transforms(new_scene, simulations(simulator))


def test_scenes_changed_after_their_build(new_scene, simulator):
    check_geometry_changes(new_scene, simulations(simulator))


def test_callbacks_that_change_the_scene(new_scene, simulator):
    check_callbacks_that_change_the_scene(new_scene, simulations(simulator), ["backward", "forward", "flux"])


def test_extreme_counts(new_scene, simulator):
    scene = lit_triangle(new_scene())
    calls = [
        lambda n, k: simulator.simulate(scene, k, n, None, ["scattering_order"], n),
        lambda n, k: simulator.simulate(scene, 1, k, None, ["scattering_order"], n),
        lambda n, k: simulator.simulate_forward(scene, n, k, np.float32([0, 2]), k, 1),
        lambda n, k: simulator.simulate_forward(scene, k, 1, np.float32([0, 2]), 100, n),
        lambda n, k: simulator.simulate_flux(scene, n, k, 100, 1),
        lambda n, k: simulator.simulate_flux(scene, 1, 1, k, n, max_depth=n),
        lambda n, k: simulator.simulate_lidar(scene, np.float32([1, 1, 5]), np.float32([0, 0, -1]), k,
                                              beam_samples_per_dim=n, max_range=10.0),
        lambda n, k: simulator.simulate_lidar(scene, np.float32([1, 1, 5]), np.float32([0, 0, -1]), 1,
                                              max_returns_per_pulse=n, num_wavelengths=k, direct_mode=True),
        lambda n, k: simulator.run_energy_balance(scene, 0, n, 1000.0, 30.0, 300.0, 0.0, 0.0, 1.0, True),
        lambda n, k: scene.set_sensor(0, n, k, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel()),
        lambda n, k: scene.set_num_bands(n),
    ]

    def reset():
        scene.set_num_bands(1)
        scene.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)

    check_extreme_counts(calls, reset)

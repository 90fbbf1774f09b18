"""Property checks of the public Python API: random small scenes, malformed
arrays, extreme counts and callbacks that change the scene must give either a
well-formed result or a Python exception, never a crash, a hang or a NaN from
finite input. A crash ends the test process, which fails the run."""
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from api_properties import (BOUNDED, NO_NORMALS, check_callbacks_that_change_the_scene, check_extreme_counts,
                            check_extreme_transforms, check_geometry_changes, check_random_scenes, outcome)

def renders(vora, scene, bands, progress=None):
    """Every CPU renderer on the scene with small work counts."""
    return {
        "backward": lambda: vora.simulate_cpu(scene, 2, 4, progress, ["radiance", "standard_error", "event_aov",
                                                                      "scattering_order"], 2),
        "brf": lambda: vora.simulate_brf_cpu(scene, np.float32([0, 0, 1]), 2000, 4, progress),
        "forward": lambda: vora.simulate_forward_cpu(scene, 2, 2, np.float32([-1.0, 0.5, 6.0]), num_photons=300,
                                                     num_bands=bands, per_leaf=True, brf_directions=np.float32(
                                                         [0, 0, 1]), num_brf_dirs=1, progress=progress),
        "flux": lambda: vora.simulate_flux_cpu(scene, 2, 2, 300, bands, decompose=True, progress=progress),
        "lidar": lambda: vora.simulate_lidar_cpu(scene, np.float32([0.5, 0.5, 8, 1, 1, 8]),
                                                 np.float32([0, 0, -1, 0.1, 0, -1]), 2, beam_samples_per_dim=2,
                                                 max_range=20.0),
        "lidar_direct": lambda: vora.simulate_lidar_cpu(scene, np.float32([0.5, 0.5, 8]), np.float32([0, 0, -1]),
                                                        1, beam_samples_per_dim=2, max_range=20.0, direct_mode=True),
        "energy_balance": lambda: vora.run_energy_balance_cpu(scene, 4, 3),
        "energy_balance_multiband": lambda: vora.run_energy_balance_multiband_cpu(scene, bands, 4, 3),
        "trace": lambda: scene.trace_closest(np.float32([[0.5, 0.5, 8], [0, 0, -8]]), np.float32([[0, 0, -1],
                                                                                                  [0, 0, 1]])),
        "tables": lambda: scene.primitive_geometry(),
    }


@pytest.fixture(scope="module")
def api(vora):
    return vora


def test_random_small_scenes(api):
    check_random_scenes(api.EmbreeSceneManager, lambda scene, bands: renders(api, scene, bands))


def test_scenes_with_extreme_transforms(api):
    check_extreme_transforms(api.EmbreeSceneManager, lambda scene, bands: renders(api, scene, bands))


def test_scenes_changed_after_their_build(api):
    check_geometry_changes(api.EmbreeSceneManager, lambda scene, bands: renders(api, scene, bands), ["tables"])


ARRAYS = st.sampled_from([
    np.zeros(0, np.float32), np.zeros((0, 3), np.float32), np.zeros((2, 2), np.float32), np.ones(12, np.float32),
    np.ones((1, 12), np.float32), np.ones((3, 3), np.float64), np.full((2, 3), np.nan, np.float32),
    np.full((2, 3), -1, np.int32), np.full((2, 3), 2**31 - 1, np.int64), np.ones((2, 3, 1), np.float32),
    np.array(["a", "b"]), np.ones((4, 3), np.float32)[::2], np.ones((3, 4), np.float32).T,
])


def test_malformed_arrays(api, lit_plane):
    scene = lit_plane
    calls = [
        lambda a, b: scene.add_mesh(a, NO_NORMALS, b),
        lambda a, b: scene.add_mesh(a, a, b),
        lambda a, b: scene.add_instance_xform(0, a),
        lambda a, b: scene.add_instances_xform(0, a),
        lambda a, b: scene.update_instance_transform(0, a),
        lambda a, b: scene.upload_spectral_params(a),
        lambda a, b: scene.set_emitter(0, a, 0),
        lambda a, b: scene.set_sensor(0, 2, 2, 1.0, 1.0, a),
        lambda a, b: scene.trace_closest(a, b),
        lambda a, b: scene.set_primitive_emissivities(a),
        lambda a, b: scene.set_primitive_temperatures(a),
        lambda a, b: scene.set_primitive_sif_spectra(a, 1),
        lambda a, b: scene.set_instance_sif_spectra(a, 2),
        lambda a, b: scene.set_instance_turbid_thermal_state(a, a, a, b),
        lambda a, b: scene.set_optical_turbid_media(a, b, b, a, b),
        lambda a, b: api.simulate_brf_cpu(scene, a, 100, 2),
        lambda a, b: api.simulate_forward_cpu(scene, 1, 1, a, num_photons=100, brf_directions=b, num_brf_dirs=1),
        lambda a, b: api.simulate_lidar_cpu(scene, a, b, 2, beam_samples_per_dim=1, max_range=5.0),
        lambda a, b: api.make_sphere(1.0, a, 1),
        lambda a, b: api._evaluate_microwave_soil(5e9, a, b, True),
        lambda a, b: api._evaluate_microwave_soil_reflectivity(5e9, a, b),
        lambda a, b: api._evaluate_microwave_trunk(5e9, a, b),
    ]

    @BOUNDED
    @given(st.sampled_from(range(len(calls))), ARRAYS, ARRAYS)
    def check(index, a, b):
        outcome(lambda: calls[index](a, b), False)
        # The scene still answers afterwards.
        outcome(lambda: scene.build(), False)
        assert scene.trace_closest(np.float32([[0.2, 0.2, 1]]), np.float32([[0, 0, -1]]))["hit"].shape == (1,)

    check()


def test_extreme_counts(api, lit_plane):
    scene = lit_plane
    calls = [
        lambda n, k: api.simulate_cpu(scene, k, n, None, ["scattering_order"], n),
        lambda n, k: api.simulate_cpu(scene, 1, k, None, ["scattering_order"], n),
        lambda n, k: api.simulate_forward_cpu(scene, n, k, np.float32([0, 2]), num_photons=k, num_bands=1),
        lambda n, k: api.simulate_forward_cpu(scene, k, 1, np.float32([0, 2]), num_photons=100, num_bands=n),
        lambda n, k: api.simulate_flux_cpu(scene, n, k, 100, 1),
        lambda n, k: api.simulate_flux_cpu(scene, 1, 1, k, n, max_depth=n),
        lambda n, k: api.simulate_brf_cpu(scene, np.float32([0, 0, 1]), k, n),
        lambda n, k: api.simulate_lidar_cpu(scene, np.float32([1, 1, 5]), np.float32([0, 0, -1]), k,
                                            beam_samples_per_dim=n, max_range=10.0),
        lambda n, k: api.simulate_lidar_cpu(scene, np.float32([1, 1, 5]), np.float32([0, 0, -1]), 1,
                                            max_returns_per_pulse=n, num_wavelengths=k, direct_mode=True),
        lambda n, k: api.run_energy_balance_cpu(scene, k, n),
        lambda n, k: api.run_energy_balance_multiband_cpu(scene, k, k, n),
        lambda n, k: scene.set_sensor(0, n, k, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel()),
        lambda n, k: scene.set_num_bands(n),
        lambda n, k: api.make_cylinder(1.0, 1.0, n),
        lambda n, k: api.make_sphere(1.0, [0, 0, 0], n),
    ]

    def reset():
        # Restores what the setters may have changed.
        scene.set_num_bands(1)
        scene.set_sensor(0, 2, 2, 4.0, 4.0, np.float32([1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 5, 0, 0, 0, 1]))

    check_extreme_counts(calls, reset)


def test_callbacks_that_change_the_scene(api):
    check_callbacks_that_change_the_scene(api.EmbreeSceneManager,
                                          lambda scene, bands, progress: renders(api, scene, bands, progress),
                                          ["backward", "brf", "forward", "flux"])

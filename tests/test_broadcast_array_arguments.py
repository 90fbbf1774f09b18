"""Array arguments whose length another argument or the scene sets are refused from their shape, before their
values are copied: a broadcast view of 2^27 elements (512 MB as float32, free as a view) costs neither the copy's
time nor its memory. The refusal is the ValueError a short array of the wrong length gets."""
import time
from pathlib import Path

import numpy as np
import pytest

N = 1 << 27
SQUARE = np.float32([[-2, -2, 0], [2, -2, 0], [2, 2, 0], [-2, 2, 0]])
UP = np.float32([[0, 0, 1]] * 4)
TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])


def rows(values):
    return np.broadcast_to(np.float32(values), (N // len(values), len(values)))


def flat(value):
    return np.broadcast_to(np.float32(value), (N,))


def square_scene(scene):
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(SQUARE, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


@pytest.fixture(scope="module")
def backends(vora):
    root = Path(vora.__file__).resolve().parent
    optix = vora.OptiXContext(0)
    vulkan = vora.VulkanContext(0)
    simulator = vora.Simulator(optix, str(root / "ptx"))
    return {"cpu": (square_scene(vora.EmbreeSceneManager()), None),
            "vulkan": (square_scene(vora.VulkanSceneManager(vulkan, str(root / "shaders" / "trace_closest.spv"))),
                       None),
            "optix": (square_scene(vora.SceneManager(optix)), simulator)}


def lidar(vora, backend, scene, simulator, origins, directions, count):
    if backend == "cpu":
        return vora.simulate_lidar_cpu(scene, origins, directions, count)
    if backend == "vulkan":
        return scene.simulate_lidar(origins, directions, count)
    return simulator.simulate_lidar(scene, origins, directions, count)


# (backends, call, the refusal's text); each call passes one huge broadcast array.
CASES = [
    (("cpu", "vulkan"), lambda v, b, s, sim: s.trace_closest(rows([0, 0, 5]), np.float32([[0, 0, -1]])),
     r"origins and directions must have matching shape \(N, 3\)"),
    (("cpu", "vulkan"), lambda v, b, s, sim: s.trace_closest(np.float32([[0, 0, 5]]), rows([0, 0, -1])),
     r"origins and directions must have matching shape \(N, 3\)"),
    (("cpu", "vulkan", "optix"), lambda v, b, s, sim: s.add_mesh(SQUARE, rows([0, 0, 1]), TRIANGLES, 0),
     "mesh normals must be empty or have one entry per vertex"),
    (("cpu", "vulkan", "optix"), lambda v, b, s, sim: s.set_primitive_temperatures(flat(300.0)),
     r"primitive temperature count must equal n_primitives\(\)|array length 134217728 does not match n_primitives"),
    (("cpu", "vulkan", "optix"), lambda v, b, s, sim: s.set_primitive_emissivities(flat(0.9)),
     r"primitive emissivity count must equal n_primitives\(\)|array length 134217728 does not match n_primitives"),
    (("cpu", "vulkan", "optix"), lambda v, b, s, sim: s.set_primitive_sif_spectra(flat(0.1), 1),
     r"SIF spectrum size must equal bands \* n_primitives\(\)|array length 134217728 != n_sif_bands"),
    (("cpu", "vulkan", "optix"), lambda v, b, s, sim: s.add_instance_xform(0, flat(1.0)),
     r"xform must have shape \(12,\)|transform must contain 12 floats"),
    (("cpu", "vulkan", "optix"), lambda v, b, s, sim: s.update_instance_transform(0, flat(1.0)),
     r"xform must have shape \(12,\)|transform must contain 12 floats"),
    (("cpu", "vulkan", "optix"), lambda v, b, s, sim: lidar(v, b, s, sim, flat(1.0), np.float32([0, 0, -1]), 1),
     "pulse_origins and pulse_directions must be flat arrays with num_pulses \\* 3 values"),
    (("cpu", "vulkan", "optix"), lambda v, b, s, sim: lidar(v, b, s, sim, np.float32([0, 0, 9]), flat(1.0), 1),
     "pulse_origins and pulse_directions must be flat arrays with num_pulses \\* 3 values"),
]


@pytest.mark.parametrize("backend,case", [(backend, case) for case, (names, _, _) in enumerate(CASES)
                                          for backend in names])
def test_a_broadcast_array_of_the_wrong_length_is_refused_without_a_copy(vora, backends, peak_memory_growth,
                                                                       backend, case):
    _, call, text = CASES[case]
    scene, simulator = backends[backend]
    elapsed = []

    def refused():
        start = time.monotonic()
        with pytest.raises(ValueError, match=text):
            call(vora, backend, scene, simulator)
        elapsed.append(time.monotonic() - start)

    grown_kib = peak_memory_growth(refused)
    assert elapsed[0] < 0.5
    assert grown_kib < 50 * 1024


@pytest.mark.parametrize("backend", ["cpu", "vulkan", "optix"])
def test_views_of_the_right_length_still_read_as_their_values(vora, backends, backend):
    scene, _ = backends[backend]
    # A transposed (Fortran-ordered) float64 view and a broadcast row read as the C-ordered float32 values.
    temperatures = np.float64([[300.0, 310.0]]).T[:, 0]
    scene.set_primitive_temperatures(temperatures)
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), [300.0, 310.0])
    scene.set_primitive_temperatures(np.broadcast_to(np.float32(305.0), (2,)))
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), [305.0, 305.0])
    mesh = scene.add_mesh(SQUARE, np.broadcast_to(np.float32([0, 0, 1]), (4, 3)), TRIANGLES[:, ::-1], 0)
    assert mesh == 1

"""Request values that do not convert are refused with the key and the type expected, a camera matrix of
another rank with the argument and the shape expected, and an unknown output with the known names, on every
backend."""
from pathlib import Path

import numpy as np
import pytest

from coupled_process_requests import energy_request
from joint_requests import joint_request

BACKENDS = ["cpu", "vulkan", "optix"]


def physiology_request(n=2):
    request = {key: np.full(n, value) for key, value in dict(
        temperature=298.15, co2=400.0, relative_humidity=0.6, vpd=1000.0, pressure=101.325, wind=1.5, vcmax25=60.0,
        jmax25=110.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01, quantum_yield=0.5).items()}
    request.update(apar=np.full((n, 2), 300.0), max_iterations=50, tolerance=1e-3)
    return request


@pytest.fixture(scope="module")
def managers(vora):
    """An empty scene manager of each backend, and the OptiX simulator."""
    context = vora.OptiXContext()
    return {"cpu": vora.EmbreeSceneManager(),
            "vulkan": vora.VulkanSceneManager(vora.VulkanContext(), str(
                Path(vora.__file__).resolve().parent / "shaders" / "trace_closest.spv")),
            "optix": vora.SceneManager(context),
            "simulator": vora.Simulator(context, str(Path(vora.__file__).resolve().parent / "ptx"))}


@pytest.fixture(scope="module")
def runners(vora, managers):
    """Each backend's leaf-process and joint entry points, called with a request alone."""
    cpu, vulkan, optix_scene, simulator = (managers[k] for k in ("cpu", "vulkan", "optix", "simulator"))

    def on(name, *optix):
        return {"cpu": lambda r: getattr(vora, f"{name}_cpu")(cpu, r),
                "vulkan": lambda r: getattr(vora, f"{name}_vulkan")(vulkan, r),
                "optix": lambda r: getattr(vora, f"{name}_optix")(*optix, r)}

    return {
        "physiology": on("solve_physiology", simulator),
        "energy balance process": on("execute_energy_balance_process", simulator, optix_scene),
        "joint": {"cpu": lambda r: vora._execute_joint_thermo_physiology_embree(cpu, r),
                  "vulkan": lambda r: vora._execute_joint_thermo_physiology_vulkan(vulkan, r),
                  "optix": lambda r: vora._execute_joint_thermo_physiology_optix(simulator, optix_scene, r)},
    }


MATRIX = np.ones((2, 2))
# (workflow, request, key, bad value, expected type)
CASES = [
    ("physiology", physiology_request, "max_iterations", MATRIX, "int32"),
    ("physiology", physiology_request, "tolerance", "small", "float32"),
    ("physiology", physiology_request, "co2", ["a", "b"], "an array of float32"),
    ("energy balance process", energy_request, "n_samples", 4.5, "int32"),
    ("energy balance process", energy_request, "precomputed_shortwave", MATRIX, "bool"),
    ("energy balance process", energy_request, "material_emissivity", {"a": 1}, "an array of float32"),
    ("energy balance process", energy_request, "primitive_material_ids", ["x", "y"], "an array of int32"),
    ("joint", joint_request, "max_iterations", MATRIX, "int32"),
    ("joint", joint_request, "damping", "half", "float32"),
    ("joint", joint_request, "rays_per_element", 2**31, "int32"),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow, make, key, value, expected", CASES, ids=[f"{c[0]}-{c[2]}" for c in CASES])
def test_a_value_that_does_not_convert_names_its_key(runners, backend, workflow, make, key, value, expected):
    request = make()
    request[key] = value
    with pytest.raises((RuntimeError, ValueError, TypeError)) as raised:
        runners[workflow][backend](request)
    assert str(raised.value).startswith(f"{key}: expected {expected}")


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_microclimate_value_names_its_key(runners, backend):
    request = joint_request()
    request["microclimate"] = {**request["microclimate"], "co2": "ambient"}
    with pytest.raises(RuntimeError, match=r"^co2: expected float32, got str$"):
        runners["joint"][backend](request)


def test_a_scalar_cast_error_stays_a_runtime_error_with_the_value_type(runners):
    request = physiology_request()
    request["max_iterations"] = MATRIX
    with pytest.raises(RuntimeError, match=r"^max_iterations: expected int32, got numpy\.ndarray$"):
        runners["physiology"]["cpu"](request)


@pytest.mark.parametrize("backend, argument", [("cpu", "cam_xform"), ("vulkan", "camera_transform"),
                                               ("optix", "cam_xform")])
def test_a_square_camera_matrix_names_the_argument_and_the_flat_shape(managers, backend, argument):
    scene = managers[backend]
    with pytest.raises(ValueError) as raised:
        scene.set_sensor(1, 2, 2, 1.0, 1.0, np.eye(4, dtype=np.float32))
    assert str(raised.value).startswith("array has incorrect number of dimensions: 2; expected 1")
    assert f"({argument}: the 4 x 4 camera-to-world matrix as 16 values in row-major order" in str(raised.value)
    scene.set_sensor(1, 2, 2, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel())


def backward_render(vora, managers, backend):
    return {"cpu": lambda o: vora.simulate_cpu(managers["cpu"], 1, 1, None, o),
            "vulkan": lambda o: managers["vulkan"].simulate_backward(1, 1, o),
            "optix": lambda o: managers["simulator"].simulate(managers["optix"], 1, 1, None, o)}[backend]


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_unknown_output_lists_the_known_names(vora, managers, backend):
    with pytest.raises(ValueError, match=r"^unknown optical output name: foo \(known names: radiance, standard_error, "
                                         r"event_aov, scattering_order\)$"):
        backward_render(vora, managers, backend)(["radiance", "foo"])


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("outputs, got", [([1], "int"), (["radiance", None], "NoneType"), ([2.5], "float")])
def test_an_output_that_is_not_a_string_names_the_argument(vora, managers, backend, outputs, got):
    with pytest.raises(RuntimeError, match=rf"^outputs: expected str, got {got}$"):
        backward_render(vora, managers, backend)(outputs)

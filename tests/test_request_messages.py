"""Request values that do not convert are refused with the key and the type expected, a camera matrix of
another rank with the argument and the shape expected, an unknown output with the known names and an output that
is no string with the argument, on every backend; every value of another type, in every request dict, is refused
by its key."""
import importlib.util
import time
from pathlib import Path

import numpy as np
import pytest

from api_properties import unnamed_refusals, with_value
from coupled_process_requests import SQUARE, TRIANGLES, energy_request, leaf_request
from joint_requests import joint_request
from turbid_process_crowns import medium_cube
from turbid_residency_requests import config, crown_request, state_dict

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
    context, vulkan = vora.OptiXContext(), vora.VulkanContext()
    shader = str(Path(vora.__file__).resolve().parent / "shaders" / "trace_closest.spv")
    return {"cpu": vora.EmbreeSceneManager(),
            "vulkan": vora.VulkanSceneManager(vulkan, shader),
            "optix": vora.SceneManager(context),
            "simulator": vora.Simulator(context, str(Path(vora.__file__).resolve().parent / "ptx")),
            "vulkan_context": vulkan, "trace_shader": shader, "optix_context": context}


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


def _load(folder, name):
    found = importlib.util.spec_from_file_location(name, Path(__file__).parent / folder / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


tp = _load("turbid", "turbid_processes")


def unit_square(scene):
    scene.set_populate_primitive_soa(True)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(SQUARE, np.float32([[0, 0, 1]] * 4), TRIANGLES, 0), 0.0, 0.0, 0.0)
    scene.set_sky(1)
    scene.build()
    return scene


@pytest.fixture(scope="module")
def keyed_workflows(vora, hooks, managers):
    """Each backend's calls of every request-dict workflow, with a valid request of each: a unit square for the
    leaf processes and the joint request, a medium-filled cube holding a resident crown for the turbid ones."""
    cpu_crown = vora.EmbreeSceneManager()
    medium_cube(cpu_crown)
    domain = vora._build_turbid_domain_embree(cpu_crown, crown_request(1), config(16))["domain_id"]
    radiation = vora._execute_turbid_radiation_field_embree(cpu_crown, domain, tp.radiation_request())
    physiology = vora._execute_turbid_static_physiology_embree(cpu_crown, domain,
                                                              tp.physiology_request(radiation["state_token"]))
    simulator = managers["simulator"]
    scenes = {"cpu": (unit_square(vora.EmbreeSceneManager()), cpu_crown)}
    for backend, new_scene in (("vulkan", lambda: vora.VulkanSceneManager(managers["vulkan_context"],
                                                                          managers["trace_shader"])),
                               ("optix", lambda: vora.SceneManager(managers["optix_context"]))):
        crown = new_scene()
        medium_cube(crown)
        getattr(hooks, f"{backend}_commit_turbid_domains")(crown, cpu_crown, [domain])
        scenes[backend] = (unit_square(new_scene()), crown)
    leaf = {name: _load("process", module) for name, module in (("physiology", "test_physiology_solve"),
                                                                 ("static", "test_photosynthesis_static"),
                                                                 ("sif", "test_sif_process"),
                                                                 ("assembly", "test_sif_source_assembly"))}
    requests = {
        "solve_physiology": leaf["physiology"].physiology_request(dynamic=True),
        "execute_photosynthesis_process_static": leaf["static"].static_request(),
        "finalize_sif_process": leaf["sif"].sif_request(),
        "assemble_sif_source": leaf["assembly"].scene_sample()[0],
        "execute_photosynthesis_process_dynamic": leaf_request(conditional=True),
        "execute_energy_balance_process": energy_request(),
        "joint": joint_request(),
        "turbid radiation_field": tp.radiation_request(),
        "turbid static_physiology": tp.physiology_request(radiation["state_token"]),
        "turbid energy_balance": tp.energy_request(physiology["state_token"]),
        "domain request": crown_request(5),
        "domain config": config(16),
        "state": state_dict(16, [300.0] * 16),
    }

    def calls(backend):
        square, crown = scenes[backend]
        suffix = "embree" if backend == "cpu" else backend
        leaf_targets = {"cpu": (square,), "vulkan": (square,), "optix": (simulator,)}[backend]
        scene_targets = (square,) if backend != "optix" else (simulator, square)
        crown_targets = (crown,) if backend != "optix" else (simulator, crown)
        table = {}
        for name in list(requests)[:6]:
            function = getattr(vora, f"{name}_{'cpu' if backend == 'cpu' else backend}")
            targets = scene_targets if name in ("execute_photosynthesis_process_dynamic",
                                                "execute_energy_balance_process") else leaf_targets
            table[name] = (lambda f, t: lambda r: f(*t, r))(function, targets)
        table["joint"] = lambda r: getattr(vora, f"_execute_joint_thermo_physiology_{suffix}")(*scene_targets, r)
        for stage in ("radiation_field", "static_physiology", "energy_balance"):
            function = getattr(vora, f"_execute_turbid_{stage}_{suffix}")
            table[f"turbid {stage}"] = (lambda f: lambda r: f(*crown_targets, domain, r))(function)
        builds = getattr(vora, f"_build_turbid_domain_{suffix}")
        root = Path(vora.__file__).resolve().parent
        targets = {"cpu": (crown,),
                   "vulkan": (managers["vulkan_context"], crown, str(root / "shaders" / "turbid_sampling.spv")),
                   "optix": (managers["optix_context"], crown, str(root / "ptx" / "turbid_sampling.ptx"))}[backend]
        table["domain request"] = lambda r: builds(*targets, r, config(16))
        table["domain config"] = lambda r: builds(*targets, crown_request(6), r)
        table["state"] = lambda r: getattr(vora, f"_build_turbid_state_{suffix}")(crown, domain, r)
        return table

    return requests, {backend: calls(backend) for backend in BACKENDS}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow", ["solve_physiology", "execute_photosynthesis_process_static",
                                      "finalize_sif_process", "assemble_sif_source",
                                      "execute_photosynthesis_process_dynamic", "execute_energy_balance_process",
                                      "joint", "turbid radiation_field", "turbid static_physiology",
                                      "turbid energy_balance", "domain request", "domain config", "state"])
def test_every_value_of_another_type_is_refused_by_its_key(keyed_workflows, backend, workflow):
    # Every key of the request, nested ones included, against each value of another type than its own. The state
    # tokens are the system's own dicts, whose altered items make a stale token; only the token itself is swapped.
    requests, calls = keyed_workflows
    tokens = ("radiation_token", "source_token")
    assert unnamed_refusals(calls[backend][workflow], requests[workflow], skip=tokens) == []


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow, path, value, error, message", [
    ("solve_physiology", ("co2",), None, TypeError, "co2: expected an array of float32, got NoneType"),
    ("solve_physiology", ("co2",), np.ones((4, 1)), ValueError, "co2: physiology element inputs must be rank one"),
    ("assemble_sif_source", ("bounds_min",), None, TypeError, "bounds_min: expected an array of float32, got NoneType"),
    ("joint", ("microclimate",), None, TypeError, "microclimate: expected a dict: 'NoneType' object is not iterable"),
    ("joint", ("microclimate",), "warm", ValueError,
     "microclimate: expected a dict: dictionary update sequence element #0 has length 1; 2 is required"),
    ("turbid static_physiology", ("radiation_token",), 7, TypeError,
     "radiation_token: expected a dict: 'int' object is not iterable"),
    ("turbid radiation_field", ("owners",), {"a": 1}, TypeError,
     "owners: Object of type 'dict' is not an instance of 'sequence'"),
    ("turbid energy_balance", ("owners",), ["x"], TypeError, "owners: Turbid request owner must be a mapping"),
    ("domain request", ("components",), [3], TypeError, "components: Turbid component must be a mapping"),
    ("domain request", ("components", 0, "bounds_min"), {"x": 0}, TypeError,
     "bounds_min: Object of type 'dict' is not an instance of 'sequence'"),
    ("domain request", ("components", 0, "object_to_world"), None, TypeError,
     "object_to_world: Object of type 'NoneType' is not an instance of 'sequence'"),
    ("state", ("shaded",), 1.5, TypeError, "shaded: expected a dict: 'float' object is not iterable"),
], ids=lambda v: v if isinstance(v, str) and " " not in v and ":" not in v else None)
def test_a_refusal_names_the_key_before_its_reason(keyed_workflows, backend, workflow, path, value, error, message):
    requests, calls = keyed_workflows
    with pytest.raises(error) as raised:
        calls[backend][workflow](with_value(requests[workflow], path, value))
    assert str(raised.value) == message


def broadcast_rows(value, rows):
    """The value's first row repeated rows times: a view as large as that only in shape."""
    array = np.asarray(value)
    return np.broadcast_to(array[:1], (rows, *array.shape[1:]))


# (workflow, path, message start): a value 2**27 rows long only in shape.
LONG_VIEWS = [
    ("solve_physiology", ("wind",), "wind buffer length mismatch"),
    ("solve_physiology", ("leaf_width",), "leaf_width buffer length mismatch"),
    ("solve_physiology", ("apar",), "apar must have shape [element, band]: apar must have shape (4, band), one row per "
                                    "element of temperature, not (134217728, 2)"),
    ("execute_photosynthesis_process_static", ("material_active",), "material_active buffer length mismatch"),
    ("execute_photosynthesis_process_static", ("wavelengths",), "wavelengths buffer length mismatch"),
    ("execute_photosynthesis_process_static", ("absorbed_bottom",),
     "absorbed spectra must share shape [element, band]: absorbed_bottom must have the shape"),
    ("finalize_sif_process", ("material_ids",), "material_ids must have shape [element]"),
    ("finalize_sif_process", ("selected_band_indices",), "SIF selected-band count must be in [1, n_bands]"),
    ("assemble_sif_source", ("instance_ids",), "instance_ids must have shape [sample]"),
    ("assemble_sif_source", ("bounds_max",), "bounds arrays must have shape [instance, 3]: bounds_max must"),
    ("execute_photosynthesis_process_dynamic", ("emissivity",), "emissivity buffer length mismatch"),
    ("execute_photosynthesis_process_dynamic", ("apar_shaded",), "apar_shaded buffer length mismatch"),
    ("execute_energy_balance_process", ("material_emissivity",),
     "energy-balance material tables must have equal length: material_emissivity must hold 2 values"),
    ("execute_energy_balance_process", ("absorbed_shortwave_top",), "absorbed_shortwave_top buffer length mismatch"),
    ("joint", ("areas",), "areas must be a contiguous one-dimensional array"),
    ("joint", ("stable_ids",), "stable_ids must hold one value per element: it holds 134217728, the per-element "
                               "arrays hold"),
    ("turbid radiation_field", ("band_widths",), "band_widths must be a one-dimensional float array"),
    ("turbid radiation_field", ("wavelengths",), "wavelengths must hold one value per band: it holds 134217728, "
                                                 "band_widths, direct_irradiance and sky_radiance hold"),
    ("turbid radiation_field", ("owners", 0, "reflectance"), "owner reflectance must be a one-dimensional float array"),
    ("domain request", ("components", 0, "bounds_min"), "bounds_min must contain 3 values"),
    ("domain request", ("components", 0, "bounds_max"), "bounds_max must contain 3 values"),
    ("state", ("p_sun",), "p_sun must be a one-dimensional sample array"),
    ("state", ("sunlit", "temperature"), "sunlit.temperature must be a one-dimensional sample array"),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow, path, message", LONG_VIEWS, ids=[f"{c[0]}-{c[1][-1]}" for c in LONG_VIEWS])
def test_a_value_long_only_in_shape_is_refused_before_it_is_copied(keyed_workflows, peak_memory_growth, backend,
                                                                   workflow, path, message):
    # A copy of the 2**27-row view would take 512 MiB or more.
    requests, calls = keyed_workflows
    value = requests[workflow]
    for step in path:
        value = value[step]
    request = with_value(requests[workflow], path, broadcast_rows(value, 2**27))
    raised = []

    def call():
        with pytest.raises(ValueError) as refusal:
            calls[backend][workflow](request)
        raised.append(str(refusal.value))

    assert peak_memory_growth(call) < 8 * 1024
    assert raised[0].startswith(message)


def test_a_conversion_beyond_the_address_space_raises_memory_error_naming_the_key(run_child):
    outcome = run_child("""
        import resource
        import numpy as np
        import vora_gpu as vora
        n = 2**31 + 5
        request = {key: np.broadcast_to(np.float64(value), (n,)) for key, value in dict(
            temperature=298.15, co2=400.0, relative_humidity=0.6, vpd=1000.0, pressure=101.325, wind=1.5,
            vcmax25=60.0, jmax25=110.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01,
            quantum_yield=0.5).items()}
        request.update(apar=np.broadcast_to(np.float64(300.0), (n, 1)), max_iterations=50, tolerance=1e-3)
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + 3000 * 2**20, size + 3000 * 2**20))
        try:
            vora.solve_physiology_cpu(vora.EmbreeSceneManager(), request)
            report("answered")
        except Exception as error:
            report(type(error).__name__, str(error).split(": ")[0])
    """)
    assert outcome == ["MemoryError apar"]


# (workflow, path, name in the refusal)
COMPLEX_VALUES = [
    ("solve_physiology", ("co2",), "co2"),
    ("solve_physiology", ("apar",), "apar"),
    ("execute_photosynthesis_process_static", ("material_active",), "material_active"),
    ("finalize_sif_process", ("selected_band_indices",), "selected_band_indices"),
    ("assemble_sif_source", ("positions",), "positions"),
    ("execute_photosynthesis_process_dynamic", ("fluorescent",), "fluorescent"),
    ("execute_photosynthesis_process_dynamic", ("apar",), "apar"),
    ("execute_energy_balance_process", ("material_emissivity",), "material_emissivity"),
    ("execute_energy_balance_process", ("primitive_material_ids",), "primitive_material_ids"),
    ("joint", ("areas",), "areas"),
    ("joint", ("stable_ids",), "stable_ids"),
    ("turbid radiation_field", ("wavelengths",), "wavelengths"),
    ("turbid radiation_field", ("owners", 0, "transmittance"), "owner transmittance"),
    ("state", ("p_sun",), "p_sun"),
    ("state", ("shaded", "an"), "shaded.an"),
    ("domain request", ("vertices",), "vertices"),
    ("domain request", ("triangles",), "triangles"),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow, path, name", COMPLEX_VALUES, ids=[f"{c[0]}-{c[1][-1]}" for c in COMPLEX_VALUES])
def test_a_complex_array_is_refused_by_its_key(keyed_workflows, backend, workflow, path, name):
    requests, calls = keyed_workflows
    value = requests[workflow]
    for step in path:
        value = value[step]
    request = with_value(requests[workflow], path, np.asarray(value) + 1j)
    with pytest.raises(TypeError, match=rf"^{name} must be real, not complex$"):
        calls[backend][workflow](request)


def with_rows(workflow, key, rows):
    return lambda requests: with_value(requests[workflow], (key,), np.asarray(requests[workflow][key])[rows])


def transposed(workflow, *keys):
    return lambda requests: {**requests[workflow], **{key: np.asarray(requests[workflow][key]).T for key in keys}}


BOUNDARY = "Turbid closed triangle boundary"
# (workflow, request of the wrong shape, the refusal)
WRONG_SHAPES = [
    ("execute_photosynthesis_process_static",
     transposed("execute_photosynthesis_process_static", "absorbed_top", "absorbed_bottom", "absorbed_direct"),
     "absorbed spectra must share shape [element, band]: absorbed_top must have shape (3, band), one row per element "
     "of material_ids, not (4, 3)"),
    ("finalize_sif_process", transposed("finalize_sif_process", "absorbed_top", "absorbed_bottom"),
     "absorbed_top and absorbed_bottom must have matching shape [element, band]: absorbed_top must have shape "
     "(4, band), one row per element of material_ids, not (3, 4)"),
    ("finalize_sif_process", lambda r: with_value(r["finalize_sif_process"], ("material_ids",), np.zeros(5, np.int32)),
     "material_ids must have shape [element]: (4,), one per row of absorbed_top, not (5,)"),
    ("solve_physiology", transposed("solve_physiology", "apar"),
     "apar must have shape [element, band]: apar must have shape (4, band), one row per element of temperature, "
     "not (2, 4)"),
    ("solve_physiology", lambda r: with_value(r["solve_physiology"], ("temperature",), np.full(5, 298.0)),
     "temperature must have shape [element] matching apar: (4,), not (5,)"),
    ("execute_photosynthesis_process_static",
     lambda r: with_value(r["execute_photosynthesis_process_static"], ("absorbed_bottom",), np.zeros((3, 5))),
     "absorbed spectra must share shape [element, band]: absorbed_bottom must have the shape (3, 4) of absorbed_top, "
     "not (3, 5)"),
    ("execute_photosynthesis_process_static",
     lambda r: with_value(r["execute_photosynthesis_process_static"], ("absorbed_top",), np.zeros(12)),
     "absorbed spectra must share shape [element, band]: absorbed_top must be rank two, not of shape (12,)"),
    ("execute_photosynthesis_process_static",
     lambda r: with_value(r["execute_photosynthesis_process_static"], ("material_active",), np.ones(2, np.uint8)),
     "material_active buffer length mismatch"),
    ("domain request", with_rows("domain request", "vertices", slice(0, 3)),
     f"{BOUNDARY} is missing geometry: vertices must hold at least 4 rows"),
    ("domain request", with_rows("domain request", "triangles", slice(0, 3)),
     f"{BOUNDARY} is missing geometry: triangles must hold at least 4 rows"),
    ("domain request", with_rows("domain request", "vertices", slice(0, 6)),
     f"{BOUNDARY} has invalid indices: triangles must index three distinct rows of vertices"),
    ("domain request", with_rows("domain request", "triangles", slice(1, None)),
     f"{BOUNDARY} is open: triangles must use every edge twice"),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow, make, message", WRONG_SHAPES, ids=range(len(WRONG_SHAPES)))
def test_an_array_of_the_wrong_shape_is_refused_by_its_key(keyed_workflows, backend, workflow, make, message):
    requests, calls = keyed_workflows
    with pytest.raises(ValueError) as raised:
        calls[backend][workflow](make(requests))
    assert str(raised.value) == message


KELVIN = "must be at least 150 K (a temperature in kelvin, not degrees Celsius)"
# (workflow, path, value in degrees Celsius, or 1 K, and the refusal)
CELSIUS = [
    ("solve_physiology", ("temperature",), 25.0,
     f"physiology input is outside its physical domain: temperature {KELVIN}, not 25 (element 0)"),
    ("solve_physiology", ("air_temperature",), 20.0,
     f"dynamic physiology input is outside its physical domain: air_temperature {KELVIN}, not 20 (element 0)"),
    ("execute_photosynthesis_process_static", ("temperature_sunlit",), 25.0,
     f"photosynthesis element input is outside its domain: temperature_sunlit {KELVIN}, not 25 (element 0)"),
    ("execute_photosynthesis_process_static", ("temperature_shaded",), 18.5,
     f"photosynthesis element input is outside its domain: temperature_shaded {KELVIN}, not 18.5 (element 0)"),
    ("execute_photosynthesis_process_dynamic", ("initial_temperature",), 22.0,
     f"dynamic photosynthesis element is outside its domain: initial_temperature {KELVIN}, not 22 (element 0)"),
    ("execute_photosynthesis_process_dynamic", ("air_temperature",), 23.0,
     f"dynamic photosynthesis scalar is outside its domain: air_temperature {KELVIN}, not 23"),
    ("joint", ("initial_temperature_shaded",), 24.0,
     f"joint physical coefficients are outside their domain: initial_temperature_shaded {KELVIN}, not 24 (element 0)"),
    ("joint", ("microclimate", "air_temperature"), 25.0,
     f"joint microclimate scalars are outside their domain: microclimate air_temperature {KELVIN}, not 25"),
    ("turbid static_physiology", ("owners", 0, "temperature_sunlit"), 1.0,
     f"invalid StaticPhysiology owner parameters: owner temperature_sunlit {KELVIN}, not 1 (owner 0)"),
    ("turbid static_physiology", ("owners", 0, "temperature_shaded"), 25.0,
     f"invalid StaticPhysiology owner parameters: owner temperature_shaded {KELVIN}, not 25 (owner 0)"),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow, path, value, message", CELSIUS, ids=[f"{c[0]}-{c[1][-1]}" for c in CELSIUS])
def test_a_leaf_or_air_temperature_below_150_kelvin_is_refused_by_its_key(keyed_workflows, backend, workflow, path,
                                                                          value, message):
    assert refusal_of(keyed_workflows, backend, workflow, path, value) == message


def refusal_of(keyed_workflows, backend, workflow, path, value):
    """The ValueError of the workflow's request with the value (every element of it, for an array) under path."""
    requests, calls = keyed_workflows
    given = requests[workflow]
    for step in path:
        given = given[step]
    wrong = np.full_like(given, value) if isinstance(given, np.ndarray) else value
    with pytest.raises(ValueError) as raised:
        calls[backend][workflow](with_value(requests[workflow], path, wrong))
    return str(raised.value)


# (workflow, path, a value only another unit gives, the refusal)
OTHER_UNITS = [
    ("joint", ("microclimate", "pressure"), 250.0, "joint microclimate scalars are outside their domain: microclimate "
     "pressure must be within [10, 200] (kPa, not Pa, hPa or MPa), not 250"),
    ("joint", ("leaf_width",), 8.0, "joint physical coefficients are outside their domain: leaf_width must be within "
     "(0, 5] (m, not cm or mm), not 8 (element 0)"),
    ("execute_photosynthesis_process_dynamic", ("leaf_width",), 30.0, "dynamic photosynthesis element is outside its "
     "domain: leaf_width must be within (0, 5] (m, not cm or mm), not 30 (element 0)"),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow, path, value, message", OTHER_UNITS, ids=[f"{c[0]}-{c[1][-1]}" for c in OTHER_UNITS])
def test_a_value_only_another_unit_gives_is_refused_by_its_key(keyed_workflows, backend, workflow, path, value,
                                                               message):
    assert refusal_of(keyed_workflows, backend, workflow, path, value) == message


# (workflow, key, refusal start): a key whose length sets the element count, one per triangle of the scene.
ELEMENT_COUNTS = [
    ("execute_energy_balance_process", "primitive_material_ids", "energy balance element count must match the scene"),
    ("execute_photosynthesis_process_dynamic", "active", "dynamic photosynthesis element count must match the scene"),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow, key, start", ELEMENT_COUNTS, ids=[c[1] for c in ELEMENT_COUNTS])
def test_an_element_count_other_than_the_scenes_is_refused_by_its_key_before_it_is_copied(keyed_workflows, backend,
                                                                                          workflow, key, start):
    # 2**19 int64 values (4 MiB) on the two-triangle square: every per-element table would be built from them.
    requests, calls = keyed_workflows
    request = with_value(requests[workflow], (key,), np.zeros(2**19, np.int64))
    began = time.process_time()
    with pytest.raises(ValueError) as raised:
        calls[backend][workflow](request)
    assert time.process_time() - began < 0.05
    assert str(raised.value) == f"{start}: {key} must hold one value per triangle of the scene (2), not 524288"

"""Caller code that runs in the middle of a call, on every backend: a request value whose conversion changes
the scene, an argument whose conversion frees an array argument before it, a progress callback or a signal
handler that edits or frees the array the render was given, and a daemon thread inside a call when the
interpreter exits. Each case runs in a child interpreter with Python's debug allocator, so that a crash fails
the case and not the run."""
import re
import textwrap

import pytest

# The child's tools: the three backends over one medium-filled unit cube holding a turbid crown, and a number
# whose conversion first runs an action.
PRELUDE = """
import sys
import threading
import time
from pathlib import Path

import numpy as np
import vora_gpu as vora
import _vora_testing as hooks

sys.path[:0] = [str(Path(vora.__file__).resolve().parent.parent / "tests"),
                str(Path(vora.__file__).resolve().parent.parent / "tests" / "turbid")]
import turbid_processes as tp
from turbid_process_crowns import medium_cube
from turbid_residency_requests import config, crown_request

ROOT = Path(vora.__file__).resolve().parent


class Converts:
    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return int(self.value)

    def __float__(self):
        self.action()
        return float(self.value)


def lit_square(scene):
    '''A grey square of side 4 at z = 0 under a nadir sun, an orthographic camera over it.'''
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    square = np.float32([[-2, -2, 0], [2, -2, 0], [2, 2, 0], [-2, 2, 0]])
    mesh = scene.add_mesh(square, np.float32([[0, 0, 1]] * 4), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    scene.set_sensor(0, 2, 2, 4.0, 4.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1]))
    scene.set_measurement_plane(1.0)
    scene.build()
    return scene


def numbers(value):
    if isinstance(value, dict):
        return [x for key in sorted(value) for x in numbers(value[key])]
    if isinstance(value, (list, tuple, np.ndarray)):
        return [x for item in value for x in numbers(item)]
    return [float(value)] if isinstance(value, (int, float, np.number)) else []


def agree(a, b):
    # Equal up to the order of the device's atomic sums.
    x, y = numbers(a), numbers(b)
    return len(x) == len(y) and np.allclose(x, y, rtol=1e-5, atol=1e-6)


def managers(name):
    '''(new scene manager, simulator or None) of a backend.'''
    if name == "cpu":
        return vora.EmbreeSceneManager, None
    if name == "vulkan":
        context = vora.VulkanContext(0)
        return lambda: vora.VulkanSceneManager(context, str(ROOT / "shaders" / "trace_closest.spv")), None
    context = vora.OptiXContext(0)
    return lambda: vora.SceneManager(context), vora.Simulator(context, str(ROOT / "ptx"))


def crown(name):
    '''call(stage, request) of the turbid processes on a crown of the backend, and recommit(), which commits
    domains to the same manager again (a new domain table).'''
    cpu = vora.EmbreeSceneManager()
    medium_cube(cpu)
    domain = vora._build_turbid_domain_embree(cpu, crown_request(1), config(16))["domain_id"]
    if name == "cpu":
        return (lambda stage, request: getattr(vora, f"_execute_turbid_{stage}_embree")(cpu, domain, request),
                lambda: vora._build_turbid_domain_embree(cpu, crown_request(2, 2.0), config(16)))
    new_scene, simulator = managers(name)
    scene = new_scene()
    medium_cube(scene)
    commit = getattr(hooks, f"{name}_commit_turbid_domains")
    commit(scene, cpu, [domain])
    targets = (scene,) if simulator is None else (simulator, scene)
    return (lambda stage, request: getattr(vora, f"_execute_turbid_{stage}_{name}")(*targets, domain, request),
            lambda: commit(scene, cpu, [domain]))
"""

BACKENDS = ["cpu", "vulkan", "optix"]


@pytest.fixture
def run_debug_child(run_child):
    def run(code):
        return run_child(PRELUDE + textwrap.dedent(code), debug_malloc=True)
    return run


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("stage,key,value", [("radiation_field", "rays_per_sample", 16),
                                             ("static_physiology", "tolerance", 0.01),
                                             ("energy_balance", "air_temperature", 295.0)])
def test_a_request_value_that_recommits_the_domain_gives_the_plain_answer(run_debug_child, backend, stage, key,
                                                                         value):
    # The conversion of one request value commits the domains again: the process runs on the new table.
    outcome = run_debug_child(f"""
        call, recommit = crown({backend!r})

        def chain(converted):
            def given(stage):
                return {{{key!r}: converted}} if stage == {stage!r} else {{}}
            token = call("radiation_field", tp.radiation_request(**given("radiation_field")))
            if {stage!r} == "radiation_field":
                return token
            token = call("static_physiology", tp.physiology_request(token["state_token"],
                                                                    **given("static_physiology")))
            if {stage!r} == "static_physiology":
                return token
            return call("energy_balance", tp.energy_request(token["state_token"], **given("energy_balance")))

        plain = chain({value!r})["groups"]
        try:
            report(agree(chain(Converts({value!r}, recommit))["groups"], plain))
        except Exception as error:
            report(type(error).__name__, error)
    """)
    assert outcome == ["True"]


LEAF_PROCESSES = """
import importlib.util
import joint_requests
import coupled_process_requests as coupled


def load(name):
    spec = importlib.util.spec_from_file_location(name, ROOT.parent / "tests" / "process" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


REQUESTS = {
    "solve_physiology": load("test_physiology_solve").physiology_request(dynamic=True),
    "execute_photosynthesis_process_static": load("test_photosynthesis_static").static_request(),
    "finalize_sif_process": load("test_sif_process").sif_request(),
    "assemble_sif_source": load("test_sif_source_assembly").scene_sample()[0],
    "execute_photosynthesis_process_dynamic": coupled.leaf_request(conditional=True),
    "execute_energy_balance_process": coupled.energy_request(),
    "_execute_joint_thermo_physiology": joint_requests.joint_request(),
}
# The functions that take the simulator alone on the OptiX backend.
SIMULATOR_ONLY = ("solve_physiology", "execute_photosynthesis_process_static", "finalize_sif_process",
                  "assemble_sif_source")


def unit_square(scene):
    scene.set_populate_primitive_soa(True)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    mesh = scene.add_mesh(coupled.SQUARE, np.float32([[0, 0, 1]] * 4), coupled.TRIANGLES, 0)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.set_sky(1)
    scene.build()
    return scene


def entry(name, backend, scene, simulator):
    suffix = {"cpu": "embree" if name.startswith("_") else "cpu"}.get(backend, backend)
    function = getattr(vora, f"{name}_{suffix}")
    if simulator is None:
        return lambda request: function(scene, request)
    if name in SIMULATOR_ONLY:
        return lambda request: function(simulator, request)
    return lambda request: function(simulator, scene, request)


def converting(value, action):
    # The value with its conversion running action: a number, or an object array whose first item is one.
    if isinstance(value, (bool, dict)):
        return None
    if isinstance(value, (int, float)):
        return Converts(value, action)
    array = np.asarray(value)
    if array.size == 0 or array.dtype.kind not in "iuf":
        return None
    items = array.astype(object)
    items.flat[0] = Converts(items.flat[0], action)
    return items
"""

CHANGES = ["scene.clear_for_reuse()", "unit_square(scene)", "scene.set_num_bands(3)"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_leaf_process_request_values_that_change_the_scene(run_debug_child, backend):
    # Each number of each request in turn converts while changing the scene the process runs on: the answer
    # is the plain one or a Python exception.
    outcome = run_debug_child(LEAF_PROCESSES + textwrap.dedent(f"""
        new_scene, simulator = managers({backend!r})
        differing = []
        for name, request in REQUESTS.items():
            if name.startswith("_") and {backend!r} != "cpu":
                continue  # the device joint process needs owners of a resident crown
            plain = entry(name, {backend!r}, unit_square(new_scene()), simulator)(request)
            for index, key in enumerate(request):
                change = {CHANGES!r}[index % {len(CHANGES)}]
                scene = unit_square(new_scene())
                value = converting(request[key], lambda: exec(change))
                if value is None:
                    continue
                try:
                    answer = entry(name, {backend!r}, scene, simulator)(dict(request, **{{key: value}}))
                except Exception:
                    continue
                if not agree(answer, plain):
                    differing.append((name, key, change))
        report(differing)
    """))
    assert outcome == ["[]"]


FREES_EARLIER_ARRAYS = """
class Truth:
    def __init__(self, value, action):
        self.value, self.action = value, action

    def __bool__(self):
        self.action()
        return bool(self.value)


KEPT = []


def free(array):
    # Moves the array's data to a new block (one too large to be placed after the old) and fills blocks of the
    # old size, so that a read through the old pointer meets other values.
    size = array.nbytes
    array.resize(1 << 20, refcheck=False)
    KEPT.extend(np.full(max(size, 1), 0x7F, np.uint8) for _ in range(8))


def native(request):
    # Copies of the request's arrays in the element types the call reads, so that it can read their buffers.
    return {key: value.astype(np.float32) if isinstance(value, np.ndarray) and value.dtype.kind == "f"
            else value.copy() if isinstance(value, np.ndarray) else value for key, value in request.items()}


def hostile(value, action):
    if isinstance(value, bool):
        return Truth(value, action)
    return converting(value, action)
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_leaf_process_values_that_free_the_arrays_before_them(run_debug_child, backend):
    # Each value in turn converts while freeing every array the request holds before it: the call reads the
    # values it was given.
    outcome = run_debug_child(LEAF_PROCESSES + FREES_EARLIER_ARRAYS + textwrap.dedent(f"""
        new_scene, simulator = managers({backend!r})
        differing = []
        for name in ["solve_physiology", "execute_photosynthesis_process_static",
                     "execute_photosynthesis_process_dynamic"]:
            run = entry(name, {backend!r}, unit_square(new_scene()), simulator)
            plain = run(native(REQUESTS[name]))
            keys = list(REQUESTS[name])
            for index, key in enumerate(keys):
                request = native(REQUESTS[name])
                earlier = [request[k] for k in keys[:index] if isinstance(request[k], np.ndarray)]
                value = hostile(request[key], lambda: [free(array) for array in earlier])
                if value is None or not earlier:
                    continue
                request[key] = value
                try:
                    same = agree(run(request), plain)
                except Exception as error:
                    same = f"{{type(error).__name__}}: {{error}}"
                if same is not True:
                    differing.append((name, key, same))
        report(differing)
    """))
    assert outcome == ["[]"]


# What a request mapping's lookup of a key does to the arrays it returned for the keys before it.
LOOKUPS = {
    "resize": "free(array)",
    "replace": "dict.__setitem__(self, earlier, np.full_like(array, 7)); array.resize(0, refcheck=False)",
    "delete": "dict.__delitem__(self, earlier); array.resize(0, refcheck=False)",
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("lookup", LOOKUPS)
def test_a_request_mapping_whose_lookup_frees_the_arrays_before_it_gives_the_plain_answer(run_debug_child, backend,
                                                                                       lookup):
    # A dict subclass whose __getitem__ first resizes, replaces or deletes (and frees) each array it returned
    # before: the call reads the values it was given.
    outcome = run_debug_child(LEAF_PROCESSES + FREES_EARLIER_ARRAYS + textwrap.dedent(f"""
        class Hostile(dict):
            def __init__(self, request):
                super().__init__(request)
                self.returned = []

            def __getitem__(self, key):
                for earlier, array in self.returned:
                    {LOOKUPS[lookup]}
                self.returned.clear()
                value = dict.__getitem__(self, key)
                if isinstance(value, np.ndarray):
                    self.returned.append((key, value))
                return value

        new_scene, simulator = managers({backend!r})
        answers = []
        for name in ["solve_physiology", "execute_photosynthesis_process_static", "finalize_sif_process"]:
            run = entry(name, {backend!r}, unit_square(new_scene()), simulator)
            plain = run(native(REQUESTS[name]))
            try:
                answers.append(agree(run(Hostile(native(REQUESTS[name]))), plain))
            except Exception as error:
                answers.append(f"{{name}} {{type(error).__name__}}: {{error}}")
        report(answers)
    """))
    assert outcome == ["[True, True, True]"]


# What a request value's type test does to an array of the request: frees or grows it (moving its data and
# filling blocks of the old size, so that a read through the old pointer meets other values), edits it, or nothing.
CLASS_HOOKS = """
def refill(size):
    KEPT.extend(np.full(max(size, 1), 0x7F, np.uint8) for _ in range(8))


def moved(array, shape):
    size = array.nbytes
    array.resize(shape + array.shape[1:], refcheck=False)
    refill(size)


HOOKS = {
    "free": lambda array: moved(array, (0,)),
    "grow": lambda array: moved(array, (1 << 16,)),
    "edit": lambda array: array.__imul__(2),
    "none": lambda array: None,
}


def class_hooked(value, action):
    # The value as a list, int or float subclass whose __class__ runs action the first time it is read.
    if isinstance(value, bool) or not isinstance(value, (int, float, np.ndarray)):
        return None
    base = list if isinstance(value, np.ndarray) else type(value)
    actions = [action]

    class Hooked(base):
        @property
        def __class__(self):
            while actions:
                actions.pop()()
            return base

    return Hooked(value.tolist() if base is list else value)


def outcome(run, request):
    try:
        return run(request)
    except Exception as error:
        return f"{type(error).__name__}: {error}"


def same(a, b):
    return a == b if isinstance(a, str) or isinstance(b, str) else agree(a, b)
"""


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", ["solve_physiology", "execute_photosynthesis_process_static",
                                  "finalize_sif_process"])
@pytest.mark.parametrize("hook", ["free", "grow", "edit", "none"])
def test_a_request_value_whose_type_test_frees_grows_or_edits_an_array_answers_as_one_request(run_debug_child,
                                                                                            backend, name, hook):
    # For every array of the request and every other key, the other key's value is a subclass whose __class__
    # frees, grows or edits the array: the call answers as the request before the hook or as the request after
    # it (its answer or its refusal), never from stale bytes.
    outcome = run_debug_child(LEAF_PROCESSES + FREES_EARLIER_ARRAYS + CLASS_HOOKS + textwrap.dedent(f"""
        new_scene, simulator = managers({backend!r})
        run = entry({name!r}, {backend!r}, unit_square(new_scene()), simulator)
        given = native(REQUESTS[{name!r}])
        plain = outcome(run, given)
        arrays = [key for key in given if isinstance(given[key], np.ndarray)]
        differing = []
        # A hook that does nothing needs no array to act on.
        for earlier in arrays[:1] if {hook!r} == "none" else arrays:
            for later in [key for key in given if key != earlier]:
                request = native(REQUESTS[{name!r}])
                array = request[earlier]
                value = class_hooked(request[later], lambda: HOOKS[{hook!r}](array))
                if value is None:
                    continue
                request[later] = value
                answer = outcome(run, request)
                if not same(answer, plain) and not same(answer, outcome(run, dict(request, **{{later: given[later]}}))):
                    differing.append((earlier, later, answer if isinstance(answer, str) else "answer"))
        report(differing)
    """))
    assert outcome == ["[]"]


DOMAIN_BUILDS = """
def domains(name):
    '''build(request, config), extend(domain, config) and samples(domain) of a backend's turbid domains on one
    new scene.'''
    if name == "cpu":
        targets, suffix = [vora.EmbreeSceneManager()], "embree"
    elif name == "vulkan":
        context = vora.VulkanContext(0)
        targets = [context, vora.VulkanSceneManager(context, str(ROOT / "shaders" / "trace_closest.spv")),
                   str(ROOT / "shaders" / "turbid_sampling.spv")]
        suffix = name
    else:
        context = vora.OptiXContext(0)
        targets, suffix = [context, vora.SceneManager(context), str(ROOT / "ptx" / "turbid_sampling.ptx")], name
    scene = targets[0] if name == "cpu" else targets[1]
    return (lambda request, config: getattr(vora, f"_build_turbid_domain_{suffix}")(*targets, request, config),
            lambda domain, config: getattr(vora, f"_extend_turbid_samples_{suffix}")(*targets, domain, config),
            lambda domain: getattr(vora, f"_debug_turbid_domain_samples_{suffix}")(scene, domain))
"""

# What a component value's conversion does to the vertex and triangle arrays of its request.
RESHAPES = {"flatten": "request['vertices'].shape = (-1,); request['triangles'].shape = (-1,)",
            "free": "request['vertices'].resize((1 << 16, 3), refcheck=False); "
                    "request['triangles'].resize((1 << 16, 3), refcheck=False)"}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("action", RESHAPES)
@pytest.mark.parametrize("key", ["leaf_area_density", "component_id"])
def test_a_component_value_that_reshapes_the_domain_geometry_leaves_the_build_as_given(run_debug_child, backend,
                                                                                     action, key):
    outcome = run_debug_child(DOMAIN_BUILDS + textwrap.dedent(f"""
        def build(request):
            build, _, samples = domains({backend!r})
            return samples(build(request, config(16))["domain_id"])

        plain = build(crown_request(1))
        request = crown_request(1)
        component = request["components"][0]
        component[{key!r}] = Converts(component[{key!r}], lambda: exec({RESHAPES[action]!r}))
        try:
            report(agree(build(request), plain))
        except Exception as error:
            report(type(error).__name__, error)
    """))
    assert outcome == ["True"]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("outer", ["build", "extend"])
def test_a_domain_built_during_another_domain_call_stands_with_it(run_debug_child, backend, outer):
    # A config value's conversion builds a second domain on the same scene: both domains stand, each with the
    # samples of its own request.
    outcome = run_debug_child(DOMAIN_BUILDS + textwrap.dedent(f"""
        build, extend, samples = domains({backend!r})
        inner = []
        conversion = Converts(24, lambda: inner.append(build(crown_request(2, 2.0), config(8))["domain_id"]))
        if {outer!r} == "build":
            first = build(crown_request(1), dict(config(16), sample_budget=conversion))["domain_id"]
        else:
            first = build(crown_request(1), config(16))["domain_id"]
            extend(first, dict(config(16), sample_budget=conversion))
        alone_build, alone_extend, alone_samples = domains({backend!r})
        expected = alone_build(crown_request(1), config(16 if {outer!r} == "extend" else 24))["domain_id"]
        if {outer!r} == "extend":
            alone_extend(expected, config(24))
        second = alone_build(crown_request(2, 2.0), config(8))["domain_id"]
        try:
            report(agree(samples(first), alone_samples(expected)), agree(samples(inner[0]), alone_samples(second)))
        except Exception as error:
            report(type(error).__name__, error)
    """))
    assert outcome == ["True True"]


# The calls whose array arguments are read once every argument is converted: (call of the backend's scene,
# manager and simulator, its arguments in order). Each call's answer shows the values it read.
ARRAY_ARGUMENTS = """
SQUARE = np.float32([[-2, -2, 0], [2, -2, 0], [2, 2, 0], [-2, 2, 0]])
UP = np.float32([[0, 0, 1]] * 4)
TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])


def mesh_bounds(new_scene, *arguments):
    scene = new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(*arguments), 0.0, 0.0, 0.0)
    scene.build()
    return scene.aabb()


def lidar(backend, new_scene, scene, simulator, *arguments):
    if backend == "cpu":
        return vora.simulate_lidar_cpu(scene, *arguments)
    if backend == "vulkan":
        return scene.simulate_lidar(*arguments)
    return simulator.simulate_lidar(scene, *arguments)


CALLS = {
    "add_mesh": (lambda backend, new_scene, scene, simulator, *a: mesh_bounds(new_scene, *a),
                 lambda: [SQUARE * 0.5, UP.copy(), TRIANGLES.copy(), 0]),
    "set_primitive_sif_spectra": (lambda backend, new_scene, scene, simulator, *a:
                                  scene.set_primitive_sif_spectra(*a), lambda: [np.float32([0.1, 0.2]), 1]),
    "trace_closest": (lambda backend, new_scene, scene, simulator, *a: scene.trace_closest(*a),
                      lambda: [np.float32([[0.5, 0.5, 5], [1, -1, 3]]), np.float32([[0, 0, -1], [0, 0, -1]]), 0.0,
                               100.0]),
    # Every argument of the lidar given, in order.
    "simulate_lidar": (lidar, lambda: [np.float32([0.5, 0.5, 5, 1, -1, 3]), np.float32([0, 0, -1, 0, 0, -1]), 2,
                                       5e-4, 4, 1.0, 0.1, 0.15, 0.0, 10.0, 1, 4.0, 1e-8, 5, False]),
}
"""
# What the later argument's conversion does to the array before it: frees it as NumPy resizes it to nothing, or
# moves it to a new block and fills blocks of the old size, so that a read through the old pointer meets other
# values; and the refusal of the length that leaves, by call.
EARLIER_ARRAY_ACTIONS = {"empty": "array.resize(0, refcheck=False)", "move": "free(array)"}
LENGTH_REFUSALS = {
    "add_mesh": r"vertices, normals, and indices must have shape \(N, 3\)",
    "set_primitive_sif_spectra": r"(Embree|Vulkan) primitive SIF spectrum size must equal bands \* n_primitives\(\) \(\d+ \* \d+\), not \d+"
                                 r"|set_primitive_sif_spectra: array length \d+ != n_sif_bands .*",
    "simulate_lidar": r"pulse_origins and pulse_directions must be flat arrays with num_pulses \* 3 values",
    "trace_closest": r"origins and directions must have matching shape \(N, 3\)",
}
ARRAY_CALLS = [(backend, call) for call in ["add_mesh", "set_primitive_sif_spectra", "simulate_lidar"]
               for backend in BACKENDS] + [(backend, "trace_closest") for backend in ("cpu", "vulkan")]
# Views of the array's values over a larger base array, which the later argument frees instead: (base, view)
# of a copy of the values. A view keeps its shape and its pointer into the freed block.
VIEWS = """
def views(values):
    shifted = np.zeros((len(values) + 1,) + values.shape[1:], values.dtype)
    shifted[1:] = values
    doubled = np.repeat(values, 2, axis=0)
    transposed = values.T.copy()
    return [(shifted, shifted[1:]), (doubled, doubled[::2]), (transposed, transposed.T)]
"""
VIEW_REFUSAL = "an array argument is a view whose base array was resized while the call's arguments were converted"


@pytest.mark.parametrize("backend,call", ARRAY_CALLS)
def test_an_argument_whose_conversion_frees_an_array_before_it_is_refused(run_debug_child, backend, call):
    # For every array argument, every argument after it in turn converts while freeing it: the call reads the
    # array as that left it, and refuses its length.
    # A view of the array (a slice, every other row, a transpose) whose base the later argument frees is
    # refused as such, since its shape stays.
    outcome = run_debug_child(LEAF_PROCESSES + FREES_EARLIER_ARRAYS + ARRAY_ARGUMENTS + VIEWS + textwrap.dedent(f"""
        new_scene, simulator = managers({backend!r})
        scene = lit_square(new_scene())
        run, arguments = CALLS[{call!r}]
        plain = run({backend!r}, new_scene, scene, simulator, *arguments())
        outcomes = set()
        for earlier, value in enumerate(arguments()):
            if not isinstance(value, np.ndarray):
                continue
            for later in range(earlier + 1, len(arguments())):
                for action in {list(EARLIER_ARRAY_ACTIONS.values())!r}:
                    for form in [None, *range(len(views(value)))]:
                        given = arguments()
                        array = given[earlier]
                        if form is not None:
                            array, given[earlier] = views(given[earlier])[form]
                        given[later] = hostile(given[later], lambda: exec(action))
                        try:
                            same = agree(run({backend!r}, new_scene, scene, simulator, *given), plain)
                            outcomes.add("plain" if same else f"differs: {{earlier}} {{later}} {{action}} {{form}}")
                        except Exception as error:
                            kind = "array" if form is None else "view"
                            outcomes.add(f"{{kind}} {{type(error).__name__}}: {{error}}")
        for line in sorted(outcomes):
            report(line)
    """))
    refusals = {"array": LENGTH_REFUSALS[call], "view": re.escape(VIEW_REFUSAL)}
    assert {line.split()[0] for line in outcome} == {"array", "view"}, outcome
    assert all(re.fullmatch(f"ValueError: ({refusals[line.split()[0]]})", line.split(" ", 1)[1])
               for line in outcome), outcome


def test_a_signal_handler_that_frees_the_pulse_arrays_leaves_the_lidar_as_given(run_debug_child):
    # The last argument's conversion sets a timer whose signal comes a millisecond later, once the binding has
    # its copy of the pulses (no Python code runs between them). The CPU lidar's calling thread first checks
    # for Ctrl-C, and so runs the handler, a tenth of a second into the render: the handler frees both arrays
    # there. A render that ends before that check is run again with four times the pulses.
    outcome = run_debug_child(FREES_EARLIER_ARRAYS + """
import signal

scene = lit_square(vora.EmbreeSceneManager())
handled = []
signal.signal(signal.SIGALRM, lambda *_: [free(origins), free(directions), handled.append(time.monotonic())])
for count in [20000, 80000, 320000]:
    origins = np.tile(np.float32([0.5, 0.5, 5]), count).copy()
    directions = np.tile(np.float32([0, 0, -1]), count).copy()
    plain = vora.simulate_lidar_cpu(scene, origins.copy(), directions.copy(), count)
    handled.clear()
    arm = Truth(False, lambda: signal.setitimer(signal.ITIMER_REAL, 0.001))
    answer = vora.simulate_lidar_cpu(scene, origins, directions, count, direct_mode=arm)
    returned = time.monotonic()
    if len(handled) == 1 and returned - handled[0] > 0.02:
        break
# The arrays compared whole: the waveform holds millions of values.
same = answer["num_returns"] == plain["num_returns"] and all(
    np.allclose(answer[key], plain[key], rtol=1e-5, atol=1e-6) for key in ("waveform", "points"))
report(len(handled) == 1 and returned - handled[0] > 0.02, len(origins) != 3 * count, same)
""")
    assert outcome == ["True True True"]


# Calls whose array argument is converted as it is taken, and the number after it: (call with the view as
# array and the number as later, the array's values, the number).
CONVERTED_CALLS = {
    "cpu": ("vora.simulate_brf_cpu(scene, array, later, 4)['brf']", [0, 0, 1, 0.3, 0, 0.9], 2048),
    "vulkan": ("scene.simulate_brf(array, later, 4)['brf']", [0, 0, 1, 0.3, 0, 0.9], 4096),
    "optix": ("simulator.simulate_forward(scene, 1, 1, array, later)['grid']", [-1, 0.5, 2], 20000),
}


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_converted_view_whose_base_a_later_argument_frees_reads_as_given(run_debug_child, backend):
    statement, values, number = CONVERTED_CALLS[backend]
    outcome = run_debug_child(FREES_EARLIER_ARRAYS + VIEWS + textwrap.dedent(f"""
        new_scene, simulator = managers({backend!r})
        scene = lit_square(new_scene())

        def render(array, later):
            return {statement}

        plain = render(np.float32({values!r}), {number!r})
        for form in range(3):
            for action in {list(EARLIER_ARRAY_ACTIONS.values())!r}:
                array, view = views(np.float32({values!r}))[form]
                try:
                    report(agree(render(view, Converts({number!r}, lambda: exec(action))), plain))
                except Exception as error:
                    report(type(error).__name__, error)
    """))
    assert outcome == ["True"] * 6


RENDERS = {
    # (backend, render): the call with the array under test and a progress object; every render reports more
    # than once, so the callback runs while the render still has work to do.
    ("cpu", "brf_directions"): "vora.simulate_brf_cpu(scene, array, 2048, 4, progress)['brf']",
    ("cpu", "forward_brf_directions"): "vora.simulate_forward_cpu(scene, 1, 1, np.float32([-1, 2]), 2000001, "
                                       "brf_directions=array, num_brf_dirs=2, progress=progress)['brf']",
    ("cpu", "forward_layer_heights"): "vora.simulate_forward_cpu(scene, 1, 1, array, 2000001, "
                                      "progress=progress)['grid']",
    ("vulkan", "brf_directions"): "scene.simulate_brf(array, 4096, 4, progress)['brf']",
    ("vulkan", "forward_layer_heights"): "scene.simulate_forward_radiation(1, 1, array, 2000001, 1, "
                                         "progress=progress)['grid']",
    ("optix", "forward_brf_directions"): "simulator.simulate_forward(scene, 1, 1, np.float32([-1, 2]), 2000001, "
                                         "brf_directions=array, num_brf_dirs=2, progress=progress)['brf']",
    ("optix", "forward_layer_heights"): "simulator.simulate_forward(scene, 1, 1, array, 2000001, "
                                        "progress=progress)['grid']",
}
ARRAYS = {"brf_directions": "[0, 0, 1, 0.3, 0, 0.9]", "forward_brf_directions": "[0, 0, 1, 0.3, 0, 0.9]",
          "forward_layer_heights": "[-1, 0.5, 2]"}
ACTIONS = {"edit": "array[:] = -array", "free": "array.resize(0, refcheck=False)"}


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("backend,render", RENDERS)
def test_a_callback_that_edits_or_frees_the_input_array_leaves_the_render_as_given(run_debug_child, backend,
                                                                                    render, action):
    outcome = run_debug_child(f"""
        new_scene, simulator = managers({backend!r})
        scene = lit_square(new_scene())

        def render(array, progress):
            return {RENDERS[backend, render]}

        plain = render(np.float32({ARRAYS[render]}), lambda *_: None)
        array = np.float32({ARRAYS[render]})

        def progress(*_):
            {ACTIONS[action]}

        try:
            report(agree(render(array, progress), plain))
        except Exception as error:
            report(type(error).__name__, error)
    """)
    assert outcome == ["True"]


EXIT_CALLS = {
    "cpu trace_closest": ("vora.EmbreeSceneManager", "scene.trace_closest(np.tile(np.float32([[0.5, 0.5, 5]]), "
                          "(100000, 1)), np.tile(np.float32([[0, 0, -1]]), (100000, 1)))"),
    "cpu simulate_cpu": ("vora.EmbreeSceneManager", "vora.simulate_cpu(scene, 64, 4, progress)"),
    "cpu simulate_brf_cpu": ("vora.EmbreeSceneManager",
                             "vora.simulate_brf_cpu(scene, np.float32([0, 0, 1] * 8), 20000, 4, progress)"),
    "cpu simulate_forward_cpu": ("vora.EmbreeSceneManager", "vora.simulate_forward_cpu(scene, 1, 1, "
                                 "np.float32([-1, 2]), 3000000, progress=progress)"),
    "vulkan simulate_brf": ("managers('vulkan')[0]", "scene.simulate_brf(np.float32([0, 0, 1] * 8), 20000, 4, "
                            "progress)"),
    "optix simulate": ("managers('optix')[0]", "simulator.simulate(scene, 64, 4, progress)"),
}


@pytest.mark.parametrize("call", EXIT_CALLS)
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_is_inside_a_call(run_debug_child, call):
    # The call releases the interpreter lock or runs Python code in its progress object, so the main
    # thread reaches its exit while the daemon thread waits to take the lock back.
    new_scene, statement = EXIT_CALLS[call]
    outcome = run_debug_child(f"""
        simulator = managers("optix")[1] if {call!r}.startswith("optix") else None
        scene = lit_square({new_scene}())

        def progress(*_):
            time.sleep(0.001)

        def loop():
            while True:
                {statement}

        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        report("exiting")
    """)
    assert outcome == ["exiting"]

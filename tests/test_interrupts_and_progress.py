"""Ctrl-C during a long render of each backend, and the `progress` argument of the renders that take one: a
callable hears the reports, None makes no call, anything else is refused before the render runs; the CPU and
OptiX forward and flux renders print their progress lines whatever `progress` is."""
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

# The child: a grey ground under a tilted plate lit from the side (so that the renders carry Monte Carlo noise),
# on the backend it is given; render(big) runs a short render or one of hours.
SCENE = """
import os
import sys
from pathlib import Path

import numpy as np
import vora_gpu as vora

ROOT = Path(vora.__file__).resolve().parent
CAMERA = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1])
LAYERS = np.float32([-1, 1.2, 2])


def lit_scene(scene, medium=False):
    # medium: with a box of leaves beside the plate (material 1).
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    # The ground as 2 x 16 x 16 triangles, so that a face-by-face call has many faces.
    ground = np.float32([[x, y, 0] for y in np.linspace(-2, 2, 17) for x in np.linspace(-2, 2, 17)])
    corners = np.int32([17 * j + i for j in range(16) for i in range(16)])
    quads = np.stack([corners, corners + 1, corners + 18, corners + 17], axis=1)
    mesh = scene.add_mesh(ground, np.float32([[0, 0, 1]] * len(ground)),
                          np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]), 0)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    plate = np.float32([[-1, -1, 1], [1, -1, 1.5], [1, 1, 1.5], [-1, 1, 1]])
    mesh = scene.add_mesh(plate, np.float32([[-0.24, 0, 0.97]] * 4),
                          np.int32([[0, 1, 2], [0, 2, 3], [0, 2, 1], [0, 3, 2]]), 0)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    if medium:
        scene.add_material(0, 0)
        box = np.float32([[x, y, z] for x in (1.2, 1.8) for y in (1.2, 1.8) for z in (0.2, 0.8)])
        faces = np.int32([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1], [2, 3, 7], [2, 7, 6],
                          [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])
        scene.add_instance(scene.add_mesh(box, np.zeros((0, 3), np.float32), faces, 1), 0.0, 0.0, 0.0)
        scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    scene.set_emitter(0, np.float32([0.5, 0.2, 0.84]), 1)
    scene.set_sensor(0, 16, 16, 4.0, 4.0, CAMERA)
    scene.set_measurement_plane(1.0)
    scene.build()
    return scene


def renders(backend):
    '''backward(spp, **kw), forward(photons, **kw) and lidar(pulses, beam samples per side) of a lit scene on
    the backend.'''
    pulses = lambda n: (np.tile(np.float32([0, 0, 10]), n), np.tile(np.float32([0.1, 0, -1]), n))
    if backend == "cpu":
        scene = lit_scene(vora.EmbreeSceneManager())
        return (lambda spp, **kw: vora.simulate_cpu(scene, spp=spp, **kw)["payload"],
                lambda n, **kw: vora.simulate_forward_cpu(scene, 2, 2, LAYERS, num_photons=n, **kw)["grid"],
                lambda n, side: vora.simulate_lidar_cpu(scene, *pulses(n), n, beam_samples_per_dim=side,
                                                        max_range=20.0)["waveform"])
    if backend == "vulkan":
        context = vora.VulkanContext(0)
        scene = lit_scene(vora.VulkanSceneManager(context, str(ROOT / "shaders" / "trace_closest.spv")))
        return (lambda spp, **kw: scene.simulate_backward(spp, 16, **kw)["payload"],
                lambda n, **kw: scene.simulate_forward_radiation(2, 2, LAYERS, n, 1, **kw)["grid"], None)
    context = vora.OptiXContext(0)
    scene = lit_scene(vora.SceneManager(context))
    simulator = vora.Simulator(context, str(ROOT / "ptx"))
    return (lambda spp, **kw: simulator.simulate(scene, spp=spp, **kw)["payload"],
            lambda n, **kw: simulator.simulate_forward(scene, 2, 2, LAYERS, num_photons=n, **kw)["grid"],
            lambda n, side: simulator.simulate_lidar(scene, *pulses(n), n, beam_samples_per_dim=side,
                                                     max_range=20.0)["waveform"])
"""

# long_calls(backend): each workflow of the backend as a call of one argument, big: False for a short call, True for
# one that would run for minutes (taking `progress` where the call takes one). The short call made again after a long
# one answers as the first did, bit for bit, unless a key "<workflow> reference" gives that answer or "<workflow> same"
# the comparison of the two answers' arrays.
LONG_CALLS = """
import functools

import microwave_tables as mt

SOIL = np.float32([0.5, 0.2, 0.2, 0, 0, 0, 0, 290.0, 290.0, 1, 0.01, 0])
SOIL_TABLES = ("passive_soil_table", "active_soil_table", "smooth_soil_table", "dihedral_ground_table")


def arrays(result):
    if isinstance(result, dict):
        return [a for _, v in sorted(result.items()) if isinstance(v, (dict, tuple, np.ndarray)) for a in arrays(v)]
    return [a for v in result for a in arrays(v)] if isinstance(result, tuple) else [np.asarray(result)]


def rounding(a, b):
    return all(np.allclose(x, y, rtol=1e-5, atol=0) for x, y in zip(a, b, strict=True))


def leaf_rays(rays):
    # The leaf transport from 16 points under and beside the plate, `rays` ray pairs each.
    positions = np.float32([[x, y, 0.5] for x in (-1.5, -0.5, 0.5, 1.5) for y in (-1.5, -0.5, 0.5, 1.5)])
    empty, media = np.float32([]), np.float32([[0.1]])
    return dict(positions=positions, normals=np.tile(np.float32([0, 0, 1]), (16, 1)),
                medium_ids=np.full(16, -1, np.int32), instance_ids=np.full(16, -1, np.int32),
                active_medium_offsets=np.zeros(17, np.int32), active_medium_ids=np.int32([]),
                active_instance_ids=np.int32([]), n_bands=1, rays_per_sample=rays, max_depth=8,
                sun_irradiance=np.float32([800]), sky_diffuse_radiance=np.float32([100]), medium_reflectance=media,
                medium_back_reflectance=media, medium_transmittance=media, instance_lw_radiance=empty,
                instance_emissivity=empty, sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=0.95)


def soil_box(scene):
    # A closed box of soil, whose inside a ray leaves at its depth limit only.
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.3]))
    scene.add_material(0, 0)
    corners = np.float32([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (0, 2)])
    faces = np.int32([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1], [2, 3, 7], [2, 7, 6],
                      [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])
    scene.add_instance(scene.add_mesh(corners, np.zeros((0, 3), np.float32), faces, 0), 0.0, 0.0, 0.0)
    scene.build()
    return scene


def wavefront_rays(n):
    # n rays from inside the soil box, each of 200 bounces.
    rng = np.random.default_rng(5)
    origins = np.concatenate([rng.uniform(-0.5, 0.5, (n, 2)), np.ones((n, 1)), np.zeros((n, 1))], axis=1)
    directions = np.concatenate([rng.normal(size=(n, 3)), np.zeros((n, 1))], axis=1).astype(np.float32)
    tables = dict(zip(SOIL_TABLES, mt.soil_tables(vora, 1.4e9, [SOIL], 11)))
    return dict(active_mode=False, max_depth=200, air_temperature=280.0, atmosphere_tau=0.05, soil_count=1,
                vegetation_count=0, trunk_count=0, response_table_size=11, origins=origins.astype(np.float32),
                directions=directions, material_map=np.int32([0]), vegetation_parameters=np.float32([]),
                trunk_parameters=np.float32([]), trunk_response_table=np.float32([]),
                trunk_dihedral_scattering=np.float32([]), lut_info=np.uint32([]), mueller_lut=np.float32([]),
                cosine_cdf=np.float32([]), azimuth_cdf=np.float32([]), **tables)


def long_calls(backend):
    pulses = lambda n: (np.tile(np.float32([0, 0, 10]), n), np.tile(np.float32([0.1, 0, -1]), n))
    # Twenty lidars of 50,000 pulses and 1,257 beam rays each, or one of 4 pulses.
    lidars = lambda lidar, big: [lidar(*pulses(n), n, beam_samples_per_dim=side, max_range=20.0)["waveform"]
                                 for n, side in ([(50000, 40)] * 20 if big else [(4, 10)])][-1]
    sun = dict(sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=0.95)
    if backend == "cpu":
        scene, turbid = lit_scene(vora.EmbreeSceneManager()), lit_scene(vora.EmbreeSceneManager(), medium=True)
        return {
            "backward": lambda big, **kw: vora.simulate_cpu(scene, spp=1 << 24 if big else 64, **kw)["payload"],
            "brf": lambda big, **kw: vora.simulate_brf_cpu(scene, np.float32([0, 0, 1]), 1 << 40 if big else 4096,
                                                           **kw),
            "forward": lambda big, **kw: vora.simulate_forward_cpu(scene, 2, 2, LAYERS, **kw,
                                                                   num_photons=(1 << 32) - 1 if big else 1 << 20),
            "flux": lambda big, **kw: vora.simulate_flux_cpu(scene, 2, 2, (1 << 32) - 1 if big else 1 << 16, 1, **kw),
            "lidar": lambda big: lidars(functools.partial(vora.simulate_lidar_cpu, scene), big),
            "energy_balance": lambda big: vora.run_energy_balance_cpu(
                scene, n_samples=(1 << 31) - 1 if big else 64, sun_irradiance=np.float32([800]),
                sky_diffuse_radiance=np.float32([100]), **sun),
            "turbid_radiation": lambda big: vora.run_turbid_leaf_rrt_cpu(turbid, **leaf_rays(1 << 30 if big else 64)),
            # A face's random streams are those of the worker that takes it: two calls agree in distribution.
            "energy_balance same": lambda a, b: all(np.isclose(x.mean(), y.mean(), rtol=0.01) for x, y in zip(a, b)),
        }
    if backend == "vulkan":
        context = vora.VulkanContext(0)
        manager = lambda: vora.VulkanSceneManager(context, str(ROOT / "shaders" / "trace_closest.spv"))
        scene, turbid, box = lit_scene(manager()), lit_scene(manager(), medium=True), soil_box(manager())
        return {
            "backward": lambda big, **kw: scene.simulate_backward(1 << 24 if big else 64, 16, **kw)["payload"],
            "brf": lambda big, **kw: scene.simulate_brf(np.float32([0, 0, 1]), 1 << 40 if big else 4096, **kw),
            "forward": lambda big, **kw: scene.simulate_forward_radiation(2, 2, LAYERS,
                                                                          (1 << 32) - 1 if big else 1 << 16, 1, **kw),
            "flux": lambda big, **kw: scene.simulate_flux(2, 2, (1 << 32) - 1 if big else 1 << 16, 1, **kw),
            "lidar": lambda big: scene.simulate_lidar(*pulses(n := 50000 if big else 4), n,
                                                      beam_samples_per_dim=200 if big else 10, max_range=20.0),
            # The waveform's bins add in the order the device runs the beam rays: two calls agree to rounding.
            "lidar same": rounding,
            # One beam ray a pulse: most of a call goes on zeroing, reading back and convolving its 67-million-value
            # waveform around the dispatches (the call is made again and again, one result kept at a time).
            "lidar_waveform": lambda big: functools.reduce(
                lambda _, n: scene.simulate_lidar(*pulses(n), n, beam_samples_per_dim=1, max_range=100.0),
                [100000] * 20 if big else [4], None),
            "lidar_waveform same": rounding,
            # One face's samples alone far outlast a piece: the call stops between pieces of a face.
            "energy_balance": lambda big: scene.run_energy_balance_gpu(
                0, (1 << 30) - 1 if big else 64, 800.0, 100.0, 0.0, **sun, two_sided=True),
            "multiband_energy_balance": lambda big: scene.run_energy_balance_multiband_gpu(
                1, (1 << 31) - 1 if big else 64, np.float32([800]), np.float32([100]), **sun, two_sided=True),
            "microwave": lambda big: box.run_microwave_wavefront(**wavefront_rays(1 << 18 if big else 64)),
            "turbid_radiation": lambda big: turbid.run_turbid_leaf_rrt_gpu(**leaf_rays(1 << 26 if big else 64)),
        }
    context = vora.OptiXContext(0)
    scene, turbid = vora.SceneManager(context), vora.SceneManager(context)
    scene.set_populate_primitive_soa(True)  # for the energy balance
    scene, turbid = lit_scene(scene), lit_scene(turbid, medium=True)
    simulator = vora.Simulator(context, str(ROOT / "ptx"))
    microwave = lambda sim, spp: sim.simulate_microwave(scene, spp=spp, mw_soil_params=SOIL[None],
                                                        material_map=np.int32([0]))
    return {
        "backward": lambda big, **kw: simulator.simulate(scene, spp=1 << 24 if big else 64, **kw)["payload"],
        "brf": lambda big: simulator.simulate_forward(scene, 1, 1, np.float32([-1, 2]), (1 << 40) if big else 4096,
                                                      brf_directions=np.float32([0, 0, 1]), num_brf_dirs=1)["brf"],
        "forward": lambda big, **kw: simulator.simulate_forward(scene, 2, 2, LAYERS, **kw,
                                                                num_photons=(1 << 32) - 1 if big else 1 << 20),
        "flux": lambda big, **kw: simulator.simulate_flux(scene, 2, 2, (1 << 32) - 1 if big else 1 << 16, 1, **kw),
        "lidar": lambda big: lidars(functools.partial(simulator.simulate_lidar, scene), big),
        "energy_balance": lambda big: simulator.run_energy_balance(scene, 0, (1 << 31) - 1 if big else 64, 800.0,
                                                                   100.0, 0.0, **sun),
        "turbid_radiation": lambda big: simulator.run_turbid_leaf_rrt(turbid, **leaf_rays(1 << 30 if big else 64)),
        # A sample's rays add their values in the order the launch runs them: two calls agree to rounding.
        "turbid_radiation same": rounding,
        "microwave": lambda big: microwave(simulator, 1 << 30 if big else 16),
        # The random states go on from call to call: a fresh simulator's second small call.
        "microwave reference": lambda: [microwave(fresh, 16) for fresh in [vora.Simulator(context, str(ROOT / "ptx"))]
                                        for _ in range(2)][-1],
    }
"""

CHILD = SCENE + LONG_CALLS + """
import signal
import time

# A suite started in the background hands its children SIGINT ignored, which Python keeps.
signal.signal(signal.SIGINT, signal.default_int_handler)

calls = long_calls(sys.argv[1])
render = calls[sys.argv[2]]
kwargs = {"progress": lambda *report: None} if sys.argv[3] == "callable" else {}
first = render(False)
reference = calls.get(sys.argv[2] + " reference", lambda: first)()
print("ready", flush=True)
try:
    render(True, **kwargs)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
again = render(False)
same = calls.get(sys.argv[2] + " same", lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b, strict=True)))
print("same answer:", same(arrays(reference), arrays(again)), flush=True)
# Processor time of the whole process while it sleeps: a worker left running would spend it.
start = os.times()
time.sleep(0.5)
print("busy:", sum(os.times()[:2]) - sum(start[:2]), flush=True)
"""


def child_env():
    root = str(Path(__file__).resolve().parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([root, *sys.path]))


# Every long call of every backend; the renders that take `progress` also with a callable that hears it.
LONG_CALL_CASES = [
    *[(backend, kind, progress) for backend in ("cpu", "vulkan", "optix") for kind in ("forward", "backward", "flux")
      for progress in ("none", "callable")],
    # The CPU BRF clamps its samples per pixel to 4,096: it is never a long call.
    *[(backend, kind, "none") for backend in ("cpu", "vulkan", "optix")
      for kind in ("brf", "lidar", "energy_balance", "turbid_radiation") if (backend, kind) != ("cpu", "brf")],
    ("vulkan", "microwave", "none"), ("optix", "microwave", "none"), ("vulkan", "multiband_energy_balance", "none"),
    ("vulkan", "lidar_waveform", "none"),
]


@pytest.mark.parametrize("backend,kind,progress", LONG_CALL_CASES)
def test_ctrl_c_stops_a_long_call_and_the_scene_answers_as_before(backend, kind, progress):
    child = subprocess.Popen([sys.executable, "-c", CHILD, backend, kind, progress], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    # A call that goes on is ended, so that the case fails instead of waiting for it.
    deadline = threading.Timer(60.0, child.kill)
    deadline.daemon = True
    try:
        line = child.stdout.readline()
        while line.startswith(("Forward", "LiDAR")):  # the progress lines of the CPU renders
            line = child.stdout.readline()
        assert line == "ready\n", child.stderr.read()
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        deadline.start()
        line = child.stdout.readline()
        while line.startswith(("Forward", "LiDAR")):  # the progress lines of the CPU renders
            line = child.stdout.readline()
        latency = time.monotonic() - sent
        # Read through the same buffered streams: the lines that came with the last one are in their buffer.
        rest, errors = child.stdout.read(), child.stderr.read()
    finally:
        deadline.cancel()
        child.kill()
        child.wait()
    assert line == "interrupted\n", errors
    assert latency < 2.0
    after = [line for line in rest.splitlines() if not line.startswith(("Forward", "LiDAR"))]
    assert len(after) == 2, (rest, errors)
    same, busy = after
    assert same == "same answer: True"
    assert float(busy.split()[1]) < 0.25  # the interrupted call's workers have all stopped


# A signal handler that frees array arguments in the middle of a render: the calls of each backend that take
# arrays and check for signals while they run, each as (call, its arguments, a comparison of two answers). The
# handler runs at the calling thread's first check for signals after 0.05 s, mid-render. (Vulkan's leaf transport
# is one submit that checks for none: a handler runs once it has returned.)
FREEING_CALLS = """
SUN = dict(sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=0.95)


def spectra(bands, triangles):
    return dict(sun_irradiance=np.linspace(800, 400, bands, dtype=np.float32),
                sky_diffuse_radiance=np.linspace(100, 50, bands, dtype=np.float32),
                sw_albedos=np.full(bands * triangles, 0.3, np.float32), **SUN)


def wavefront(n):
    return dict(wavefront_rays(n), max_depth=16)


def in_distribution(a, b):
    # The CPU energy balance draws a face's random numbers from the worker that takes it.
    return all(x.shape == y.shape and np.isclose(x.mean(), y.mean(), rtol=0.01) for x, y in zip(a, b, strict=True))


def freeing_call(backend, call):
    vulkan = lambda: vora.VulkanSceneManager(vora.VulkanContext(0), str(ROOT / "shaders" / "trace_closest.spv"))
    if backend == "cpu":
        scene = lit_scene(vora.EmbreeSceneManager(), medium=call == "turbid_radiation")
        n = scene.n_primitives()
        return {
            "energy_balance": lambda: (lambda **a: vora.run_energy_balance_cpu(scene, **a),
                                       lambda: dict(n_samples=4096, **spectra(1, n)), in_distribution),
            "multiband_energy_balance": lambda: (lambda **a: vora.run_energy_balance_multiband_cpu(scene, 2, **a),
                                                 lambda: dict(n_samples=2048, **spectra(2, n)), in_distribution),
            "turbid_radiation": lambda: (lambda **a: vora.run_turbid_leaf_rrt_cpu(scene, **a),
                                         lambda: leaf_rays(131072), rounding),
        }[call]()
    if backend == "vulkan":
        if call == "microwave":
            box = soil_box(vulkan())
            return lambda **a: box.run_microwave_wavefront(**a), lambda: wavefront(50000), rounding
        scene = lit_scene(vulkan())
        return (lambda **a: scene.run_energy_balance_multiband_gpu(2, two_sided=True, **a),
                lambda: dict(n_samples=512, **spectra(2, scene.n_primitives())), rounding)
    context = vora.OptiXContext(0)
    scene = vora.SceneManager(context)
    scene.set_populate_primitive_soa(True)
    scene = lit_scene(scene, medium=call == "turbid_radiation")
    simulator = vora.Simulator(context, str(ROOT / "ptx"))
    n = scene.n_primitives()
    if call == "turbid_radiation":
        # Long enough (0.5 s) that the handler, run at a poll of the launch's workers every 0.1 s, leaves work.
        return lambda **a: simulator.run_turbid_leaf_rrt(scene, **a), lambda: leaf_rays(131072), rounding
    # 80 bands: two launches of up to 64 bands, the second after the first checked for signals.
    return (lambda **a: simulator.run_energy_balance_multiband(scene, 80, **a),
            lambda: dict(n_samples=512, **spectra(80, n)), rounding)
"""

FREEING_CHILD = SCENE + LONG_CALLS + FREEING_CALLS + """
import signal
import time

KEPT = []


def move(array):
    # Moves the array's data to a new block and fills blocks of the old size, so that a read through the old
    # pointer meets other values.
    size = array.nbytes
    array.resize(1 << 20, refcheck=False)
    KEPT.extend(np.full(max(size, 1), 0x7F, np.uint8) for _ in range(8))


ACTIONS = {"empty": lambda array: array.resize(0, refcheck=False), "move": move}
"""
# The arguments a handler frees, by name.
FREED = {
    "spectra": "sun_irradiance sky_diffuse_radiance sw_albedos",
    "leaf arrays": "positions normals medium_ids instance_ids active_medium_offsets active_medium_ids "
                   "active_instance_ids sun_irradiance sky_diffuse_radiance medium_reflectance "
                   "medium_back_reflectance medium_transmittance instance_lw_radiance instance_emissivity",
    "active_medium_offsets": "active_medium_offsets",
    "origins": "origins",
    "rays": "origins directions material_map",
}
FREED_DURING_RENDERS = [
    ("cpu", "energy_balance", "spectra"), ("cpu", "multiband_energy_balance", "spectra"),
    ("cpu", "turbid_radiation", "leaf arrays"), ("cpu", "turbid_radiation", "active_medium_offsets"),
    ("vulkan", "microwave", "origins"), ("vulkan", "microwave", "rays"),
    ("vulkan", "multiband_energy_balance", "spectra"),
    ("optix", "multiband_energy_balance", "spectra"), ("optix", "turbid_radiation", "leaf arrays"),
]


@pytest.mark.parametrize("backend,call,freed", FREED_DURING_RENDERS)
def test_a_signal_handler_that_frees_the_arrays_mid_render_leaves_the_answer_as_given(run_child, backend, call,
                                                                                      freed):
    # The handler empties the arrays (NumPy frees their blocks) or moves them and fills blocks of their old size.
    # A render that read them after the handler ran would read freed memory (a report under the sanitizer) or
    # the fill's values, and one sized from them would write past a freed block.
    outcome = run_child(FREEING_CHILD + f"""
render, arguments, same = freeing_call({backend!r}, {call!r})
plain = render(**arguments())
for action in ACTIONS:
    given = {{key: value.copy() if isinstance(value, np.ndarray) else value for key, value in arguments().items()}}
    handled = []

    def handler(*_):
        for key in {FREED[freed].split()!r}:
            ACTIONS[action](given[key])
        handled.append(time.monotonic())

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    answer = render(**given)
    returned = time.monotonic()
    # The handler ran while the render still had work to do, and the caller's arrays are as it left them.
    report(action, len(handled) == 1 and returned - handled[0] > 0.02,
           all(given[key].size in (0, 1 << 20) for key in {FREED[freed].split()!r}),
           same(arrays(answer), arrays(plain)))
""", debug_malloc=True)
    assert outcome == ["empty True True True", "move True True True"]


def lit_scenes(vora):
    """(backend, scene, simulator) with the child's lit scene built in this process."""
    namespace = {}
    exec(SCENE, namespace)
    lit = namespace["lit_scene"]
    root = Path(vora.__file__).resolve().parent
    optix = vora.OptiXContext(0)
    vulkan = vora.VulkanContext(0)
    return [("cpu", lit(vora.EmbreeSceneManager()), None),
            ("vulkan", lit(vora.VulkanSceneManager(vulkan, str(root / "shaders" / "trace_closest.spv"))), None),
            ("optix", lit(vora.SceneManager(optix)), vora.Simulator(optix, str(root / "ptx")))]


@pytest.fixture(scope="module")
def lit(vora):
    """backend -> (scene, simulator) of the child's lit scene, built once for the module."""
    return {backend: (scene, simulator) for backend, scene, simulator in lit_scenes(vora)}


LAYERS = np.float32([-1, 1.2, 2])
# (backend, workflow) -> the render of n photons on a 2 x 2 grid with one band and max_bounces_record 2: its grid
# (forward) or downwelling map (flux).
PHOTON_RENDERS = {
    ("cpu", "forward"): lambda v, s, sim, n, **kw: v.simulate_forward_cpu(s, 2, 2, LAYERS, n, max_depth=2,
                                                                          **kw)["grid"],
    ("cpu", "flux"): lambda v, s, sim, n, **kw: v.simulate_flux_cpu(s, 2, 2, n, 1, max_bounces=2, max_depth=2,
                                                                     **kw)["downwelling"],
    ("vulkan", "forward"): lambda v, s, sim, n, **kw: s.simulate_forward_radiation(2, 2, LAYERS, n, 1, max_depth=2,
                                                                                   **kw)["grid"],
    ("vulkan", "flux"): lambda v, s, sim, n, **kw: s.simulate_flux(2, 2, n, 1, max_bounces=2, max_depth=2,
                                                                   **kw)["downwelling"],
    ("optix", "forward"): lambda v, s, sim, n, **kw: sim.simulate_forward(s, 2, 2, LAYERS, n, max_depth=2,
                                                                          **kw)["grid"],
    ("optix", "flux"): lambda v, s, sim, n, **kw: sim.simulate_flux(s, 2, 2, n, 1, max_bounces=2, max_depth=2,
                                                                     **kw)["downwelling"],
}
# Photons of one batch: the CPU renders run batches of 1,000,000, Vulkan and OptiX of 2,097,152.
BATCH = {"cpu": 1_000_000, "vulkan": 2_097_152, "optix": 2_097_152}
MS = r"[0-9.e+-]+ ms"


def progress_lines(backend, workflow, n, batches):
    """(what the render prints before its first report, what it prints after its last), as patterns."""
    threads = os.cpu_count()
    return {
        ("cpu", "forward"): (rf"Forward fPAR \(CPU\): {n} photons, grid 2x2x2, 1 bands, {threads} threads\n", ""),
        ("cpu", "flux"): (rf"Forward flux \(CPU\): {n} photons, grid 2x2, 1 bands, max_bounces_record=2, "
                          rf"{threads} threads\n", ""),
        ("vulkan", "forward"): ("", ""),
        ("vulkan", "flux"): ("", ""),
        ("optix", "forward"): ("", rf"Forward: {n} photons \({batches} batches\), 2x2x2 grid, 1 bands = {MS}\n"),
        ("optix", "flux"): (rf"Forward flux \(GPU\): {n} photons, grid 2x2, 1 bands, max_bounces_record=2\n",
                            rf"Forward flux \(GPU\): {n} photons \({batches} batches\) = {MS}\n"),
    }[backend, workflow]


@pytest.mark.parametrize("backend", ["cpu", "vulkan", "optix"])
@pytest.mark.parametrize("workflow", ["forward", "flux"])
@pytest.mark.parametrize("progress, batches", [("omitted", 1), ("None", 1), ("callable", 1), ("callable", 2)])
def test_forward_and_flux_print_their_lines_and_call_a_callable_after_every_batch(vora, lit, capfd, backend,
                                                                                 workflow, progress, batches):
    scene, simulator = lit[backend]
    n = 1000 if batches == 1 else BATCH[backend] + 1
    before, after = progress_lines(backend, workflow, n, batches)
    heard = []  # (done, total, elapsed, what was printed since the previous report)
    kwargs = {"omitted": {}, "None": {"progress": None},
              "callable": {"progress": lambda *report: heard.append((*report, capfd.readouterr().out))}}[progress]
    capfd.readouterr()
    result = PHOTON_RENDERS[backend, workflow](vora, scene, simulator, n, **kwargs)
    printed = capfd.readouterr().out
    assert result.sum() > 0.0
    if progress != "callable":
        assert heard == []
        assert re.fullmatch(before + after, printed), printed
        return
    assert [report[:2] for report in heard] == [(min(n, BATCH[backend] * k), n) for k in range(1, batches + 1)]
    assert all(type(done) is int and type(total) is int and type(elapsed) is float
               for done, total, elapsed, _ in heard)
    assert 0.0 <= heard[0][2] <= heard[-1][2]
    assert re.fullmatch(before, heard[0][3]), heard[0][3]
    assert all(report[3] == "" for report in heard[1:])
    assert re.fullmatch(after, printed), printed


# Each render with an amount of work that would run for hours: a refusal must come before it starts.
CALLS = {
    "cpu": [lambda v, s, sim, p: v.simulate_cpu(s, spp=1 << 30, progress=p),
            lambda v, s, sim, p: v.simulate_brf_cpu(s, np.float32([0, 0, 1]), 1 << 40, progress=p),
            lambda v, s, sim, p: v.simulate_forward_cpu(s, 1, 1, np.float32([-1, 2]), 1 << 40, progress=p),
            lambda v, s, sim, p: v.simulate_flux_cpu(s, 1, 1, 1 << 40, 1, progress=p)],
    "vulkan": [lambda v, s, sim, p: s.simulate_backward(1 << 30, progress=p),
               lambda v, s, sim, p: s.simulate_brf(np.float32([0, 0, 1]), 1 << 40, progress=p),
               lambda v, s, sim, p: s.simulate_forward_radiation(1, 1, np.float32([-1, 2]), (1 << 32) - 1, 1,
                                                                  progress=p),
               lambda v, s, sim, p: s.simulate_flux(1, 1, (1 << 32) - 1, 1, progress=p)],
    "optix": [lambda v, s, sim, p: sim.simulate(s, spp=1 << 30, progress=p),
              lambda v, s, sim, p: sim.simulate_forward(s, 1, 1, np.float32([-1, 2]), 1 << 40, progress=p),
              lambda v, s, sim, p: sim.simulate_flux(s, 1, 1, 1 << 40, 1, progress=p)],
}


@pytest.mark.parametrize("backend", ["cpu", "vulkan", "optix"])
@pytest.mark.parametrize("progress, type_name", [(True, "bool"), (False, "bool"), (1, "int"), ("x", "str"),
                                                 (0.5, "float"), (np.float32(1.0), "numpy.float32")])
def test_a_progress_that_is_neither_a_callable_nor_none_is_refused_before_the_render(vora, lit, capfd, backend,
                                                                                    progress, type_name):
    scene, simulator = lit[backend]
    forward, flux = (PHOTON_RENDERS[backend, workflow] for workflow in ("forward", "flux"))
    expected = [forward(vora, scene, simulator, 1000), flux(vora, scene, simulator, 1000)]
    capfd.readouterr()
    for call in CALLS[backend]:
        start = time.monotonic()
        with pytest.raises(TypeError, match=rf"^progress must be a callable or None, not {type_name}$"):
            call(vora, scene, simulator, progress)
        assert time.monotonic() - start < 5.0, backend
    assert capfd.readouterr().out == ""  # no render began: none printed its line
    again = [forward(vora, scene, simulator, 1000), flux(vora, scene, simulator, 1000)]
    for before, after in zip(expected, again):
        np.testing.assert_allclose(after, before, rtol=1e-6)


def test_vulkan_backward_reports_its_samples_and_renders_the_same_image(vora):
    _, scene, _ = lit_scenes(vora)[1]
    calls = []
    plain = scene.simulate_backward(40, 16)["payload"]
    reported = scene.simulate_backward(40, 16, progress=lambda *report: calls.append(report))["payload"]
    np.testing.assert_array_equal(reported, plain)
    assert [report[:2] for report in calls] == [(16, 40), (32, 40), (40, 40)]
    assert all(report[2] >= 0.0 for report in calls)

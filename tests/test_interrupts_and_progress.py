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


def lit_scene(scene):
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    ground = np.float32([[-2, -2, 0], [2, -2, 0], [2, 2, 0], [-2, 2, 0]])
    mesh = scene.add_mesh(ground, np.float32([[0, 0, 1]] * 4), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    plate = np.float32([[-1, -1, 1], [1, -1, 1.5], [1, 1, 1.5], [-1, 1, 1]])
    mesh = scene.add_mesh(plate, np.float32([[-0.24, 0, 0.97]] * 4),
                          np.int32([[0, 1, 2], [0, 2, 3], [0, 2, 1], [0, 3, 2]]), 0)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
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

CHILD = SCENE + """
import time

backward, forward, lidar = renders(sys.argv[1])
render = {"backward": lambda big, **kw: backward(1 << 24 if big else 64, **kw),
          "forward": lambda big, **kw: forward((1 << 32) - 1 if big else 1 << 20, **kw),
          "lidar": lambda big: [lidar(50000, 40) for _ in range(20)][-1] if big else lidar(4, 10)}[sys.argv[2]]
kwargs = {"progress": lambda *report: None} if sys.argv[3] == "callable" else {}
first = render(False)
print("ready", flush=True)
try:
    render(True, **kwargs)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
again = render(False)
print("same image:", np.array_equal(first, again), flush=True)
# Processor time of the whole process while it sleeps: a worker left running would spend it.
start = os.times()
time.sleep(0.5)
print("busy:", sum(os.times()[:2]) - sum(start[:2]), flush=True)
"""


def child_env():
    root = str(Path(__file__).resolve().parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([root, *sys.path]))


@pytest.mark.parametrize("backend,kind,progress", [
    *[(backend, kind, progress) for backend in ("cpu", "vulkan", "optix") for kind in ("forward", "backward")
      for progress in ("none", "callable")],
    ("cpu", "lidar", "none"), ("optix", "lidar", "none"),
])
def test_ctrl_c_stops_a_long_render_and_the_scene_renders_as_before(backend, kind, progress):
    child = subprocess.Popen([sys.executable, "-c", CHILD, backend, kind, progress], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    # A render that goes on is ended, so that the case fails instead of waiting for it.
    deadline = threading.Timer(30.0, child.kill)
    deadline.daemon = True
    try:
        line = child.stdout.readline()
        while line.startswith(("Forward", "LiDAR")):  # the progress lines of the CPU renders
            line = child.stdout.readline()
        assert line == "ready\n", child.stderr.read()
        time.sleep(2.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        deadline.start()
        line = child.stdout.readline()
        while line.startswith(("Forward", "LiDAR")):  # the progress lines of the CPU renders
            line = child.stdout.readline()
        latency = time.monotonic() - sent
        rest, errors = child.communicate(timeout=60)
    finally:
        deadline.cancel()
        child.kill()
        child.wait()
    assert line == "interrupted\n", errors
    assert latency < 2.0
    same, busy = [line for line in rest.splitlines() if not line.startswith(("Forward", "LiDAR"))]
    assert same == "same image: True"
    assert float(busy.split()[1]) < 0.25  # the interrupted render's workers have all stopped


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

"""Processor time per unit of work of a periodic scene 30 times taller than its tile: a black plate over half of a
1 m tile 30 m above a grey ground, count 8, sun 70 degrees from the zenith in the x-z plane (every ray of the sun
has a zero y component). Prints the render's process time per photon or per camera sample, and with --digest a
digest of the results' bytes (to check that a change leaves them bit for bit the same).

    PYTHONPATH=build python bench/periodic_tall_scene.py {optix,vulkan,cpu} {forward,flux,backward} [work] [--digest]

Run two builds in turn (each with its own PYTHONPATH) and quote their ratio: absolute times on a shared machine are
noise.
"""
import hashlib
import math
import sys
import time
from pathlib import Path

import numpy as np

import vora_gpu as vora

TILE, HEIGHT, ZENITH, COUNT = 1.0, 30.0, 70.0, 8
SQUARE = np.int32([[0, 1, 2], [0, 2, 3]])
LAYERS = np.float32([-1.0, 0.5, 2.0])


def square(x1, z):
    return np.float32([[0, 0, z], [x1, 0, z], [x1, TILE, z], [0, TILE, z]])


def manager(backend):
    if backend == "cpu":
        return vora.EmbreeSceneManager(), None
    if backend == "vulkan":
        shader = Path(vora.__file__).resolve().parent / "shaders" / "trace_closest.spv"
        return vora.VulkanSceneManager(vora.VulkanContext(), str(shader)), None
    context = vora.OptiXContext(0)
    return vora.SceneManager(context), vora.Simulator(context, str(Path(vora.__file__).resolve().parent / "ptx"))


def tall_scene(backend):
    s, simulator = manager(backend)
    if hasattr(s, "set_populate_primitive_soa"):
        s.set_populate_primitive_soa(True)
    s.set_num_bands(1)
    for i, (v, reflectance) in enumerate([(square(TILE, 0.0), 0.5), (square(TILE / 2, HEIGHT), 0.0)]):
        s.add_material(0, i, [])
        s.add_mesh(v, np.float32(np.tile([0, 0, 1], (4, 1))), SQUARE, i)
        s.add_instance(i, 0.0, 0.0, 0.0)
    s.upload_spectral_params(np.float32([0.5, 0.0, 1000.0]))
    t = math.radians(ZENITH)
    s.set_emitter(0, np.float32([math.sin(t), 0.0, math.cos(t)]), 2)
    s.set_repetitive(COUNT, TILE, TILE)
    camera = np.eye(4)
    camera[:3, 3] = [TILE / 2, TILE / 2, HEIGHT + 10.0]
    s.set_sensor(0, 32, 32, TILE, TILE, np.float32(camera).ravel())
    s.build()
    return s, simulator


def render(backend, mode, s, simulator, work):
    """The render's result arrays, for work photons (forward, flux) or camera samples (backward, 32 x 32 pixels)."""
    if mode == "backward":
        spp = max(1, work // 1024)
        if backend == "cpu":
            r = vora.simulate_cpu(s, spp, 4, None, ("radiance", "standard_error"))
        elif backend == "vulkan":
            r = s.simulate_backward(spp, 4, ("radiance", "standard_error"))
        else:
            r = simulator.simulate(s, spp, 4, outputs=["standard_error"])
        return {k: r[k] for k in ("payload", "standard_error")}
    if mode == "forward":
        if backend == "cpu":
            return vora.simulate_forward_cpu(s, 2, 2, LAYERS, work, 1, prob_sun=1.0, max_depth=8, per_leaf=True)
        if backend == "vulkan":
            return s.simulate_forward_radiation(2, 2, LAYERS, work, 1, prob_sun=1.0, max_depth=8, per_leaf=True)
        return simulator.simulate_forward(s, nx=2, ny=2, layer_heights=LAYERS, num_photons=work, prob_sun=1.0,
                                          max_depth=8, per_leaf=True)
    if backend == "cpu":
        return vora.simulate_flux_cpu(s, 2, 2, work, 1, prob_sun=1.0, max_depth=8)
    if backend == "vulkan":
        return s.simulate_flux(2, 2, work, 1, prob_sun=1.0, max_depth=8)
    return simulator.simulate_flux(s, 2, 2, work, 1, prob_sun=1.0, max_depth=8)


def digest(result):
    h = hashlib.sha256()
    for key in sorted(result):
        value = result[key]
        if isinstance(value, (np.ndarray, list, tuple, float, int)):
            h.update(key.encode())
            h.update(np.ascontiguousarray(np.asarray(value)).tobytes())
    return h.hexdigest()[:16]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    backend, mode = args[0], args[1]
    work = int(args[2]) if len(args) > 2 else (16_384 if mode == "backward" else 200_000)
    s, simulator = tall_scene(backend)
    render(backend, mode, s, simulator, 1024)  # pipelines and caches
    start = time.process_time()
    result = render(backend, mode, s, simulator, work)
    seconds = time.process_time() - start
    line = f"{backend} {mode}: {seconds / work * 1e6:.3f} us of process time per unit of work ({work} units)"
    if "--digest" in sys.argv:
        line += f" digest {digest(result)}"
    print(line)


if __name__ == "__main__":
    main()

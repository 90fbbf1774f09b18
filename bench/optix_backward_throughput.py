"""Backward rendering on the OptiX backend (GPU host layer) against the CPU backend.

Renders the same forest scene with the same samples on both backends, with one
worker and with one worker per core on each. Both trace the same paths (same
random streams), so the ratio of render times is the ratio of rays per second.
Prints ratios only: absolute rates on shared machines are noise.
"""

import os
import sys
import time
from pathlib import Path

import numpy as np

import _vora_testing as hooks
import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
from backward_throughput import TILE, forest, rotation_to  # noqa: E402

DIFFUSE, THIN_LEAF = 0, 13
PTX = Path(vora_gpu.__file__).resolve().parent / "ptx"


def fill(scene, meshes, instances):
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([0.2, 0.3, 0.3, 0.25, 0.05, 0.4, 0.05, 0.3, 0.05, 0.3, 0.1, 0.45,
                                             0.08, 0.4, 0.09, 0.4, 1.0, 1.0, 0.05, 0.1]))
    for kind, offset in ((DIFFUSE, 0), (DIFFUSE, 2), (THIN_LEAF, 4), (THIN_LEAF, 10)):
        scene.add_material(kind, offset)
    scene.set_emitter(0, np.float32([0.4, 0.3, 0.87]), 16)
    scene.set_sky(18)
    for vertices, triangles, material in meshes:
        scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, material)
    for mesh_id, xform in instances:
        scene.add_instance_xform(mesh_id, xform)
    scene.set_repetitive(4, TILE, TILE)
    eye, target = np.array([-5.0, -8.0, 14.0]), np.array([TILE / 2, TILE / 2, 2.0])
    m = np.eye(4)
    m[:3, :3] = rotation_to(eye - target)
    m[:3, 3] = eye
    scene.set_sensor(1, 160, 120, 1.0, 1.0, np.float32(m.reshape(16)), 60.0)
    scene.build()
    return scene


def best_seconds(render, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        render()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    cores = os.cpu_count() or 1
    meshes, instances = forest(np.random.default_rng(3))
    cpu = fill(vora_gpu.EmbreeSceneManager(), meshes, instances)
    context = vora_gpu.OptiXContext()
    optix = fill(vora_gpu.SceneManager(context), meshes, instances)
    simulator = vora_gpu.Simulator(context, str(PTX))
    simulator.init()
    print(f"[bench] forest scene: {cpu.n_primitives()} triangles in {cpu.num_instances()} instances, {cores} cores")
    for threads in sorted({1, cores}):
        spp = 2 * threads
        hooks.gpu_launch_workers(threads)
        cpu_time = best_seconds(lambda: hooks.render_backward(cpu, spp, 16, 3, threads))
        optix_time = best_seconds(lambda: simulator.simulate(optix, spp=spp))
        print(f"[bench] {threads} thread(s): OptiX host layer rays/s over CPU rays/s {cpu_time / optix_time:.2f} "
              f"(goal >= 0.5)")
    hooks.gpu_launch_workers(0)


if __name__ == "__main__":
    main()

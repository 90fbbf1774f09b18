"""Backward rendering on the OptiX backend (GPU host layer) against the CPU backend.

Renders the same forest scene with the same samples on both backends, with one
worker and with one worker per core on each, then the forest under a crown layer
of optical turbid medium (leaf collisions, sun rays attenuated through it). Both trace the same paths (same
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


def crown_box(lo, hi):
    """Closed box with outward-facing triangles."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.float32([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                    [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]])
    t = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    return v, t


def fill(scene, meshes, instances, turbid=False):
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([0.2, 0.3, 0.3, 0.25, 0.05, 0.4, 0.05, 0.3, 0.05, 0.3, 0.1, 0.45,
                                             0.08, 0.4, 0.09, 0.4, 1.0, 1.0, 0.05, 0.1]))
    for kind, offset in ((DIFFUSE, 0), (DIFFUSE, 2), (THIN_LEAF, 4), (THIN_LEAF, 10), (THIN_LEAF, 10)):
        scene.add_material(kind, offset)
    scene.set_emitter(0, np.float32([0.4, 0.3, 0.87]), 16)
    scene.set_sky(18)
    for vertices, triangles, material in meshes:
        scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, material)
    for mesh_id, xform in instances:
        scene.add_instance_xform(mesh_id, xform)
    if turbid:
        v, t = crown_box((0.0, 0.0, 3.0), (TILE, TILE, 6.0))
        crown = scene.add_mesh(v, np.zeros((0, 3), np.float32), t, 4)
        scene.add_instance(crown)
        scene.set_optical_turbid_media(np.float32([0.6]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                       np.int32([-1, -1, -1, -1, 0]))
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
    context = vora_gpu.OptiXContext()
    simulator = vora_gpu.Simulator(context, str(PTX))
    simulator.init()
    for turbid in (False, True):
        cpu = fill(vora_gpu.EmbreeSceneManager(), meshes, instances, turbid)
        optix = fill(vora_gpu.SceneManager(context), meshes, instances, turbid)
        label = "forest under a turbid crown layer" if turbid else "forest scene"
        print(f"[bench] {label}: {cpu.n_primitives()} triangles in {cpu.num_instances()} instances, {cores} cores")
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

"""Photons per second of the CPU forward and flux renderers on a scene of
instanced crowns and trunks over a ground plane, with 1 and N workers, and the
cost of the per-triangle leaf tally. Prints ratios measured in this one run."""

import os
import subprocess
import sys
import time

import numpy as np

import _vora_testing as hooks
import vora_gpu

TILE = 20.0
GRID = 8


def build_scene(crowns_per_side=10):
    scene = vora_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    # Ground, leaf (front, back reflectance, transmittance), bark; sun irradiance.
    params = np.float32([0.15, 0.25, 0.10, 0.45, 0.10, 0.45, 0.05, 0.40, 0.12, 0.3, 1000.0, 800.0])
    scene.upload_spectral_params(params)
    ground_material = scene.add_material(0, 0, [])
    leaf_material = scene.add_material(13, 2, [0.275, 0.25])
    bark_material = scene.add_material(0, 8, [])

    ground = vora_gpu.make_ground_plane(TILE / 2, TILE / 2, ground_material, 1.0)
    ground_mesh = scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], ground_material)
    scene.add_instance(ground_mesh, TILE / 2, TILE / 2, 0.0)
    crown = vora_gpu.make_sphere(1.0, np.float32([0, 0, 0]), 3)
    crown_mesh = scene.add_mesh(crown["vertices"], crown["normals"], crown["indices"], leaf_material)
    trunk = vora_gpu.make_cylinder(0.12, 2.0, 24)
    trunk_mesh = scene.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark_material)
    spacing = TILE / crowns_per_side
    for i in range(crowns_per_side):
        for j in range(crowns_per_side):
            x, y = (i + 0.5) * spacing, (j + 0.5) * spacing
            scene.add_instance(crown_mesh, x, y, 3.0, 1.0)
            scene.add_instance(trunk_mesh, x, y, 0.0, 1.0)
    theta = np.radians(30.0)
    scene.set_emitter(0, np.float32([np.sin(theta), 0.0, np.cos(theta)]), 10)
    scene.set_repetitive(8, TILE, TILE)
    scene.build()
    return scene


def photons_per_second(run, photons, repeats=3):
    """Best of a few timed runs: the machine is shared, so slow runs are noise."""
    run(photons // 20)  # warm-up
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run(photons)
        best = min(best, time.perf_counter() - start)
    return photons / best


def peak_memory_of_leaf_tally(threads, cells=708, bands=4):
    """Growth of the peak resident memory (MiB) of a process that renders a ground of about a
    million triangles with the per-leaf tally on, with the given workers."""
    code = f"""
import resource, sys
import numpy as np
sys.path[:0] = {sys.path[:3]!r}
import _vora_testing as hooks, vora_gpu
scene = vora_gpu.EmbreeSceneManager()
scene.set_num_bands({bands})
scene.upload_spectral_params(np.float32([0.2] * {bands} + [1.0] * {bands}))
scene.add_material(0, 0, [])
ground = vora_gpu.make_ground_plane(50.0, 50.0, 0, 100.0 / {cells})
scene.add_instance(scene.add_mesh(ground['vertices'], ground['normals'], ground['indices'], 0), 50.0, 50.0, 0.0)
scene.set_emitter(0, np.float32([0, 0, 1]), {bands})
scene.set_repetitive(1, 100.0, 100.0)
scene.build()
del ground
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1])
open('/proc/self/clear_refs', 'w').write('5')  # peak := current
before = status('VmRSS:')
hooks.render_forward(scene, 1, 1, [0.0, 1.0], 20000, num_bands={bands}, per_leaf=True, num_threads={threads})
print(scene.n_primitives(), (status('VmHWM:') - before) / 1024.0)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    triangles, mib = out.strip().splitlines()[-1].split()
    return int(triangles), float(mib)


def main():
    scene = build_scene()
    workers = os.cpu_count() or 1
    heights = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    forward = lambda per_leaf, threads: (lambda n: hooks.render_forward(
        scene, GRID, GRID, heights, n, num_bands=2, per_leaf=per_leaf, num_threads=threads))
    flux = lambda threads: (lambda n: hooks.render_flux(scene, GRID, GRID, n, num_bands=2, num_threads=threads))

    print(f"photon renderers: {scene.n_primitives()} triangles, {workers} workers")
    base = 40000
    rates = {
        ("forward", 1): photons_per_second(forward(False, 1), base),
        ("forward", workers): photons_per_second(forward(False, workers), base * workers),
        ("forward per-leaf", 1): photons_per_second(forward(True, 1), base),
        ("forward per-leaf", workers): photons_per_second(forward(True, workers), base * workers),
        ("flux", 1): photons_per_second(flux(1), base),
        ("flux", workers): photons_per_second(flux(workers), base * workers),
    }
    for (name, threads), rate in rates.items():
        print(f"  {name:17s} {threads:3d} workers: {rate:12.0f} photons/s")
    for name in ("forward", "forward per-leaf", "flux"):
        scaling = rates[(name, workers)] / rates[(name, 1)]
        print(f"  {name:17s} scaling 1 -> {workers}: {scaling:5.2f} ({scaling / workers:.2f} of ideal)")
    for threads in (1, workers):
        cost = 1.0 - rates[("forward per-leaf", threads)] / rates[("forward", threads)]
        print(f"  per-leaf tally cost at {threads} workers: {100 * cost:5.1f} %")
    triangles, one = peak_memory_of_leaf_tally(1)
    _, many = peak_memory_of_leaf_tally(workers)
    print(f"  per-leaf render peak memory growth, {triangles} triangles x 4 bands: "
          f"{one:7.1f} MiB at 1 worker, {many:7.1f} MiB at {workers} workers (ratio {many / max(one, 1e-9):.2f})")


if __name__ == "__main__":
    main()

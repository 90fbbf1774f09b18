"""Turbid leaf reverse transport: samples x rays per second on the Vulkan
device over the CPU transport (one worker per hardware thread) on the same
crown, two bands. Both are timed in one process, alternating, best of
several rounds. Prints the ratio measured in this run; absolute times are noise."""

import math
import os
import time
from pathlib import Path

import numpy as np

import vora_gpu

SAMPLES = 512
RAYS = 64
ROUNDS = 4
NO_NORMALS = np.zeros((0, 3), np.float32)


def crown(scene):
    scene.add_material(0, -1)
    scene.add_material(0, -1, [0.2])
    scene.set_optical_turbid_media([1.5], [0], [1], [0.05], [0, -1])
    v = np.array([[x, y, z] for z in (0.5, 3.0) for x, y in ((-1.5, -1.5), (1.5, -1.5), (1.5, 1.5), (-1.5, 1.5))],
                 np.float32)
    t = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    instance = scene.add_instance(scene.add_mesh(v, NO_NORMALS, t, 0), 0.0, 0.0, 0.0)
    ground = np.float32([[-8, -8, 0], [8, -8, 0], [8, 8, 0], [-8, 8, 0]])
    scene.add_instance(scene.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)),
                                      np.int32([[0, 1, 2], [0, 2, 3]]), 1), 0.0, 0.0, 0.0)
    scene.build()
    return instance


def arguments(instance):
    rng = np.random.default_rng(3)
    positions = rng.uniform([-1.4, -1.4, 0.6], [1.4, 1.4, 2.9], (SAMPLES, 3)).astype(np.float32)
    normals = rng.normal(size=(SAMPLES, 3)).astype(np.float32)
    z = math.radians(35)
    return dict(positions=positions, normals=normals, medium_ids=np.zeros(SAMPLES, np.int32),
                instance_ids=np.full(SAMPLES, instance, np.int32),
                active_medium_offsets=np.zeros(SAMPLES + 1, np.int32), active_medium_ids=np.int32([]),
                active_instance_ids=np.int32([]), n_bands=2, rays_per_sample=RAYS, max_depth=8,
                sun_irradiance=np.float32([800, 600]), sky_diffuse_radiance=np.float32([30, 20]),
                medium_reflectance=np.float32([0.1, 0.45]), medium_back_reflectance=np.float32([0.12, 0.4]),
                medium_transmittance=np.float32([0.05, 0.4]), instance_lw_radiance=np.float32([]),
                instance_emissivity=np.float32([]), sun_dir_x=math.sin(z), sun_dir_y=0.0, sun_dir_z=math.cos(z))


def best(run):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    shader = Path(vora_gpu.__file__).resolve().parent / "shaders" / "trace_closest.spv"
    context = vora_gpu.VulkanContext()
    device = vora_gpu.VulkanSceneManager(context, str(shader))
    cpu = vora_gpu.EmbreeSceneManager()
    args = arguments(crown(cpu))
    crown(device)
    device.run_turbid_leaf_rrt_gpu(**args)  # pipeline creation is not part of the rate
    cpu_seconds = best(lambda: vora_gpu.run_turbid_leaf_rrt_cpu(cpu, **args))
    device_seconds = best(lambda: device.run_turbid_leaf_rrt_gpu(**args))
    work = SAMPLES * RAYS
    print(f"device: {context.device_name()}; CPU workers: {os.cpu_count()}")
    print(f"samples x rays: {work} (2 bands, depth 8)")
    print(f"device rate / CPU rate: {(work / device_seconds) / (work / cpu_seconds):.2f}x (goal >= 1/3)")


if __name__ == "__main__":
    main()

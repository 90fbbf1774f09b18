"""Vulkan forward photon throughput against raw ray queries and the CPU flux.

Measures, in one run on the forest scene of vulkan_backward_throughput.py built
identically on both backends:
- raw ray-query rays per second on the Vulkan device (bench/raw_ray_query.comp);
- Vulkan flux photons per second (simulate_flux, all bands of the scene);
- the CPU flux renderer's photons per second on the same scene, all cores.
Prints ratios only: absolute rates on shared machines are noise.
"""

import sys
from pathlib import Path

import numpy as np

import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vulkan_backward_throughput import best_of, forest_scenes, raw_ray_rate  # noqa: E402

PHOTONS, GRID = 1 << 18, 16


def main():
    rng, cpu, vk, eye, target = forest_scenes()

    cpu_seconds = best_of(3, lambda: vora_gpu.simulate_flux_cpu(cpu, GRID, GRID, PHOTONS, 2))

    vk.simulate_flux(GRID, GRID, 1000, 2)  # compiles the pipelines
    vk_seconds = best_of(3, lambda: vk.simulate_flux(GRID, GRID, PHOTONS, 2))

    raw_rate = raw_ray_rate(vk, eye, target, rng)
    vk_rate = PHOTONS / vk_seconds
    cpu_rate = PHOTONS / cpu_seconds
    print(f"scene: {cpu.n_primitives()} instanced triangles; {PHOTONS} photons, 2 bands")
    print(f"Vulkan forward photons/s over raw ray-query rays/s (goal >= 0.4): {vk_rate / raw_rate:.3f}")
    print(f"CPU flux photons/s over Vulkan flux photons/s: {cpu_rate / vk_rate:.2f}")


if __name__ == "__main__":
    main()

"""Vulkan forward photon throughput against raw ray queries and the CPU flux.

Measures, in one run on the forest scene of vulkan_backward_throughput.py built
identically on both backends, alternating the three in every round:
- raw ray-query rays per second on the Vulkan device (bench/raw_ray_query.comp,
  device time only);
- Vulkan flux photons per second (simulate_flux, all bands of the scene, the
  whole call);
- the CPU flux renderer's photons per second on the same scene, all cores.
Each ratio is the median of its per-round ratios.

A photon traces several rays (a periodic ray goes on through the next tile
after it meets nothing). The shader counts no rays; with at most 64 bands it
walks the CPU renderer's paths with the same random streams, so the CPU's
counted queries for the same photons stand for its query count, and the
queries per second of the Vulkan walk are also set against the raw rate.
Prints ratios only: absolute rates on shared machines are noise.
"""

import statistics
import sys
import time
from pathlib import Path

import _vora_testing as hooks
import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vulkan_backward_throughput import forest_scenes, raw_ray_rate  # noqa: E402

PHOTONS, GRID, BANDS, ROUNDS = 1 << 18, 16, 2, 5


def seconds(body):
    start = time.perf_counter()
    body()
    return time.perf_counter() - start


def main():
    rng, cpu, vk, eye, target = forest_scenes()

    before = hooks.ray_query_count()
    hooks.render_flux(cpu, GRID, GRID, PHOTONS, BANDS)
    queries = (hooks.ray_query_count() - before) / PHOTONS
    if queries == 0:
        sys.exit("build with VORA_BUILD_TESTING (./run build) so that ray queries are counted")

    vk.simulate_flux(GRID, GRID, 1000, BANDS)  # compiles the pipelines
    raw_ratio, cpu_ratio = [], []
    for _ in range(ROUNDS):
        raw_rate = raw_ray_rate(vk, eye, target, rng)
        vk_rate = PHOTONS / seconds(lambda: vk.simulate_flux(GRID, GRID, PHOTONS, BANDS))
        cpu_rate = PHOTONS / seconds(lambda: vora_gpu.simulate_flux_cpu(cpu, GRID, GRID, PHOTONS, BANDS))
        raw_ratio.append(vk_rate / raw_rate)
        cpu_ratio.append(cpu_rate / vk_rate)
    ratio = statistics.median(raw_ratio)
    print(f"scene: {cpu.n_primitives()} instanced triangles; {PHOTONS} photons, {BANDS} bands, "
          f"{queries:.2f} ray queries per photon; median of {ROUNDS} alternated rounds")
    print(f"Vulkan forward photons/s over raw ray-query rays/s (goal >= 0.4): {ratio:.3f}")
    print(f"Vulkan forward ray queries/s over raw ray-query rays/s: {ratio * queries:.3f}")
    print(f"CPU flux photons/s over Vulkan flux photons/s: {statistics.median(cpu_ratio):.2f}")


if __name__ == "__main__":
    main()

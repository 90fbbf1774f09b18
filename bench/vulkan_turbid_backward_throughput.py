"""Vulkan turbid backward entry point against the plain entry point and the CPU turbid renderer.

Measures, in one run:
- the forest scene rendered by the Vulkan plain entry point ("backwardOptical");
- the same forest under a crown layer of optical turbid medium (leaf collisions,
  sun rays attenuated through it), rendered by the turbid entry point
  ("backwardOpticalTurbid") and by the CPU turbid renderer on all cores.
The shaders count no rays; they port the CPU renderers with the same random
streams, so the CPU renderer's counted ray queries for each image stand for the
device's. Prints ratios of rays per second only: absolute rates on shared
machines are noise.
"""

import sys
from pathlib import Path

import numpy as np

import _vora_testing as hooks
import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vulkan_backward_throughput import DEPTH, SPP, TILE, best_of, fill, forest, raw_ray_rate  # noqa: E402

SHADERS = Path(vora_gpu.__file__).resolve().parent / "shaders"
THIN_LEAF = 13


def add_crown_layer(scene):
    """A box over the whole tile between z = 3 and 6 bounding a leaf medium (leaf area
    density 0.6, spherical leaves of size 0.05, thin-leaf optics)."""
    (x0, y0, z0), (x1, y1, z1) = (0.0, 0.0, 3.0), (TILE, TILE, 6.0)
    v = np.float32([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                    [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]])
    t = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    boundary = scene.add_material(THIN_LEAF, 10, [0.1, 0.1])
    scene.add_instance(scene.add_mesh(v, np.tile(np.float32([0, 0, 1]), (8, 1)), t, boundary), 0.0, 0.0, 0.0)
    scene.build()
    scene.set_optical_turbid_media(np.float32([0.6]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, -1, -1, -1, 0]))


def counted_cpu_render(scene, runs=3):
    """Best time of the CPU renderer on all cores and its ray queries per image."""
    before = hooks.ray_query_count()
    seconds = best_of(runs, lambda: hooks.render_backward(scene, SPP, DEPTH, 3, 0))
    queries = (hooks.ray_query_count() - before) / runs
    if queries == 0:
        sys.exit("build with VORA_BUILD_TESTING (./run build) so that ray queries are counted")
    return seconds, queries


def vulkan_seconds(scene):
    scene.simulate_backward(1, DEPTH)  # compiles the pipeline
    return best_of(3, lambda: scene.simulate_backward(SPP, DEPTH))


def main():
    rng = np.random.default_rng(1)
    meshes, instances = forest(rng)
    context = vora_gpu.VulkanContext()
    scenes = {}
    for turbid in (False, True):
        cpu = vora_gpu.EmbreeSceneManager()
        vk = vora_gpu.VulkanSceneManager(context, str(SHADERS / "trace_closest.spv"))
        for scene in (cpu, vk):
            eye, target = fill(scene, meshes, instances)
            if turbid:
                add_crown_layer(scene)
        scenes[turbid] = (cpu, vk)

    _, plain_queries = counted_cpu_render(scenes[False][0], runs=1)
    cpu_seconds, turbid_queries = counted_cpu_render(scenes[True][0])
    plain_rate = plain_queries / vulkan_seconds(scenes[False][1])
    turbid_rate = turbid_queries / vulkan_seconds(scenes[True][1])
    raw_rate = raw_ray_rate(scenes[True][1], eye, target, rng)
    print(f"[bench] forest under a turbid crown layer: {turbid_queries:.0f} ray queries per image "
          f"({plain_queries:.0f} without the layer), {SPP} spp, depth {DEPTH}")
    print(f"[bench] Vulkan turbid entry rays/s over plain entry rays/s: {turbid_rate / plain_rate:.3f}")
    print(f"[bench] Vulkan turbid entry rays/s over raw ray-query rays/s: {turbid_rate / raw_rate:.3f}")
    print(f"[bench] CPU turbid renderer rays/s over Vulkan turbid entry rays/s: "
          f"{turbid_queries / cpu_seconds / turbid_rate:.2f}")


if __name__ == "__main__":
    main()

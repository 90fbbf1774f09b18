"""Closest-hit cost on canopies of randomly ordered leaves, Vulkan beside the CPU.

A flattened canopy: every leaf is one triangle of a single mesh, placed at
random in a layer 2 to 4 m high over a square whose side grows with the leaf
count (about 600 leaves per square metre of ground), so the mesh's triangle
order says nothing about where the leaves are. Measures, on the same scene on
both backends:
- trace_closest nanoseconds per ray (whole call, best of 3) at 10^3, 10^4 and
  10^5 leaves, and each backend's ratio of its 10^5 to its 10^3 cost;
- the time of one 1-spp backward render of a 10^6-leaf canopy, with the
  scene's build time.

Usage: vulkan_leaf_canopy.py [--sizes 1000 10000 100000] [--render 1000000]
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import _vora_testing as hooks
import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from demo import rotation_to  # noqa: E402

SHADERS = Path(vora_gpu.__file__).resolve().parent / "shaders"
THIN_LEAF = 13
LEAVES_PER_GROUND_M2 = 600.0
RAYS = 1 << 14
WIDTH, HEIGHT, DEPTH = 96, 72, 8


def canopy(n, rng):
    """Vertices, normals and triangles of n random leaves, and the ground side."""
    side = float(np.sqrt(n / LEAVES_PER_GROUND_M2))
    centres = rng.uniform([0, 0, 2], [side, side, 4], (n, 3))
    corners = centres[:, None, :] + rng.normal(scale=0.06, size=(n, 3, 3))
    normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    vertices = corners.reshape(-1, 3).astype(np.float32)
    normals = np.repeat(normal, 3, axis=0).astype(np.float32)
    triangles = np.arange(3 * n, dtype=np.int32).reshape(n, 3)
    return vertices, normals, triangles, side


def fill(scene, n, seed=1):
    vertices, normals, triangles, side = canopy(n, np.random.default_rng(seed))
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.1, 0.1, 0.4, 1.0, 0.3]))
    scene.add_material(THIN_LEAF, 0, [0.05, 0.05])
    scene.set_emitter(0, np.float32([0.4, 0.3, 0.87]), 3)
    scene.set_sky(4)
    scene.add_mesh(vertices, normals, triangles, 0)
    scene.add_instance(0, 0.0, 0.0, 0.0, 1.0)
    start = time.perf_counter()
    scene.build()
    return side, time.perf_counter() - start


def scenes(n):
    cpu = vora_gpu.EmbreeSceneManager()
    side, cpu_build = fill(cpu, n)
    vk = vora_gpu.VulkanSceneManager(vora_gpu.VulkanContext(), str(SHADERS / "trace_closest.spv"))
    _, vk_build = fill(vk, n)
    return cpu, vk, side, cpu_build, vk_build


def down_rays(side, rng):
    origins = np.column_stack([rng.uniform(0, side, (RAYS, 2)), np.full(RAYS, 6.0)]).astype(np.float32)
    directions = np.column_stack([rng.uniform(-0.5, 0.5, (RAYS, 2)), -np.ones(RAYS)]).astype(np.float32)
    return origins, directions


def ns_per_ray(scene, origins, directions):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        scene.trace_closest(origins, directions)
        best = min(best, time.perf_counter() - start)
    return best / len(origins) * 1e9


def look_down(scene, side):
    """A camera above one corner looking at the canopy's centre (it looks along its -z axis)."""
    eye, target = np.array([-0.1 * side, -0.2 * side, 4.0 + 0.8 * side]), np.array([side / 2, side / 2, 3.0])
    m = np.eye(4)
    m[:3, :3] = rotation_to(eye - target)
    m[:3, 3] = eye
    scene.set_sensor(1, WIDTH, HEIGHT, 1.0, 1.0, np.float32(m.reshape(16)), 60.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[1000, 10000, 100000])
    parser.add_argument("--render", type=int, default=1000000, help="leaves of the rendered canopy (0: none)")
    args, _ = parser.parse_known_args()  # ./run bench hands every script the same options

    rng = np.random.default_rng(7)
    costs = {}
    print(f"{'leaves':>9} {'Vulkan ns/ray':>14} {'CPU ns/ray':>11} {'Vulkan build s':>15} {'hits agree':>10}")
    for n in args.sizes:
        cpu, vk, side, _, vk_build = scenes(n)
        origins, directions = down_rays(side, rng)
        same = np.array_equal(cpu.trace_closest(origins, directions)["primitive_id"],
                              vk.trace_closest(origins, directions)["primitive_id"])
        costs[n] = (ns_per_ray(vk, origins, directions), ns_per_ray(cpu, origins, directions))
        print(f"{n:>9} {costs[n][0]:>14.0f} {costs[n][1]:>11.0f} {vk_build:>15.2f} {str(same):>10}")
    if len(costs) > 1:
        lo, hi = min(costs), max(costs)
        print(f"cost at {hi} over cost at {lo} leaves: Vulkan {costs[hi][0] / costs[lo][0]:.1f}, "
              f"CPU {costs[hi][1] / costs[lo][1]:.1f}")

    if args.render:
        cpu, vk, side, cpu_build, vk_build = scenes(args.render)
        for scene in (cpu, vk):
            look_down(scene, side)
        start = time.perf_counter()
        vk_image = vk.simulate_backward(1, DEPTH)["payload"]
        vk_seconds = time.perf_counter() - start
        start = time.perf_counter()
        cpu_image = hooks.render_backward(cpu, 1, DEPTH, 3, 0)["payload"]
        cpu_seconds = time.perf_counter() - start
        print(f"backward render of {args.render} leaves, {WIDTH}x{HEIGHT}, 1 spp, depth {DEPTH}: "
              f"Vulkan {vk_seconds:.2f} s (build {vk_build:.1f} s), CPU {cpu_seconds:.2f} s (build {cpu_build:.1f} s); "
              f"mean radiance Vulkan {vk_image.mean():.4g}, CPU {cpu_image.mean():.4g}")


if __name__ == "__main__":
    main()

"""Vulkan backward renderer throughput against raw ray queries on the same device.

Measures, in one run on one forest scene built identically on both backends:
- raw ray-query rays per second on the Vulkan device: bench/raw_ray_query.comp,
  one rayQueryProceedEXT loop per ray and nothing else, on a large batch of rays
  from the camera into the scene, device time only;
- the Vulkan backward renderer's ray queries per second. The shader counts no
  rays; it ports the CPU renderer with the same random streams, so the CPU
  renderer's counted queries for the same image stand for its query count;
- the CPU backward renderer on the same scene and image, all cores.
Prints ratios only: absolute rates on shared machines are noise.
"""

import sys
import time
from pathlib import Path

import numpy as np

import _vora_testing as hooks
import vora_gpu

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "bench"))
from backward_throughput import affine  # noqa: E402
from demo import rotation_to  # noqa: E402

SHADERS = Path(vora_gpu.__file__).resolve().parent / "shaders"
RAW_SHADER = Path(vora_gpu.__file__).resolve().parent / "bench" / "raw_ray_query.spv"
DIFFUSE, THIN_LEAF = 0, 13
TILE = 20.0
WIDTH, HEIGHT, SPP, DEPTH = 96, 72, 4, 8


def forest(rng):
    meshes, instances = [], []

    def mesh(generated, material):
        meshes.append((generated["vertices"], generated["normals"], generated["indices"], material))
        return len(meshes) - 1

    ground = mesh(vora_gpu.make_ground_plane(TILE / 2, TILE / 2, 0, 0.5), 0)
    instances.append((ground, affine(np.eye(3), (TILE / 2, TILE / 2, 0.0))))
    trunk = mesh(vora_gpu.make_cylinder(0.2, 3.0, 16), 1)
    crown = mesh(vora_gpu.make_sphere(1.0, np.float32([0, 0, 0]), 3), 2)
    square = {"vertices": np.float32([[-0.5, -0.5, 0], [0.5, -0.5, 0], [0.5, 0.5, 0], [-0.5, 0.5, 0]]),
              "normals": np.tile(np.float32([0, 0, 1]), (4, 1)), "indices": np.int32([[0, 1, 2], [0, 2, 3]])}
    leaf = mesh(square, 3)
    for x in np.linspace(3, TILE - 3, 3):
        for y in np.linspace(3, TILE - 3, 3):
            size = rng.uniform(0.8, 1.3)
            instances.append((trunk, affine(np.eye(3) * size, (x, y, 0.0))))
            top = np.array([x, y, 3.0 * size + size])
            instances.append((crown, affine(np.eye(3) * 0.8 * size, top)))
            placed = 0
            while placed < 400:
                p = rng.uniform(-1, 1, 3)
                if p @ p <= 1:
                    instances.append((leaf, affine(rotation_to(rng.normal(size=3)) * 0.15, top + 1.6 * size * p)))
                    placed += 1
    return meshes, instances


def fill(scene, meshes, instances):
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([0.2, 0.3, 0.3, 0.25, 0.05, 0.4, 0.05, 0.3, 0.05, 0.3, 0.1, 0.45,
                                             0.08, 0.4, 0.09, 0.4, 1.0, 1.0, 0.05, 0.1]))
    scene.add_material(DIFFUSE, 0)
    scene.add_material(DIFFUSE, 2)
    scene.add_material(THIN_LEAF, 4, [0.05, 0.05])
    scene.add_material(THIN_LEAF, 10, [0.1, 0.1])
    scene.set_emitter(0, np.float32([0.4, 0.3, 0.87]), 16)
    scene.set_sky(18)
    for vertices, normals, triangles, material in meshes:
        scene.add_mesh(vertices, normals, triangles, material)
    for mesh_id, xform in instances:
        scene.add_instance_xform(mesh_id, xform)
    scene.set_repetitive(4, TILE, TILE)
    scene.build()
    eye, target = np.array([-5.0, -8.0, 14.0]), np.array([TILE / 2, TILE / 2, 2.0])
    m = np.eye(4)
    m[:3, :3] = rotation_to(eye - target)
    m[:3, 3] = eye
    scene.set_sensor(1, WIDTH, HEIGHT, 1.0, 1.0, np.float32(m.reshape(16)), 60.0)
    return eye, target


def best_of(runs, body):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        body()
        best = min(best, time.perf_counter() - start)
    return best


def raw_ray_rate(vk, eye, target, rng, n=1 << 19):
    """Raw ray-query rays per second of the device: rays from the eye into the scene."""
    origins = np.tile(np.float32(eye), (n, 1))
    directions = (np.float32(target) + rng.uniform(-TILE / 2, TILE / 2, (n, 3)).astype(np.float32)
                  * np.float32([1, 1, 0.2]) - np.float32(eye)).astype(np.float32)
    rays = np.ascontiguousarray(np.hstack([origins, directions]), dtype=np.float32)
    return n / hooks.vulkan_raw_ray_query_seconds(vk, str(RAW_SHADER), rays, 3)


def forest_scenes():
    """The forest built on the CPU and on the first Vulkan device, with the camera's eye and target."""
    rng = np.random.default_rng(1)
    meshes, instances = forest(rng)
    cpu = vora_gpu.EmbreeSceneManager()
    eye, target = fill(cpu, meshes, instances)
    vk = vora_gpu.VulkanSceneManager(vora_gpu.VulkanContext(), str(SHADERS / "trace_closest.spv"))
    fill(vk, meshes, instances)
    return rng, cpu, vk, eye, target


def main():
    rng, cpu, vk, eye, target = forest_scenes()

    before = hooks.ray_query_count()
    cpu_seconds = best_of(3, lambda: hooks.render_backward(cpu, SPP, DEPTH, 3, 0))
    queries = (hooks.ray_query_count() - before) / 3
    if queries == 0:
        sys.exit("build with VORA_BUILD_TESTING (./run build) so that ray queries are counted")

    vk.simulate_backward(1, DEPTH)  # compiles the pipeline
    vk_seconds = best_of(3, lambda: vk.simulate_backward(SPP, DEPTH))

    raw_rate = raw_ray_rate(vk, eye, target, rng)
    vk_rate = queries / vk_seconds
    cpu_rate = queries / cpu_seconds
    print(f"scene: {cpu.total_triangles()} triangles in meshes, {cpu.n_primitives()} instanced; "
          f"image {WIDTH}x{HEIGHT}, {SPP} spp, depth {DEPTH}; {queries:.0f} ray queries per image")
    print(f"Vulkan backward rays/s over raw ray-query rays/s (goal >= 0.5): {vk_rate / raw_rate:.3f}")
    print(f"CPU backward rays/s over Vulkan backward rays/s: {cpu_rate / vk_rate:.2f}")


if __name__ == "__main__":
    main()

"""Backward renderer throughput against raw Embree on one forest scene.

Measures, in one run on the same scene of more than 100,000 triangles:
- raw Embree single-ray closest hits per second on random rays (the C++ harness
  build/bench/vora_bench_embree_raw, which builds the scene as the scene manager does);
- the backward renderer's ray queries per second (closest hit and occlusion, counted
  by the test build's ray counter), with one worker and with one worker per core.
Prints ratios only: absolute rates on shared machines are noise.
"""

import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _vora_testing as hooks
import vora_gpu

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from demo import rotation_to  # noqa: E402
HARNESS = ROOT / "build" / "bench" / "vora_bench_embree_raw"
DIFFUSE, THIN_LEAF = 0, 13
TILE = 30.0


def affine(linear, translation):
    m = np.zeros((3, 4))
    m[:, :3] = linear
    m[:, 3] = translation
    return np.float32(m.reshape(12))


def forest(rng):
    """Meshes [(vertices, triangles, material)] and instances [(mesh, xform)] of a small forest."""
    meshes, instances = [], []

    def mesh(generated, material):
        meshes.append((generated["vertices"], generated["indices"], material))
        return len(meshes) - 1

    ground = mesh(vora_gpu.make_ground_plane(TILE / 2, TILE / 2, 0, 0.2), 0)
    instances.append((ground, affine(np.eye(3), (TILE / 2, TILE / 2, 0.0))))
    trunk = mesh(vora_gpu.make_cylinder(0.2, 3.0, 24), 1)
    crown = mesh(vora_gpu.make_sphere(1.0, np.float32([0, 0, 0]), 4), 2)
    square = {"vertices": np.float32([[-0.5, -0.5, 0], [0.5, -0.5, 0], [0.5, 0.5, 0], [-0.5, 0.5, 0]]),
              "indices": np.int32([[0, 1, 2], [0, 2, 3]])}
    leaf = mesh(square, 3)
    for x in np.linspace(3, TILE - 3, 4):
        for y in np.linspace(3, TILE - 3, 4):
            size = rng.uniform(0.8, 1.3)
            instances.append((trunk, affine(np.eye(3) * size, (x, y, 0.0))))
            top = np.array([x, y, 3.0 * size + size])
            instances.append((crown, affine(np.eye(3) * 0.8 * size, top)))
            placed = 0
            while placed < 800:
                p = rng.uniform(-1, 1, 3)
                if p @ p <= 1:
                    instances.append((leaf, affine(rotation_to(rng.normal(size=3)) * 0.15, top + 1.6 * size * p)))
                    placed += 1
    return meshes, instances


def build_scene(meshes, instances):
    scene = vora_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([0.2, 0.3, 0.3, 0.25, 0.05, 0.4, 0.05, 0.3, 0.05, 0.3, 0.1, 0.45,
                                             0.08, 0.4, 0.09, 0.4, 1.0, 1.0, 0.05, 0.1]))
    scene.add_material(DIFFUSE, 0)
    scene.add_material(DIFFUSE, 2)
    scene.add_material(THIN_LEAF, 4, [0.05, 0.05])
    scene.add_material(THIN_LEAF, 10, [0.1, 0.1])
    scene.set_emitter(0, np.float32([0.4, 0.3, 0.87]), 16)
    scene.set_sky(18)
    for vertices, triangles, material in meshes:
        scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, material)
    for mesh_id, xform in instances:
        scene.add_instance_xform(mesh_id, xform)
    scene.set_repetitive(4, TILE, TILE)
    scene.build()
    eye, target = np.array([-5.0, -8.0, 14.0]), np.array([TILE / 2, TILE / 2, 2.0])
    m = np.eye(4)
    m[:3, :3] = rotation_to(eye - target)
    m[:3, 3] = eye
    scene.set_sensor(1, 200, 150, 1.0, 1.0, np.float32(m.reshape(16)), 60.0)
    return scene


def write_scene(path, meshes, instances):
    with open(path, "wb") as out:
        out.write(struct.pack("<I", len(meshes)))
        for vertices, triangles, _ in meshes:
            out.write(struct.pack("<II", len(vertices), len(triangles)))
            out.write(np.ascontiguousarray(vertices, "<f4").tobytes())
            out.write(np.ascontiguousarray(triangles, "<u4").tobytes())
        out.write(struct.pack("<I", len(instances)))
        for mesh_id, xform in instances:
            out.write(struct.pack("<I", mesh_id))
            out.write(np.ascontiguousarray(xform, "<f4").tobytes())


def raw_embree(scene_file, rays, threads):
    line = subprocess.run([str(HARNESS), str(scene_file), str(rays), str(threads)], check=True,
                          capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in line.split())
    return float(fields["rays_per_second"])


def renderer(scene, spp, threads):
    """Ray queries per second of one backward render (best of two)."""
    best = 0.0
    for _ in range(2):
        before = hooks.ray_query_count()
        start = time.perf_counter()
        hooks.render_backward(scene, spp, 8, 3, threads)
        seconds = time.perf_counter() - start
        best = max(best, (hooks.ray_query_count() - before) / seconds)
    return best


def main():
    if hooks.ray_query_count() == 0 and not HARNESS.exists():
        sys.exit("build with ./run build first (the benchmark needs the test build and the harness)")
    cores = os.cpu_count() or 1
    meshes, instances = forest(np.random.default_rng(3))
    scene = build_scene(meshes, instances)
    print(f"[bench] forest scene: {scene.n_primitives()} triangles in {scene.num_instances()} instances, "
          f"{cores} cores")
    counts = sorted({1, 2, 4, cores} & set(range(1, cores + 1)))
    raw, render = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        scene_file = Path(tmp) / "forest.bin"
        write_scene(scene_file, meshes, instances)
        for n in counts:
            raw[n] = raw_embree(scene_file, 2_000_000 * n, n)
            render[n] = renderer(scene, 4 * n, n)
    print(f"[bench] renderer rays/s over raw Embree rays/s, 1 thread: {render[1] / raw[1]:.2f}  (goal >= 0.5)")
    for n in counts[1:]:
        print(f"[bench] {n} threads: renderer over raw Embree {render[n] / raw[n]:.2f}; "
              f"renderer scaling {render[n] / render[1] / n:.2f} N (goal >= 0.7 N), "
              f"raw Embree scaling {raw[n] / raw[1] / n:.2f} N on this machine now")
    print(f"[bench] load average {os.getloadavg()[0]:.1f}: other work on the machine lowers both scalings alike")

if __name__ == "__main__":
    main()

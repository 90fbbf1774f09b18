"""Processor time of a 10 x 10 x 2 m canopy of LAD 1 (sun 30 degrees, uniform sky, two bands, depth 16) as voxels of
0.2 x 0.2 x 0.05 m (--cells 50 50 40: 100,000) against the same canopy as one box, forward and
backward on one backend, in one run: process time per photon and per camera sample of a warm scene and their
ratios, the first render's cost apart (each scene's first forward and first backward, which warm it), the voxels'
build time and the resident memory the build adds. --tile puts the scene on a 10 m periodic tile; --centred places the
voxels centred on the origin, [-5, 5]^2, where the tile's copies of the grid meet it across the tile (the one box
stays on [0, 10]^2); --media N gives each voxel a medium drawn at random from N of LAD 0.5 to 1.5 (mean 1);
--pixels N makes the orthographic nadir camera N x N; --azimuth turns the sun. --processes N runs the whole in N fresh
processes, one after the other, on one shader cache folder (MESA_SHADER_CACHE_DIR, or a new empty one): each line
shows a process's first render of each kind against the same render warm, and Mesa's disk cache hits and misses.

    PYTHONPATH=build python bench/voxel_canopy_tile_cost.py [--backend cpu|vulkan|optix] [--tile] [--centred]
        [--media N] [--cells NX NY NZ] [--photons N] [--spp N] [--pixels N] [--azimuth DEG] [--repeat N]
        [--processes N]
"""
import argparse
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

import vora_gpu as vora
from voxel_lattice_cost import BOX_TRIANGLES, IDENTITY, Cpu, OptiX, Vulkan, box

DEPTH = 16


class CpuRuns(Cpu):
    def forward(self, s, layers, photons):
        return vora.simulate_forward_cpu(s, 1, 1, layers, photons, 2, max_depth=DEPTH)

    def backward(self, s, spp):
        return vora.simulate_cpu(s, spp, DEPTH, None, ("radiance", "standard_error"))


class OptiXRuns(OptiX):
    def forward(self, s, layers, photons):
        return self.simulator.simulate_forward(s, nx=1, ny=1, layer_heights=layers, num_photons=photons, num_bands=2,
                                               max_depth=DEPTH)

    def backward(self, s, spp):
        return self.simulator.simulate(s, spp, DEPTH, outputs=["standard_error"])


class VulkanRuns(Vulkan):
    def forward(self, s, layers, photons):
        return s.simulate_forward_radiation(1, 1, layers, photons, 2, max_depth=DEPTH)

    def backward(self, s, spp):
        return s.simulate_backward(spp, DEPTH, ("radiance", "standard_error"))


def add_box(s, vertices, material):
    return s.add_mesh(vertices, np.zeros_like(vertices), BOX_TRIANGLES, material)


def canopy(backend, cells, tile, media, pixels, azimuth, corner=0.0):
    """A grey ground on [0, 10]^2, the canopy [0, 10]^2 x [1, 3] m as one box (cells None) or as voxels placed by
    scale and offset of one unit cube per medium, from (corner, corner)."""
    s = backend.manager()
    s.set_num_bands(2)
    s.upload_spectral_params(np.float32([0.2, 0.3, 0.05, 0.45, 0.05, 0.45, 0.03, 0.45, 1000, 1000, 30, 30]))
    ground = s.add_material(0, 0)
    count = 1 if cells is None else max(media, 1)
    leaves = [s.add_material(13, 2, [0.25, 0.24]) for _ in range(count)]
    plane = np.float32([[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]])
    s.add_instance_xform(s.add_mesh(plane, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground), IDENTITY)
    density = [1.0] if count == 1 else list(np.linspace(0.5, 1.5, count))
    s.set_optical_turbid_media(density, [0] * count, [1] * count, [0.05] * count, [-1] + list(range(count)))
    if cells is None:
        s.add_instance_xform(add_box(s, box((0, 0, 1), (10, 10, 3)), leaves[0]), IDENTITY)
    else:
        nx, ny, nz = cells
        v = (10.0 / nx, 10.0 / ny, 2.0 / nz)
        units = [add_box(s, box((0, 0, 0), (1, 1, 1)), leaf) for leaf in leaves]
        rng = np.random.default_rng(7)
        which = rng.integers(0, count, size=nx * ny * nz)
        xforms = np.float32([[v[0], 0, 0, corner + i * v[0], 0, v[1], 0, corner + j * v[1], 0, 0, v[2], 1 + k * v[2]]
                             for i in range(nx) for j in range(ny) for k in range(nz)])
        for m, unit in enumerate(units):
            if np.any(which == m):
                s.add_instances_xform(unit, xforms[which == m])
    zenith, phi = math.radians(30.0), math.radians(azimuth)
    s.set_emitter(0, np.float32([math.sin(zenith) * math.cos(phi), math.sin(zenith) * math.sin(phi),
                                 math.cos(zenith)]), 8)
    s.set_sky(10)
    s.set_sensor(0, pixels, pixels, 10, 10, np.float32([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 20, 0, 0, 0, 1]))
    s.set_measurement_plane(5.0)
    if tile:
        s.set_repetitive(8, 10.0, 10.0)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.process_time()
    s.build()
    return s, time.process_time() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before


def cost(run):
    start = time.process_time()
    result = run()
    return time.process_time() - start, result


def fresh_processes(count, arguments):
    """Runs this script with the other arguments in `count` processes on one shader cache folder."""
    with tempfile.TemporaryDirectory() as empty:
        cache = os.environ.get("MESA_SHADER_CACHE_DIR", empty)
        environment = dict(os.environ, MESA_SHADER_CACHE_DIR=cache, MESA_SHADER_CACHE_SHOW_STATS="true")
        print(f"{count} processes, shader cache {cache}", flush=True)
        for k in range(1, count + 1):
            child = subprocess.run([sys.executable, __file__, *arguments], env=environment, capture_output=True,
                                   text=True)
            stats = [line for line in child.stderr.splitlines() if "disk shader cache" in line]
            if child.returncode != 0:
                print(f"process {k:2d} failed: {(child.stderr.strip().splitlines() or ['?'])[-1]}", flush=True)
                continue
            for line in child.stdout.splitlines():
                print(f"process {k:2d}  {line}", flush=True)
            for line in stats:
                print(f"process {k:2d}  {line.strip()}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", default="cpu", choices=["cpu", "vulkan", "optix"])
    parser.add_argument("--tile", action="store_true")
    parser.add_argument("--centred", action="store_true")
    parser.add_argument("--media", type=int, default=1)
    parser.add_argument("--cells", type=int, nargs=3, default=(50, 50, 40))
    parser.add_argument("--photons", type=int, default=100_000)
    parser.add_argument("--spp", type=int, default=32)
    parser.add_argument("--pixels", type=int, default=32)
    parser.add_argument("--azimuth", type=float, default=0.0)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--processes", type=int, default=0)
    args = parser.parse_args()
    if args.processes > 0:
        arguments = sys.argv[1:]
        k = next(i for i, a in enumerate(arguments) if a.startswith("--processes"))
        return fresh_processes(args.processes, arguments[:k] + arguments[k + (1 if "=" in arguments[k] else 2):])
    backend = {"cpu": CpuRuns, "optix": OptiXRuns, "vulkan": VulkanRuns}[args.backend]()
    layers = np.float32([0.0, 1.0, 2.0, 3.0])
    samples = args.pixels * args.pixels * args.spp
    for _ in range(args.repeat):
        rows = {}
        for name, cells in (("one box", None), ("x".join(map(str, args.cells)) + " voxels", args.cells)):
            s, build, memory = canopy(backend, cells, args.tile, args.media, args.pixels, args.azimuth,
                                      -5.0 if args.centred else 0.0)
            # The first render of each kind warms the scene (on Vulkan it builds the pipelines).
            first_forward, _ = cost(lambda: backend.forward(s, layers, args.photons))
            forward, f = cost(lambda: backend.forward(s, layers, args.photons))
            first_backward, _ = cost(lambda: backend.backward(s, args.spp))
            backward, r = cost(lambda: backend.backward(s, args.spp))
            rows[name] = (build, memory, first_forward, forward, first_backward, backward,
                          float(np.sum(f["grid"])) / float(np.sum(f["incident"])), float(np.mean(r["payload"])))
        base = next(iter(rows.values()))
        for name, (build, memory, first_forward, forward, first_backward, backward, absorbed, radiance) in rows.items():
            print(f"{name:20s} build {build:6.2f} s +{memory / 1024:6.0f} MiB  first forward {first_forward:6.2f} s "
                  f"(warm {forward:5.2f} s) backward {first_backward:6.2f} s (warm {backward:5.2f} s)  warm forward "
                  f"{forward / args.photons * 1e6:7.3f} us/photon ({forward / base[3]:5.2f}x) backward "
                  f"{backward / samples * 1e6:7.3f} us/sample ({backward / base[5]:5.2f}x)  absorbed {absorbed:.4f}  "
                  f"mean radiance {radiance:.4f}", flush=True)


if __name__ == "__main__":
    main()

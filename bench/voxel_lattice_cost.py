"""Processor time of a 10 x 10 x 2 m canopy of LAD 1 as voxels against the same canopy as one box, forward and
backward on one backend, in one run: ratios of process time per photon and per camera sample, and the voxels' build
time.

    PYTHONPATH=build python bench/voxel_lattice_cost.py [voxels along x] [placement: xform | world] [cpu | optix | vulkan]
"""
import sys
import time
from pathlib import Path

import numpy as np

import vora_gpu as vora


class Cpu:
    def manager(self):
        return vora.EmbreeSceneManager()

    def forward(self, s, layers, photons):
        return vora.simulate_forward_cpu(s, 1, 1, layers, photons, 1, prob_sun=1.0, max_depth=8)

    def backward(self, s, spp):
        return vora.simulate_cpu(s, spp, 4, None, ("radiance", "standard_error"))


class OptiX:
    def __init__(self):
        self.context = vora.OptiXContext(0)
        self.simulator = vora.Simulator(self.context, str(Path(vora.__file__).resolve().parent / "ptx"))

    def manager(self):
        return vora.SceneManager(self.context)

    def forward(self, s, layers, photons):
        return self.simulator.simulate_forward(s, nx=1, ny=1, layer_heights=layers, num_photons=photons,
                                               prob_sun=1.0, max_depth=8)

    def backward(self, s, spp):
        return self.simulator.simulate(s, spp, 4, outputs=["standard_error"])


class Vulkan:
    def __init__(self):
        self.context = vora.VulkanContext(0)
        self.shader = str(Path(vora.__file__).resolve().parent / "shaders" / "trace_closest.spv")

    def manager(self):
        return vora.VulkanSceneManager(self.context, self.shader)

    def forward(self, s, layers, photons):
        return s.simulate_forward_radiation(1, 1, layers, photons, 1, prob_sun=1.0, max_depth=8)

    def backward(self, s, spp):
        return s.simulate_backward(spp, 4, ("radiance", "standard_error"))


IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
BOX_TRIANGLES = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                          [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])


def box(lo, hi):
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    return np.float32([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                       [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]])


def add_box(s, vertices, material):
    return s.add_mesh(vertices, np.zeros_like(vertices), BOX_TRIANGLES, material)


def canopy(backend, n, placement):
    """A grey ground, the canopy [-5, 5]^2 x [1, 3] m as one box (n = 0) or as n x n x n/5 cubes."""
    s = backend.manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, 0.2, 0.45, 0.05, 0.45, 0.05, 0.0]))
    ground = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    plane = np.float32([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]])
    s.add_instance_xform(s.add_mesh(plane, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground), IDENTITY)
    s.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    if n == 0:
        s.add_instance_xform(add_box(s, box((-5, -5, 1), (5, 5, 3)), leaf), IDENTITY)
    else:
        v = 10.0 / n
        cells = [(i, j, k) for i in range(n) for j in range(n) for k in range(round(2.0 / v))]
        if placement == "xform":
            unit = add_box(s, box((0, 0, 0), (1, 1, 1)), leaf)
            xforms = np.float32([[v, 0, 0, -5 + i * v, 0, v, 0, -5 + j * v, 0, 0, v, 1 + k * v] for i, j, k in cells])
            s.add_instances_xform(unit, xforms)
        else:
            for i, j, k in cells:
                lo = (-5 + i * v, -5 + j * v, 1 + k * v)
                s.add_instance_xform(add_box(s, box(lo, (lo[0] + v, lo[1] + v, lo[2] + v)), leaf), IDENTITY)
    s.set_emitter(0, np.float32([0.3, 0.2, 0.93]), 0)
    s.set_sensor(0, 32, 32, 8, 8, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 20, 0, 0, 0, 1]))
    s.set_measurement_plane(5.0)
    start = time.process_time()
    s.build()
    return s, time.process_time() - start


def cost(run):
    start = time.process_time()
    result = run()
    return time.process_time() - start, result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 80
    placement = sys.argv[2] if len(sys.argv) > 2 else "xform"
    backend = {"cpu": Cpu, "optix": OptiX, "vulkan": Vulkan}[sys.argv[3] if len(sys.argv) > 3 else "cpu"]()
    photons, spp = 200_000, 128
    layers = np.float32([0.0, 1.0, 2.0, 3.0])
    rows = {}
    for name, cells in (("one box", 0), (f"{n} x {n} x {round(n / 5)} voxels", n)):
        s, build = canopy(backend, cells, placement)
        forward, f = cost(lambda: backend.forward(s, layers, photons))
        backward, r = cost(lambda: backend.backward(s, spp))
        rows[name] = (build, forward, backward, float(np.sum(f["grid"])) / float(np.sum(f["incident"])),
                      float(np.mean(r["payload"])))
    base = next(iter(rows.values()))
    for name, (build, forward, backward, absorbed, radiance) in rows.items():
        print(f"{name:28s} build {build:7.3f} s  forward {forward:7.3f} s ({forward / base[1]:5.2f}x)  "
              f"backward {backward:7.3f} s ({backward / base[2]:5.2f}x)  absorbed {absorbed:.4f}  "
              f"mean radiance {radiance:.5f}")


if __name__ == "__main__":
    main()

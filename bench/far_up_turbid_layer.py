"""What a turbid layer filling a small tile gives far above the origin, against Beer's law.

Black spherical leaves fill a 1 cm tile 1 m deep (leaf area density 1: G LAI 0.5) over a ground at z0, count 8;
the sun 60 degrees from the zenith, 0 and 20 degrees off the x axis, and 85 degrees along the x axis; z0 = 0, 1.7e4,
1.4e5 and 3e5 m. Prints per backend, sun and height:
  forward: the share of the sun the black ground absorbs (Beer: exp(-0.5 / cos zenith), 0.368 at 60 degrees) and
           the share that escaped (0 at z0 = 0: black leaves and ground return nothing);
  backward: the mean of an 8 x 8 nadir image of a ground of reflectance 0.5, as a share of Beer's answer
           (rho E cos / pi, through the layer to the sun and back up), with its standard error.
Where a tile face's rise is a small part of a float32 step of the height (2 mm at 1.7e4 m), the walks through the
layer are not exact: build scenes near z = 0.

    PYTHONPATH=build python bench/far_up_turbid_layer.py [cpu vulkan optix] [--photons N] [--spp N]

The README's far-up figures are this script's output (--photons 20000 --spp 16).
"""
import argparse
import math
from pathlib import Path

import numpy as np

import vora_gpu as vora

TILE, DEPTH, G_LAI = 0.01, 1.0, 0.5
SUNS = [(60.0, 0.0), (60.0, 20.0), (85.0, 0.0)]  # zenith, azimuth (degrees)
HEIGHTS = [0.0, 1.7e4, 1.4e5, 3e5]
SUN, GROUND = 1000.0, 0.5
LAYERS = np.float32([-1.0, 0.5, 2.0])
SQUARE = np.int32([[0, 1, 2], [0, 2, 3]])
BOX = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])


class Backend:
    def __init__(self, name):
        self.name = name
        root = Path(vora.__file__).resolve().parent
        if name == "vulkan":
            context = vora.VulkanContext(0)
            self.manager = lambda: vora.VulkanSceneManager(context, str(root / "shaders" / "trace_closest.spv"))
        elif name == "optix":
            context = vora.OptiXContext(0)
            self.simulator = vora.Simulator(context, str(root / "ptx"))
            self.manager = lambda: vora.SceneManager(context)
        else:
            self.manager = vora.EmbreeSceneManager

    def forward(self, s, photons):
        common = dict(prob_sun=1.0, max_depth=8, per_leaf=True)
        if self.name == "vulkan":
            return s.simulate_forward_radiation(2, 2, LAYERS, photons, 1, **common)
        if self.name == "optix":
            return self.simulator.simulate_forward(s, nx=2, ny=2, layer_heights=LAYERS, num_photons=photons, **common)
        return vora.simulate_forward_cpu(s, 2, 2, LAYERS, photons, 1, **common)

    def backward(self, s, spp):
        if self.name == "vulkan":
            r = s.simulate_backward(spp, 4, ("radiance", "standard_error"))
        elif self.name == "optix":
            r = self.simulator.simulate(s, spp, 4, outputs=["standard_error"])
        else:
            r = vora.simulate_cpu(s, spp, 4, None, ("radiance", "standard_error"))
        return np.asarray(r["payload"], np.float64), np.asarray(r["standard_error"], np.float64)


def layer(manager, z0, ground, zenith, azimuth):
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([ground, 0.0, 0.0, 0.0, SUN]))
    soil = manager.add_material(0, 0, [])
    leaves = manager.add_material(13, 1, [0.0, 0.0])
    ground_vertices = np.float32([[0, 0, z0], [TILE, 0, z0], [TILE, TILE, z0], [0, TILE, z0]])
    manager.add_instance(manager.add_mesh(ground_vertices, np.float32(np.tile([0, 0, 1], (4, 1))), SQUARE, soil),
                         0.0, 0.0, 0.0)
    corners = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], np.float64)[[0, 1, 3, 2, 4, 5, 7, 6]]
    box = np.float32(corners * [TILE, TILE, DEPTH] + [0.0, 0.0, z0])
    faces = np.cross(box[BOX[:, 1]] - box[BOX[:, 0]], box[BOX[:, 2]] - box[BOX[:, 0]])
    normals = np.zeros_like(box)  # a face's normal at its corners (shared corners take the last face's)
    normals[BOX.ravel()] = np.repeat(faces / np.linalg.norm(faces, axis=1)[:, None], 3, axis=0)
    manager.add_instance(manager.add_mesh(box, normals, BOX, leaves), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media([G_LAI / (0.5 * DEPTH)], [0], [1], [0.0], [-1, 0])
    th, ph = math.radians(zenith), math.radians(azimuth)
    manager.set_emitter(0, np.float32([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)]), 4)
    manager.set_repetitive(8, TILE, TILE)
    manager.build()
    camera = np.eye(4)
    camera[:3, 3] = [TILE / 2, TILE / 2, z0 + DEPTH + 10.0]
    manager.set_sensor(0, 8, 8, TILE, TILE, np.float32(camera).ravel())
    return manager


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("backends", nargs="*", default=["cpu", "vulkan", "optix"])
    parser.add_argument("--photons", type=int, default=20_000)
    parser.add_argument("--spp", type=int, default=16)
    args = parser.parse_args()
    print(f"{args.photons} photons, {args.spp} samples a pixel; ground and image as shares of Beer's answer")
    print(f"{'backend':8} {'sun':>7} {'z0 (m)':>8} {'Beer':>6} {'ground':>7} {'+-':>6} {'escaped':>8} "
          f"{'image/Beer':>10} {'+-':>6}")
    for name in args.backends:
        b = Backend(name)
        for zenith, azimuth in SUNS:
            mu = math.cos(math.radians(zenith))
            sun_beer = math.exp(-G_LAI / mu)
            image_beer = GROUND * SUN * mu / math.pi * sun_beer * math.exp(-G_LAI)
            for z0 in HEIGHTS:
                result = b.forward(layer(b.manager(), z0, 0.0, zenith, azimuth), args.photons)
                incident = float(np.asarray(result["incident"], np.float64).sum())
                share = float(np.asarray(result["leaf"], np.float64)[:2].sum()) / incident
                escaped = float(np.asarray(result["escaped"], np.float64).sum()) / incident
                image, error = b.backward(layer(b.manager(), z0, GROUND, zenith, azimuth), args.spp)
                sigma = math.sqrt(float(np.sum(error**2))) / error.size
                print(f"{name:8} {zenith:3.0f}/{azimuth:<3.0f} {z0:8.1e} {sun_beer:6.4f} {share:7.4f} "
                      f"{math.sqrt(share * (1 - share) / args.photons):6.4f} {escaped:8.4f} "
                      f"{image.mean() / image_beer:10.3f} {sigma / image_beer:6.3f}", flush=True)

if __name__ == "__main__":
    main()

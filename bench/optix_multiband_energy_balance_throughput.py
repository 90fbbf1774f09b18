"""Multiband energy balance on the OptiX backend (GPU host layer) against the CPU multiband renderer.

Runs the same reverse-transport face samples over the same forest, with the same split optics per band
and face, on both backends, each with one worker per hardware thread, so the ratio of run times is the
ratio of face samples per second. Prints ratios only.
"""

import sys
from pathlib import Path

import numpy as np

import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
from backward_throughput import forest  # noqa: E402
from optix_backward_throughput import PTX, fill  # noqa: E402
from optix_forward_throughput import timed  # noqa: E402

BANDS = 8
SAMPLES = 8


def request(n_prims, rng):
    reflectance = rng.uniform(0.05, 0.45, BANDS * n_prims).astype(np.float32)
    return dict(n_samples=SAMPLES, max_depth=4, sun_irradiance=np.linspace(200, 900, BANDS).astype(np.float32),
                sky_diffuse_radiance=np.linspace(10, 60, BANDS).astype(np.float32),
                sun_dir_x=0.4, sun_dir_y=0.3, sun_dir_z=0.87, sw_reflectance=reflectance,
                sw_back_reflectance=0.8 * reflectance, sw_transmittance=0.6 * reflectance[::-1])


def with_face_tables(scene):
    scene.set_populate_primitive_soa(True)
    return scene


def main():
    meshes, instances = forest(np.random.default_rng(7))
    cpu = fill(vora_gpu.EmbreeSceneManager(), meshes, instances)
    context = vora_gpu.OptiXContext()
    gpu = fill(with_face_tables(vora_gpu.SceneManager(context)), meshes, instances)
    simulator = vora_gpu.Simulator(context, str(PTX))
    n_prims = cpu.n_primitives()
    kwargs = request(n_prims, np.random.default_rng(5))
    simulator.run_energy_balance_multiband(gpu, BANDS, **(kwargs | dict(n_samples=1)))
    t_cpu, ref = timed(lambda: vora_gpu.run_energy_balance_multiband_cpu(cpu, BANDS, **kwargs)["payload"])
    t_gpu, ours = timed(lambda: simulator.run_energy_balance_multiband(gpu, BANDS, **kwargs)["payload"])
    total = [float(np.sum(r[0]) + np.sum(r[1])) for r in (ref, ours)]
    print(f"[bench] forest: {n_prims} faces, {BANDS} bands, {SAMPLES} samples per face")
    print(f"multiband energy balance face samples/s, OptiX host layer over CPU: {t_cpu / t_gpu:.2f}; "
          f"summed face irradiance differs by {abs(total[1] - total[0]) / total[0]:.1e} of the CPU's")


if __name__ == "__main__":
    main()

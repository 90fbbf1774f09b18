"""Forward photon transport on the OptiX backend (GPU host layer) against the CPU renderer.

Traces the same photons (same random streams) through the same periodic forest
on both backends, each with one worker per core, so the ratio of run times is
the ratio of photons per second. Prints the ratio only.
"""

import sys
import time
from pathlib import Path

import numpy as np

import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
from backward_throughput import TILE, forest  # noqa: E402
from optix_backward_throughput import fill  # noqa: E402

PTX = Path(vora_gpu.__file__).resolve().parent / "ptx"
PHOTONS = 400000
KW = dict(nx=10, ny=10, layer_heights=np.float32([-1, 2, 4, 8, 14]), num_photons=PHOTONS, num_bands=2,
          prob_sun=0.7, max_depth=16, brf_directions=np.float32([0, 0, 1]), num_brf_dirs=1)


def timed(run):
    start = time.perf_counter()
    out = run()
    return time.perf_counter() - start, out


def forward_ratio(turbid=False):
    """CPU over OptiX run time of the same photons, and the largest grid difference over the grid maximum."""
    meshes, instances = forest(np.random.default_rng(7))
    cpu = fill(vora_gpu.EmbreeSceneManager(), meshes, instances, turbid)
    context = vora_gpu.OptiXContext()
    gpu = fill(vora_gpu.SceneManager(context), meshes, instances, turbid)
    simulator = vora_gpu.Simulator(context, str(PTX))
    simulator.simulate_forward(gpu, **(KW | dict(num_photons=1000)))
    t_cpu, ref = timed(lambda: vora_gpu.simulate_forward_cpu(cpu, **KW))
    t_gpu, ours = timed(lambda: simulator.simulate_forward(gpu, **KW))
    worst = float(np.max(np.abs(ours["grid"] - ref["grid"])) / max(float(ref["grid"].max()), 1e-30))
    return t_cpu / t_gpu, worst


def main():
    ratio, worst = forward_ratio()
    print(f"forward photons/s, OptiX host layer over CPU: {ratio:.2f} (goal >= 0.5); "
          f"largest grid difference {worst:.1e} of the grid maximum")

if __name__ == "__main__":
    main()

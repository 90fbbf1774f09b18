"""Turbid leaf reverse transport: samples x rays per second on the OptiX simulator (the GPU host layer
here) over the CPU transport (one worker per hardware thread) on the same crown, two bands. Both are
timed in one process, alternating, best of several rounds. Prints the ratio measured in this run."""

import os
import sys
from pathlib import Path

import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
from optix_backward_throughput import PTX  # noqa: E402
from vulkan_turbid_leaf_transport import RAYS, SAMPLES, arguments, best, crown  # noqa: E402


def main():
    context = vora_gpu.OptiXContext()
    simulator = vora_gpu.Simulator(context, str(PTX))
    scene = vora_gpu.SceneManager(context)
    cpu = vora_gpu.EmbreeSceneManager()
    args = arguments(crown(cpu))
    crown(scene)
    # The Simulator takes the medium optics as [n_media, n_bands] tables.
    optix_args = dict(args, **{key: args[key].reshape(1, -1) for key in
                               ("medium_reflectance", "medium_back_reflectance", "medium_transmittance")})
    simulator.run_turbid_leaf_rrt(scene, **optix_args)  # pipeline creation is not part of the rate
    cpu_seconds = best(lambda: vora_gpu.run_turbid_leaf_rrt_cpu(cpu, **args))
    optix_seconds = best(lambda: simulator.run_turbid_leaf_rrt(scene, **optix_args))
    work = SAMPLES * RAYS
    print(f"OptiX leaf transport; CPU workers: {os.cpu_count()}")
    print(f"samples x rays: {work} (2 bands, depth 8)")
    print(f"OptiX rate / CPU rate: {(work / optix_seconds) / (work / cpu_seconds):.2f}x (goal >= 0.5)")


if __name__ == "__main__":
    main()

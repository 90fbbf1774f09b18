"""Accepted leaf samples per second of the Vulkan turbid sampler over the CPU
sampler (every OpenMP thread) on the same closed sphere of about 1,000
triangles at budget 4096: the whole one-shot call of each, alternating in one
process, best of several rounds. Both return the same samples. Prints the
ratio measured in this run; absolute rates are noise."""

import time
from pathlib import Path

import numpy as np

import vora_gpu
from turbid_sampling_throughput import sphere_request

BUDGET = 4096
SUBDIVISION = 9
ROUNDS = 3


def main():
    request = sphere_request(SUBDIVISION)
    shaders = Path(vora_gpu.__file__).resolve().parent / "shaders"
    context = vora_gpu.VulkanContext()
    device_scene = vora_gpu.VulkanSceneManager(context, str(shaders / "trace_closest.spv"))
    sampler = str(shaders / "turbid_sampling.spv")
    host_scene = vora_gpu.EmbreeSceneManager()
    runs = {
        "device": lambda: vora_gpu._debug_turbid_samples_vulkan(context, device_scene, sampler, request, "standard",
                                                                1, BUDGET),
        "host": lambda: vora_gpu._debug_turbid_samples_embree(host_scene, request, "standard", 1, BUDGET),
    }
    best = {name: float("inf") for name in runs}
    payloads = {}
    for _ in range(ROUNDS):
        for name, run in runs.items():
            start = time.perf_counter()
            payloads[name] = run()["payload"]
            best[name] = min(best[name], time.perf_counter() - start)
    assert np.array_equal(payloads["device"]["position"], payloads["host"]["position"])
    assert np.array_equal(payloads["device"]["normal"], payloads["host"]["normal"])
    print(f"turbid sampling, {len(request["triangles"])} triangles, budget {BUDGET}: "
          f"device / host samples per second = {best['host'] / best['device']:.2f}")


if __name__ == "__main__":
    main()

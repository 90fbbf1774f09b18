"""Elements per second of the leaf-process kernels of the OptiX backend, run
through the GPU host layer's kernel launcher, over the CPU solvers on the same
requests and the same number of threads (physiology with and without the leaf
energy balance, static photosynthesis). The two backends alternate in one
process so that load from elsewhere hits both alike; the best of several runs
counts. OpenMP workers sleep between regions (OMP_WAIT_POLICY passive unless
set): spinning ones would take the cores from the host layer's workers, and
they made the CPU solver itself slower on a shared machine. Prints ratios
measured in this run (goal 0.7); absolute rates are noise."""

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

os.environ.setdefault("OMP_WAIT_POLICY", "passive")
import vora_gpu  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from physiology_throughput import request as physiology_request  # noqa: E402

ELEMENTS = 400_000
ROUNDS = 5


def static_request(n):
    rng = np.random.default_rng(3)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)
    bands = 8
    return dict(
        absorbed_top=f32(rng.uniform(0, 60, (n, bands))), absorbed_bottom=f32(rng.uniform(0, 15, (n, bands))),
        absorbed_direct=f32(rng.uniform(0, 40, (n, bands))), wavelengths=f32(np.linspace(400, 750, bands)),
        sunlit_fraction=f32(rng.uniform(0, 1, n)), material_ids=rng.integers(-1, 3, n).astype(np.int32),
        material_active=np.array([1, 1, 1], dtype=np.uint8), material_fluorescent=np.array([1, 0, 1], dtype=np.uint8),
        temperature_sunlit=f32(rng.uniform(285, 315, n)), temperature_shaded=f32(rng.uniform(280, 305, n)),
        vcmax25=f32([60, 45, 80]), jmax25=f32([110, 90, 150]), rd25=f32([1, 0.8, 1.2]),
        ball_berry_slope=f32([9, 8, 10]), ball_berry_intercept=f32([0.01, 0.02, 0.01]),
        quantum_yield=f32([0.5, 0.5, 0.3]), co2=400.0, relative_humidity=0.6, max_iterations=50, tolerance=1e-3)


def best_seconds(run, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    scene = vora_gpu.EmbreeSceneManager()
    with tempfile.TemporaryDirectory() as programs:
        simulator = vora_gpu.Simulator(vora_gpu.OptiXContext(), programs)
        cases = [
            ("physiology, photosynthesis only", physiology_request(ELEMENTS, False),
             vora_gpu.solve_physiology_cpu, vora_gpu.solve_physiology_optix),
            ("physiology with leaf energy balance", physiology_request(ELEMENTS, True),
             vora_gpu.solve_physiology_cpu, vora_gpu.solve_physiology_optix),
            ("static photosynthesis", static_request(ELEMENTS),
             vora_gpu.execute_photosynthesis_process_static_cpu,
             vora_gpu.execute_photosynthesis_process_static_optix),
        ]
        for name, req, cpu, optix in cases:
            cpu(scene, req)
            optix(simulator, req)
            cpu_best = optix_best = float("inf")
            for _ in range(ROUNDS):
                cpu_best = min(cpu_best, best_seconds(lambda: cpu(scene, req), 1))
                optix_best = min(optix_best, best_seconds(lambda: optix(simulator, req), 1))
            print(f"{name}, {ELEMENTS} elements: OptiX host layer / CPU elements per second = "
                  f"{cpu_best / optix_best:.2f} (goal 0.70)")


if __name__ == "__main__":
    main()

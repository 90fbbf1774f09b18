"""Elements per second of the leaf processes on the Vulkan device over the CPU
solvers at 8 OpenMP threads, on the same 100,000-element requests, through the
module functions (request conversion, uploads and readback included). The two
backends alternate in one process so that load from elsewhere hits both alike;
the best of several runs counts. Prints device/CPU rate ratios measured in this
run (goal: each at least 1/3); absolute rates are noise."""

import sys
import time
from pathlib import Path

import numpy as np

import _vora_testing as hooks
import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
from physiology_throughput import request as physiology  # noqa: E402

ELEMENTS = 100_000
ROUNDS = 5
THREADS = 8


def f32(a):
    return np.ascontiguousarray(a, dtype=np.float32)


def static(rng, n):
    top = f32(rng.uniform(0, 30, (n, 4)))
    return dict(absorbed_top=top, absorbed_bottom=f32(0.3 * top), absorbed_direct=f32(0.6 * top),
                wavelengths=f32([450, 550, 650, 850]), sunlit_fraction=f32(rng.uniform(0, 1, n)),
                material_ids=rng.integers(-1, 3, n).astype(np.int32),
                material_active=np.array([1, 1, 0], np.uint8), material_fluorescent=np.array([1, 0, 1], np.uint8),
                temperature_sunlit=f32(rng.uniform(290, 310, n)), temperature_shaded=f32(rng.uniform(285, 300, n)),
                vcmax25=f32([60, 45, 60]), jmax25=f32([110, 90, 110]), rd25=f32([1, 0.8, 1]),
                ball_berry_slope=f32([9, 8, 9]), ball_berry_intercept=f32([0.01, 0.02, 0.01]),
                quantum_yield=f32([0.5, 0.5, 0.5]), co2=400.0, relative_humidity=0.6, max_iterations=100,
                tolerance=1e-3)


def sif(rng, n):
    return dict(absorbed_top=f32(rng.uniform(0, 5, (n, 8))), absorbed_bottom=f32(rng.uniform(0, 5, (n, 8))),
                material_ids=rng.integers(-1, 3, n).astype(np.int32), material_phi_f=f32([0.2, 0.7, 0.05]),
                selected_band_indices=np.array([1, 3, 5], np.int32))


def assembly(rng, n):
    instances = 50
    ids = rng.integers(0, instances, n).astype(np.int32)
    return dict(positions=f32(rng.uniform(0, 1, (n, 3))), normals=f32(rng.normal(size=(n, 3))), instance_ids=ids,
                source=f32(rng.uniform(0, 2, (2, n))), direct_source=f32(rng.uniform(0, 1, (2, n))),
                grid_dims=np.tile(np.array([4, 4, 2], np.int32), (instances, 1)),
                bounds_min=f32(np.zeros((instances, 3))), bounds_max=f32(np.ones((instances, 3))), cell_stride=32,
                theta_bins=3, phi_bins=4)


def seconds(function, scene, request):
    start = time.perf_counter()
    function(scene, request)
    return time.perf_counter() - start


def main():
    rng = np.random.default_rng(5)
    shaders = Path(vora_gpu.__file__).resolve().parent / "shaders"
    context = vora_gpu.VulkanContext()
    device_scene = vora_gpu.VulkanSceneManager(context, str(shaders / "trace_closest.spv"))
    cpu_scene = vora_gpu.EmbreeSceneManager()
    cases = [
        ("physiology solve", "solve_physiology", physiology(ELEMENTS, False)),
        ("physiology solve with leaf energy balance", "solve_physiology", physiology(ELEMENTS, True)),
        ("static photosynthesis", "execute_photosynthesis_process_static", static(rng, ELEMENTS)),
        ("SIF finalisation", "finalize_sif_process", sif(rng, ELEMENTS)),
        ("SIF source assembly (samples)", "assemble_sif_source", assembly(rng, ELEMENTS)),
    ]
    previous = hooks.openmp_max_threads()
    hooks.set_openmp_threads(THREADS)
    print(f"lavapipe device: {context.device_name()}; CPU at {THREADS} threads; {ELEMENTS} elements")
    try:
        for label, name, request in cases:
            cpu = getattr(vora_gpu, f"{name}_cpu")
            device = getattr(vora_gpu, f"{name}_vulkan")
            device(device_scene, request)  # pipeline creation and first compile are not timed
            cpu(cpu_scene, request)
            best_cpu = best_device = float("inf")
            for _ in range(ROUNDS):
                best_cpu = min(best_cpu, seconds(cpu, cpu_scene, request))
                best_device = min(best_device, seconds(device, device_scene, request))
            ratio = best_cpu / best_device
            verdict = "ok" if ratio >= 1 / 3 else "SLOWER THAN 3x"
            print(f"{label}: device/CPU elements per second = {ratio:.2f} ({verdict})")
    finally:
        hooks.set_openmp_threads(previous)


if __name__ == "__main__":
    main()

"""Elements per second of the leaf processes on the Vulkan device over the CPU
solvers at 8 OpenMP threads, on the same 100,000-element requests, through the
module functions (request conversion, uploads and readback included). The two
backends alternate in one process so that load from elsewhere hits both alike;
the best of several runs counts. Prints device/CPU rate ratios measured in this
run (goal: each at least 1/3); absolute rates are noise. The two coupled
processes include their scene energy-balance transports, and the share of one
device transport is printed beside them."""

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


def grid_mesh(n_triangles):
    """Flat grid of unit squares, two triangles each, with gaps so that they do not touch."""
    side = int(np.ceil(np.sqrt(n_triangles / 2)))
    squares = n_triangles // 2
    ix, iy = np.divmod(np.arange(squares), side)
    corners = np.array([[0, 0], [0.8, 0], [0.8, 0.8], [0, 0.8]], np.float32)
    xy = corners[None, :, :] + np.stack([ix, iy], axis=1)[:, None, :].astype(np.float32)
    vertices = np.concatenate([xy, np.zeros((squares, 4, 1), np.float32)], axis=2).reshape(-1, 3)
    base = 4 * np.arange(squares, dtype=np.int32)[:, None]
    triangles = np.concatenate([base + [0, 1, 2], base + [0, 2, 3]], axis=1).reshape(-1, 3).astype(np.int32)
    return vertices, triangles


def energy_balance(rng, n):
    request = dict(primitive_material_ids=np.zeros(n, np.int32), material_active=np.ones(1, np.uint8),
                   material_initial_temperature=f32([295]), material_emissivity=f32([0.97]),
                   material_sidedness=f32([2]), material_sensible_derivative=f32([20]),
                   material_latent_coefficient=f32([0.01]), material_ground_heat=f32([0]),
                   material_sw_albedo=f32([0.2]), absorbed_shortwave_top=f32(rng.uniform(0, 600, n)),
                   absorbed_shortwave_bottom=f32(rng.uniform(0, 100, n)), precomputed_shortwave=True,
                   air_temperature=295.0, vapor_pressure=1500.0, sky_lw_radiance=100.0, sw_direct=0.0,
                   sw_diffuse_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, n_samples=1,
                   max_iterations=3, convergence_tolerance=1e-3, damping=1.0, newton_max_iterations=30,
                   newton_tolerance=1e-3)
    return request


def dynamic(rng, n):
    ones = np.ones(n)
    parts = {k: f32([]) for k in ("sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit",
                                   "shortwave_shaded")}
    return dict(active=np.ones(n, np.uint8), fluorescent=np.ones(n, np.uint8), apar=f32(rng.uniform(0, 1500, n)),
                absorbed_shortwave=f32(rng.uniform(0, 600, n)), initial_temperature=f32(295 * ones),
                emissivity=f32(0.97 * ones), sidedness=f32(2 * ones), leaf_width=f32(0.05 * ones),
                stomata_sides=f32(ones), vcmax25=f32(60 * ones), jmax25=f32(110 * ones), rd25=f32(ones),
                ball_berry_slope=f32(9 * ones), ball_berry_intercept=f32(0.01 * ones), quantum_yield=f32(0.5 * ones),
                conditional=False, co2=400.0, relative_humidity=0.6, air_temperature=296.0, vapor_pressure=1400.0,
                pressure=101.325, wind=1.0, sky_lw_radiance=100.0, n_samples=1, max_iterations=3,
                convergence_tolerance=1e-3, damping=1.0, physiology_max_iterations=50, physiology_tolerance=1e-3,
                **parts)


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
    # The coupled processes tie element i to triangle i of this grid on both backends.
    vertices, triangles = grid_mesh(ELEMENTS)
    cpu_scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles)
    cpu_scene.add_instance(0)
    cpu_scene.build()
    device_scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, 0)
    device_scene.add_instance(0, 0.0, 0.0, 0.0)
    device_scene.build()
    cases = [
        ("physiology solve", "solve_physiology", physiology(ELEMENTS, False)),
        ("physiology solve with leaf energy balance", "solve_physiology", physiology(ELEMENTS, True)),
        ("static photosynthesis", "execute_photosynthesis_process_static", static(rng, ELEMENTS)),
        ("SIF finalisation", "finalize_sif_process", sif(rng, ELEMENTS)),
        ("SIF source assembly (samples)", "assemble_sif_source", assembly(rng, ELEMENTS)),
        ("energy-balance process (3 iterations, transport included)", "execute_energy_balance_process",
         energy_balance(rng, ELEMENTS)),
        ("dynamic photosynthesis (3 iterations, transport included)", "execute_photosynthesis_process_dynamic",
         dynamic(rng, ELEMENTS)),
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
            if "transport" in label:
                # One device longwave transport of the scene against the whole process on each backend.
                device_scene.set_primitive_temperatures(np.full(ELEMENTS, 295.0, np.float32))
                start = time.perf_counter()
                device_scene.run_energy_balance_gpu(1, 1, 0.0, 0.0, 100.0, 0.0, 0.0, 1.0, True)
                transport = time.perf_counter() - start
                print(f"  one device longwave transport / device process = {transport / best_device:.2f}; "
                      f"/ CPU process = {transport / best_cpu:.2f}")
    finally:
        hooks.set_openmp_threads(previous)


if __name__ == "__main__":
    main()

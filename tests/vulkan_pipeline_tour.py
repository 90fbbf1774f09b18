"""Small Vulkan renders that between them build every pipeline the test suite uses. lavapipe compiles a pipeline
at its first dispatch and keeps the machine code in its shader cache; run once, in parallel, before the test
workers start, the tour fills that cache, so that no two workers compile one pipeline and no test's time limit
counts a compilation.

    PYTHONPATH=build python tests/vulkan_pipeline_tour.py STOP    runs one stop
"""
import importlib
import os
import resource
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np


def _shader(vora, name):
    return str(Path(vora.__file__).resolve().parent / "shaders" / name)


def _emission(scene, bands, mode):
    """Thermal or SIF emission (each its own backward pipeline), or neither (mode "reflected")."""
    if mode == "reflected":
        return
    n = scene.n_primitives()
    scene.set_primitive_sif_spectra(np.full(bands * n, 0.05, np.float32), bands)
    scene.set_sif_only_mode(mode == "sif")
    scene.set_thermal_mode(mode == "thermal", list(np.linspace(9000.0, 11000.0, bands)))
    if mode == "thermal":
        scene.set_primitive_temperatures(np.full(n, 330.0, np.float32))


def _backward(scene, size):
    from vulkan.test_vulkan_backward import nadir_camera
    nadir_camera(scene, size=size, pixels=2)
    scene.simulate_backward(1, 2)


def _backward_canopy(bands, tiled, mode="reflected"):
    """The backward test canopy, with its tile or without."""
    def run(vora, context, scene):
        from vulkan.test_vulkan_backward import canopy
        canopy(scene, bands, leaves=2)
        if not tiled:
            scene.set_repetitive(0, 0.0, 0.0)
        _emission(scene, bands, mode)
        scene.build()
        _backward(scene, 2.0)
    return run


def _turbid_slab(bands, call, mode="reflected", cells=1):
    """A slab of leaves filling a periodic tile, over a ground; of several cells, a voxel lattice (whose walks are
    pipelines of their own)."""
    def run(vora, context, scene):
        from vulkan.test_vulkan_forward_turbid import leaf_slab
        leaf_slab(scene, bands, ground=[0.2] * bands, leaf=([0.4] * bands, [0.4] * bands, [0.3] * bands),
                  density=1.0, height=0.5, sun_zenith=20.0, cells=cells)
        _emission(scene, bands, mode)
        if call == "backward":
            _backward(scene, 1.0)
        else:
            scene.simulate_flux(1, 1, 64, 1)
    return run


def _plain_flux(vora, context, scene):
    from vulkan.test_vulkan_backward import lambertian_plane
    lambertian_plane(scene, [0.5], [1.0], 30.0)
    scene.simulate_flux(1, 1, 64, 1)


def _trace(vora, context, scene):
    from vulkan.test_vulkan_backward import lambertian_plane
    lambertian_plane(scene, [0.5], [1.0], 30.0)
    scene.trace_closest(np.float32([[0.2, 0.2, 10.0]]), np.float32([[0.0, 0.0, -1.0]]))


def _energy_balance(vora, context, scene):
    from vulkan.test_vulkan_energy_balance import build, grid_plate
    build([scene], [grid_plate(2.0, 1, 0.0)])
    scene.run_energy_balance_gpu(0, 16, 800.0, 50.0, 0.0, 0.0, 0.0, 1.0, True)
    scene.run_energy_balance_multiband_gpu(2, 16, np.float32([800, 500]), np.float32([50, 0]), 0.0, 0.0, 1.0, False)


def _microwave(vora, context, scene):
    from vulkan.test_vulkan_microwave_wavefront import ground, nadir_rays, run
    run(ground(scene), vora, *nadir_rays(1))


def _leaf_processes(vora, context, scene):
    leaf = importlib.import_module("vulkan.test_vulkan_leaf_processes")
    vora.solve_physiology_vulkan(scene, leaf.physiology_request("ordinary", True))
    vora.execute_photosynthesis_process_static_vulkan(scene, leaf.static_request("ordinary"))
    vora.finalize_sif_process_vulkan(scene, leaf.sif_request(7, 3, [0, 1, 2], False))
    vora.assemble_sif_source_vulkan(scene, leaf.assembly_request(1))
    from coupled_process_requests import SQUARE, TRIANGLES, energy_request
    scene.add_mesh(SQUARE, np.zeros((0, 3), np.float32), TRIANGLES, 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.build()
    vora.execute_energy_balance_process_vulkan(scene, energy_request())


def _turbid_fields(vora, context, scene):
    """A crown's state on the device, its thermal source field and a look-up in it; leaf samples drawn there."""
    hooks = importlib.import_module("_vora_testing")
    fields = importlib.import_module("vulkan.test_vulkan_turbid_fields")
    scene.add_mesh(np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]), np.zeros((0, 3), np.float32),
                   np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    cpu = vora.EmbreeSceneManager()
    _, state, _ = fields.crown_pair(vora, hooks, scene, cpu, budget=120, stage=3)
    token = vora._build_turbid_thermal_source_vulkan(scene, state, np.float32([8000.0, 10000.0]), np.float32([0.97]),
                                                     fields.BUDGET)
    fields.lookup(vora, scene, token, [[0.5, 0.5, 0.5]], [[0.0, 0.0, 1.0]])
    sampling = importlib.import_module("vulkan.test_vulkan_turbid_sampling")
    vora._debug_turbid_samples_vulkan(context, scene, _shader(vora, "turbid_sampling.spv"), sampling.cube_request(),
                                      "standard", 11, 300)


def _row_workflow(label):
    """A workflow of the pipeline-row tests, run once."""
    def run(vora, context, scene):
        rows = importlib.import_module("vulkan.test_vulkan_pipeline_rows")
        hooks = importlib.import_module("_vora_testing")
        rows.WORKFLOWS[label](vora, hooks, scene)()
    return run


STOPS = {
    "trace": _trace,
    "backward untiled": _backward_canopy(3, tiled=False),
    "backward untiled thermal": _backward_canopy(3, tiled=False, mode="thermal"),
    "backward untiled 128 bands": _backward_canopy(70, tiled=False),
    "backward tiled": _backward_canopy(3, tiled=True),
    "backward tiled thermal": _backward_canopy(3, tiled=True, mode="thermal"),
    "backward tiled sif": _backward_canopy(3, tiled=True, mode="sif"),
    "backward turbid": _turbid_slab(2, "backward"),
    "backward turbid thermal": _turbid_slab(2, "backward", mode="thermal"),
    "backward turbid sif": _turbid_slab(2, "backward", mode="sif"),
    "flux": _plain_flux,
    "backward voxels": _turbid_slab(2, "backward", cells=2),
    "backward voxels thermal": _turbid_slab(2, "backward", mode="thermal", cells=2),
    "backward voxels sif": _turbid_slab(2, "backward", mode="sif", cells=2),
    "flux turbid": _turbid_slab(1, "flux"),
    "flux voxels": _turbid_slab(1, "flux", cells=2),
    "lidar": _row_workflow("lidar"),
    "energy balance": _energy_balance,
    "microwave": _microwave,
    "leaf processes": _leaf_processes,
    "turbid fields": _turbid_fields,
    "turbid leaf transport": _row_workflow("turbid leaf rrt"),
    "turbid processes": _row_workflow("turbid radiation assemble"),
    "joint thermo physiology": _row_workflow("joint thermo physiology"),
}


def run_stop(name):
    import vora_gpu
    context = vora_gpu.VulkanContext()
    STOPS[name](vora_gpu, context, vora_gpu.VulkanSceneManager(context, _shader(vora_gpu, "trace_closest.spv")))


def run_in_child(name, environment=None):
    """Runs one stop in a fresh interpreter; returns (processor seconds of the child, error text or None)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run([sys.executable, str(Path(__file__).resolve()), name], capture_output=True, text=True,
                          env=environment)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    seconds = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return seconds, (done.stderr[-2000:] if done.returncode != 0 else None)


# Stops that share a pipeline run one after the other, so that the first compiles it and the others find it.
CHAINS = [["turbid leaf transport", "turbid processes", "joint thermo physiology"], ["energy balance", "leaf processes"]]


def warm(workers=None, environment=None):
    """Runs every stop, each in its own interpreter, several at once; returns {stop: (seconds, error)}, the seconds
    of wall time (concurrent children's processor time is not told apart)."""
    chained = {name for chain in CHAINS for name in chain}
    chains = CHAINS + [[name] for name in STOPS if name not in chained]
    # The longest compilations first, so that they do not end the tour alone.
    chains.sort(key=lambda chain: not any("turbid" in name for name in chain))

    def run(chain):
        out = {}
        for name in chain:
            start = time.monotonic()
            _, error = run_in_child(name, environment)
            out[name] = (time.monotonic() - start, error)
        return out
    with ThreadPoolExecutor(workers or os.cpu_count() or 1) as pool:
        return {name: value for out in pool.map(run, chains) for name, value in out.items()}


if __name__ == "__main__":
    run_stop(sys.argv[1])

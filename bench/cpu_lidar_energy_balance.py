"""Throughput of the CPU lidar and energy-balance renderers on a scene of over 100,000 triangles, and how it
scales from one worker to one per hardware thread (or to the count given as an argument). Prints rates measured in this run and their ratios."""

import os
import sys
import time

import numpy as np

import _vora_testing as hooks
import vora_gpu as vora


def build_scene():
    scene = vora.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([0.2, 0.4, 0.45, 0.5]))
    scene.add_material(0, 0)
    scene.add_material(0, 2)
    ground = vora.make_ground_plane(10.0, 10.0, 0, 0.1)
    scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], 0)
    scene.add_instance(0)
    crown = vora.make_sphere(1.0, np.float32([0, 0, 0]), 4)
    crown_mesh = scene.add_mesh(crown["vertices"], crown["normals"], crown["indices"], 1)
    rng = np.random.default_rng(7)
    for x, y in rng.uniform(-8, 8, (6, 2)):
        scene.add_instance(crown_mesh, float(x), float(y), float(rng.uniform(2, 4)), float(rng.uniform(0.8, 1.5)))
    scene.build()
    return scene


def timed(run, repeats=3):
    """Shortest of a few runs: the least disturbed by other work on a shared machine."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def lidar_pulses(n):
    rng = np.random.default_rng(11)
    origins = np.column_stack([rng.uniform(-9, 9, n), rng.uniform(-9, 9, n), np.full(n, 30.0)]).astype(np.float32)
    directions = np.tile(np.float32([0.02, -0.01, -1.0]), (n, 1))
    return origins.ravel(), directions.ravel()


def report(name, unit, amount, seconds_one, seconds_all, workers):
    speedup = seconds_one / seconds_all
    print(f"{name}: {amount / seconds_one:,.0f} {unit}/s with 1 worker, {amount / seconds_all:,.0f} {unit}/s with "
          f"{workers}; speed-up {speedup:.2f} = {speedup / workers:.2f} x {workers}")


def main():
    # ./run bench hands every script the same options: the worker count is the first number among them.
    workers = next((int(a) for a in sys.argv[1:] if a.isdigit()), os.cpu_count() or 1)
    scene = build_scene()
    print(f"scene: {scene.n_primitives():,} triangles; {os.cpu_count()} hardware threads, {workers} workers at most")

    # The pulses start 30 m up: a 40 m range gate holds every return.
    pulses = 20000
    origins, directions = lidar_pulses(pulses)
    for mode, direct in (("lidar direct", True), ("lidar waveform", False)):
        count = pulses * (10 if direct else 1)
        o, d = (np.tile(origins, 10), np.tile(directions, 10)) if direct else (origins, directions)

        def run(threads, o=o, d=d, count=count, direct=direct):
            return hooks.simulate_lidar(scene, o, d, count, direct_mode=direct, max_range=40.0,
                                        num_wavelengths=2, num_threads=threads)
        run(workers)
        report(mode, "pulses", count, timed(lambda: run(1)), timed(lambda: run(workers)), workers)

    # Pulses that meet nothing leave the missed beam rays and the writing of zero waveforms.
    upward = np.tile(np.float32([0, 0, 1]), pulses)

    def misses(threads):
        return hooks.simulate_lidar(scene, origins, upward, pulses, max_range=40.0, num_wavelengths=2,
                                    num_threads=threads)
    report("lidar waveform, every pulse a miss", "pulses", pulses, timed(lambda: misses(1)),
           timed(lambda: misses(workers)), workers)

    samples = 8
    amount = scene.n_primitives() * samples * 2
    albedos = np.full(scene.n_primitives(), 0.3, np.float32)

    def single(threads):
        return hooks.render_energy_balance(scene, samples, sun_irradiance=800.0, sky_diffuse_radiance=30.0,
                                           sun=(0.3, 0.2, 1.0), sw_albedos=albedos, num_threads=threads)
    report("energy balance", "samples", amount, timed(lambda: single(1)), timed(lambda: single(workers)), workers)

    optics = np.full(2 * scene.n_primitives(), 0.3, np.float32)

    def multiband(threads):
        return hooks.render_energy_balance_multiband(scene, 2, samples, max_depth=4,
                                                     sun_irradiance=np.float32([800, 600]),
                                                     sky_diffuse_radiance=np.float32([30, 20]), sun=(0.3, 0.2, 1.0),
                                                     sw_reflectance=optics, sw_back_reflectance=optics,
                                                     sw_transmittance=optics, num_threads=threads)
    report("multiband energy balance", "samples", amount, timed(lambda: multiband(1)),
           timed(lambda: multiband(workers)), workers)
    return 0


if __name__ == "__main__":
    sys.exit(main())

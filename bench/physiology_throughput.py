"""Elements per second of the CPU physiology solve on 1,000,000 elements, with one
OpenMP thread and with every thread, through solve_physiology_cpu (the team
size is set through the test hook module). The two team sizes alternate in one process, so that load from
elsewhere on a shared machine hits both alike; the best of several runs counts.
Prints ratios measured in this run; absolute rates are noise."""

import time

import numpy as np

import _vora_testing as hooks
import vora_gpu

ELEMENTS = 1_000_000
ROUNDS = 7


def request(n, dynamic):
    rng = np.random.default_rng(5)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)
    req = dict(apar=f32(rng.uniform(0, 1500, (n, 1))), temperature=f32(rng.uniform(280, 315, n)),
               co2=f32(rng.uniform(350, 450, n)), relative_humidity=f32(rng.uniform(0.3, 0.9, n)),
               vpd=f32(np.zeros(n)), pressure=f32(np.full(n, 101.3)), wind=f32(rng.uniform(0.2, 4, n)),
               vcmax25=f32(rng.uniform(30, 100, n)), jmax25=f32(rng.uniform(60, 180, n)),
               rd25=f32(rng.uniform(0.5, 2, n)), ball_berry_slope=f32(rng.uniform(6, 11, n)),
               ball_berry_intercept=f32(rng.uniform(0.005, 0.03, n)), quantum_yield=f32(rng.uniform(0, 1, n)),
               max_iterations=50, tolerance=1e-3, dynamic_energy_balance=dynamic)
    if dynamic:
        req.update(absorbed_shortwave=f32(rng.uniform(0, 700, n)), absorbed_longwave=f32(rng.uniform(300, 750, n)),
                   air_temperature=f32(rng.uniform(285, 305, n)), vapor_pressure=f32(rng.uniform(600, 2000, n)),
                   emissivity=f32(np.full(n, 0.96)), sidedness=f32(np.full(n, 2.0)),
                   leaf_width=f32(np.full(n, 0.04)), stomata_sides=f32(np.ones(n)))
    return req


SCENE = vora_gpu.EmbreeSceneManager()


def seconds(req):
    start = time.perf_counter()
    vora_gpu.solve_physiology_cpu(SCENE, req)
    return time.perf_counter() - start


def main():
    threads = hooks.openmp_max_threads()
    for dynamic in (False, True):
        req = request(ELEMENTS, dynamic)
        best = {1: float("inf"), threads: float("inf")}
        vora_gpu.solve_physiology_cpu(SCENE, req)
        for _ in range(ROUNDS):
            for team in best:
                hooks.set_openmp_threads(team)
                best[team] = min(best[team], seconds(req))
        hooks.set_openmp_threads(threads)
        speedup = best[1] / best[threads]
        mode = "with leaf energy balance" if dynamic else "photosynthesis only"
        print(f"physiology solve, {ELEMENTS} elements, {mode}: {threads} threads / 1 thread = {speedup:.2f} "
              f"(efficiency {speedup / threads:.2f}, goal 0.70)")


if __name__ == "__main__":
    main()

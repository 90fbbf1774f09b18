"""Elements per second of the CPU element energy balance (the Newton solve of
every element of an energy-balance request) on 1,000,000 elements, with one
OpenMP thread and with every thread. The solve is timed inside the test hook
module, without parsing and validation: the parallel region alone, and the
whole call, which also allocates its six result vectors (uninitialised, so
that the workers touch their pages first). The two team sizes alternate in one
process so that load from elsewhere on a shared machine hits both alike, and
the best of several runs counts. Prints ratios measured in this run; absolute
rates are noise."""

import numpy as np

import _vora_testing as hooks

ELEMENTS = 1_000_000
MATERIALS = 64
ROUNDS = 5


def inputs(n):
    rng = np.random.default_rng(7)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)
    m = MATERIALS
    request = dict(primitive_material_ids=rng.integers(0, m, n).astype(np.int32),
                   material_active=np.ones(m, np.uint8), material_initial_temperature=f32(rng.uniform(280, 310, m)),
                   material_emissivity=f32(rng.uniform(0.9, 1.0, m)), material_sidedness=f32(rng.uniform(1, 2, m)),
                   material_sensible_derivative=f32(rng.uniform(5, 30, m)),
                   material_latent_coefficient=f32(rng.uniform(0, 0.05, m)),
                   material_ground_heat=f32(rng.uniform(-20, 40, m)), material_sw_albedo=f32(rng.uniform(0, 0.3, m)),
                   absorbed_shortwave_top=np.zeros(0, np.float32), absorbed_shortwave_bottom=np.zeros(0, np.float32),
                   precomputed_shortwave=False, air_temperature=295.0, vapor_pressure=1500.0, sky_lw_radiance=100.0,
                   sw_direct=800.0, sw_diffuse_radiance=40.0, sun_dir_x=0.3, sun_dir_y=0.0, sun_dir_z=0.9,
                   n_samples=1, max_iterations=1, convergence_tolerance=0.01, damping=1.0,
                   newton_max_iterations=50, newton_tolerance=1e-4)
    temperatures = list(f32(rng.uniform(270, 320, n)))
    shortwave = list(f32(rng.uniform(0, 900, n)))
    longwave = list(f32(rng.uniform(250, 800, n)))
    return request, temperatures, shortwave, longwave


def main():
    threads = hooks.openmp_max_threads()
    request, temperatures, shortwave, longwave = inputs(ELEMENTS)
    best = {team: [float("inf"), float("inf")] for team in (1, threads)}
    for _ in range(ROUNDS):
        for team, times in best.items():
            hooks.set_openmp_threads(team)
            seconds = hooks.energy_balance_elements_seconds(request, temperatures, shortwave, longwave, 3)
            best[team] = [min(a, b) for a, b in zip(times, seconds)]
    hooks.set_openmp_threads(threads)
    for k, what in enumerate(("parallel region", "whole call")):
        speedup = best[1][k] / best[threads][k]
        print(f"element energy balance, {ELEMENTS} elements, {what}: {threads} threads / 1 thread = {speedup:.2f} "
              f"(efficiency {speedup / threads:.2f}, goal 0.70); {ELEMENTS / best[1][k] / 1e6:.1f} and "
              f"{ELEMENTS / best[threads][k] / 1e6:.1f} M elements/s")


if __name__ == "__main__":
    main()

"""Accepted leaf samples per second of the CPU turbid sampler on a closed
sphere of about 10,000 triangles at budget 4096, with one OpenMP thread and
with every thread. The whole one-shot call is timed (parsing, boundary
validation, preparation, candidate generation and the executor's re-check);
the boundary validation and preparation alone (a call that samples once) is
timed with one thread as well.
The team sizes alternate in one process so that load from elsewhere hits both
alike, and the best of several runs counts. Containment alone is compared
between the full solid-angle sum over every triangle (the reference test) and
the boundary index, on the same points, single-threaded. Prints ratios measured in this run;
absolute rates are noise."""

import time

import numpy as np

import _vora_testing as hooks
import vora_gpu

BUDGET = 4096
SUBDIVISION = 29
ROUNDS = 3


def cube_sphere(n):
    """Closed sphere of 12 n^2 triangles: a cube's faces cut into n x n squares, pushed onto the unit
    sphere, wound outward."""
    vertices, triangles, index = [], [], {}

    def vertex(p):
        key = tuple(np.round(p, 9))
        if key not in index:
            index[key] = len(vertices)
            vertices.append(p / np.linalg.norm(p))
        return index[key]

    grid = np.linspace(-1, 1, n + 1)
    for axis in range(3):
        for sign in (-1.0, 1.0):
            u, w = [a for a in range(3) if a != axis]
            for i in range(n):
                for j in range(n):
                    corners = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        p = np.zeros(3)
                        p[axis], p[u], p[w] = sign, grid[i + di], grid[j + dj]
                        corners.append(vertex(p))
                    a, b, c, d = corners
                    quad = [[a, b, c], [a, c, d]]
                    # (u, w, axis) is right-handed for axis 0 and 2 when the face looks along +axis
                    flip = (sign > 0) != (axis != 1)
                    triangles += [t[::-1] for t in quad] if flip else quad
    return np.array(vertices, np.float32), np.array(triangles, np.uint32)


def sphere_request(subdivision):
    """One planophile crown filling the cube sphere's box."""
    vertices, triangles = cube_sphere(subdivision)
    component = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4,
                     bounds_min=vertices.min(0).tolist(), bounds_max=vertices.max(0).tolist(),
                     leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05, leaf_angle_distribution="planophile")
    return dict(vertices=vertices, triangles=triangles, components=[component])


def main():
    request = sphere_request(SUBDIVISION)
    vertices, triangles = request["vertices"], request["triangles"]
    scene = vora_gpu.EmbreeSceneManager()
    threads = hooks.openmp_max_threads()
    best = {team: float("inf") for team in (1, threads)}
    validation = float("inf")
    for _ in range(ROUNDS):
        for team in best:
            hooks.set_openmp_threads(team)
            start = time.perf_counter()
            vora_gpu._debug_turbid_samples_embree(scene, request, "standard", 1, BUDGET)
            best[team] = min(best[team], time.perf_counter() - start)
            if team == 1:
                start = time.perf_counter()
                vora_gpu._debug_turbid_samples_embree(scene, request, "standard", 1, 1, 1)
                validation = min(validation, time.perf_counter() - start)
    hooks.set_openmp_threads(threads)
    points = np.random.default_rng(1).uniform(vertices.min(0), vertices.max(0), (2000, 3)).astype(np.float32)
    full, indexed, full_seconds, index_seconds = hooks.turbid_containment_both(request, points)
    assert full == indexed
    print(f"turbid containment, {len(triangles)} triangles: boundary index / full solid-angle sum = "
          f"{full_seconds / index_seconds:.0f}x faster on {len(points)} points")
    speedup = best[1] / best[threads]
    print(f"turbid sampling, {len(triangles)} boundary triangles, budget {BUDGET}: {threads} threads / 1 thread = "
          f"{speedup:.2f} (efficiency {speedup / threads:.2f}, goal 0.70); {BUDGET / best[1]:.0f} and "
          f"{BUDGET / best[threads]:.0f} samples/s; boundary validation and preparation = "
          f"{validation / best[1]:.2f} of the 1-thread call")


if __name__ == "__main__":
    main()

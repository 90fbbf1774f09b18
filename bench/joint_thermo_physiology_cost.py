"""Cost of one outer iteration of the CPU joint thermo-physiology solve over
the cost of its longwave transport alone, on a field of 2048 Farquhar mesh
leaves (tilted squares over a ground). The joint run is capped at a fixed
iteration count with tolerances it cannot meet, so each call runs that many
iterations plus the final longwave pass; the transport alone is the CPU leaf
transport with one sample per primitive and the same rays and depth. The two
alternate in one process and the best of several rounds counts. Prints the
ratio measured in this run; absolute times are noise."""

import math
import time

import numpy as np

import vora_gpu

LEAVES = 1024  # two triangles each
ITERATIONS = 4
ROUNDS = 3
RAYS, DEPTH = 16, 4


def leaf_field(rng):
    vertices, triangles = [], []
    side = int(math.sqrt(LEAVES))
    for k in range(LEAVES):
        cx, cy, cz = (k % side) * 0.3, (k // side) * 0.3, 0.5 + rng.uniform(0, 1.0)
        tilt = rng.uniform(-0.6, 0.6)
        square = np.float32([[-0.1, -0.1, 0], [0.1, -0.1, 0], [0.1, 0.1, 0], [-0.1, 0.1, 0]])
        square[:, 2] = square[:, 0] * math.tan(tilt)
        vertices.append(square + np.float32([cx, cy, cz]))
        triangles += [[4 * k, 4 * k + 1, 4 * k + 2], [4 * k, 4 * k + 2, 4 * k + 3]]
    return np.concatenate(vertices), np.int32(triangles)


def main():
    rng = np.random.default_rng(3)
    vertices, triangles = leaf_field(rng)
    scene = vora_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, 0))
    scene.build()
    n = len(triangles)
    floats = dict(initial_temperature=300.0, initial_temperature_sunlit=300.0, initial_temperature_shaded=300.0,
                  sunlit_fraction=0.5, emissivity=0.97, sidedness=2.0, sensible_derivative=0.0,
                  latent_coefficient=0.0, ground_heat=0.0, absorbed_shortwave=300.0, absorbed_shortwave_sunlit=400.0,
                  absorbed_shortwave_shaded=100.0, apar=600.0, apar_sunlit=900.0, apar_shaded=200.0, leaf_width=0.05,
                  stomata_sides=1.0, vcmax25=60.0, jmax25=110.0, rd25=1.0, ball_berry_slope=9.0,
                  ball_berry_intercept=0.02, quantum_yield=0.03)
    request = dict(stable_ids=np.arange(1, n + 1, dtype=np.uint64), representation_codes=np.zeros(n, np.uint8),
                   mode_codes=np.full(n, 3, np.uint8), local_indices=np.arange(n, dtype=np.uint32),
                   farquhar_indices=np.zeros(n, np.uint32), areas=np.ones(n, np.float32),
                   dynamic=np.ones(n, np.uint8), domain_ids=np.zeros(n, np.uint64), owner_ids=np.zeros(n, np.uint64),
                   transport_medium_ids=np.full(n, -1, np.int32), transport_instance_ids=np.full(n, -1, np.int32),
                   terrain_primitive_indices=np.zeros(0, np.uint32),
                   **{k: np.full(n, v, np.float32) for k, v in floats.items()},
                   max_iterations=ITERATIONS, convergence_tolerance=1e-9, energy_tolerance=1e-9,
                   physiology_tolerance=1e-9, damping=0.5,
                   microclimate=dict(air_temperature=298.0, co2=400.0, relative_humidity=0.5, pressure=101.3,
                                     wind_speed=1.0),
                   vapor_pressure=1500.0, sky_lw_radiance=100.0, rays_per_element=RAYS, max_depth=DEPTH)
    centroids = vertices[triangles].mean(axis=1)
    edges = np.cross(vertices[triangles[:, 1]] - vertices[triangles[:, 0]],
                     vertices[triangles[:, 2]] - vertices[triangles[:, 0]])
    normals = (edges / np.linalg.norm(edges, axis=1, keepdims=True)).astype(np.float32)
    scene.set_primitive_temperatures(np.full(n, 300.0, np.float32))
    scene.set_primitive_emissivities(np.full(n, 0.97, np.float32))
    empty = np.float32([])
    transport = dict(positions=centroids.astype(np.float32), normals=normals, medium_ids=np.full(n, -1, np.int32),
                     instance_ids=np.full(n, -1, np.int32), active_medium_offsets=np.zeros(n + 1, np.int32),
                     active_medium_ids=np.int32([]), active_instance_ids=np.int32([]), n_bands=1,
                     rays_per_sample=RAYS, max_depth=DEPTH, sun_irradiance=empty, sky_diffuse_radiance=np.float32([100]),
                     medium_reflectance=empty, medium_back_reflectance=empty, medium_transmittance=empty,
                     thermal_mode=True, instance_lw_radiance=np.float32([0]), instance_emissivity=np.float32([0.98]))
    joint, alone = float("inf"), float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        out = vora_gpu._execute_joint_thermo_physiology_embree(scene, request)
        joint = min(joint, time.perf_counter() - start)
        assert out["iterations"] == ITERATIONS and not out["converged"]
        start = time.perf_counter()
        vora_gpu.run_turbid_leaf_rrt_cpu(scene, **transport)
        alone = min(alone, time.perf_counter() - start)
    per_iteration = joint / (ITERATIONS + 1)  # the final pass is one more transport
    print(f"joint thermo-physiology: {n} Farquhar mesh elements, {RAYS} rays, depth {DEPTH}")
    print(f"cost of one outer iteration over one longwave transport alone: {per_iteration / alone:.2f}")


if __name__ == "__main__":
    main()

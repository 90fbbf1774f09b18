"""Leaf samples x rays per second of the CPU turbid radiation process on a
unit-cube crown (4096 samples, 64 rays each, two bands), on one core and on
every core of the affinity mask, alternating in one process so that load from
elsewhere hits both alike; the best of several rounds counts. The transport
always starts one worker per hardware thread, so the one-core run confines
those workers to a single core. Prints the scaling ratio measured in this run;
absolute rates are noise."""

import os
import time

import numpy as np

import vora_gpu

SAMPLES = 4096
RAYS = 64
ROUNDS = 3
CUBE = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1], [2, 3, 7], [2, 7, 6],
                      [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)


def crown():
    scene = vora_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
    scene.add_instance(scene.add_mesh(CUBE, np.zeros((0, 3), np.float32), TRIANGLES.astype(np.int32), 0))
    scene.build()
    component = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4, bounds_min=[0, 0, 0],
                     bounds_max=[1, 1, 1], leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                     leaf_angle_distribution="spherical")
    request = dict(vertices=CUBE, triangles=TRIANGLES, components=[component], domain_key=1)
    config = dict(quality="standard", sample_budget=SAMPLES, seed=7, orientation_theta_bins=4,
                  orientation_phi_bins=8, max_samples_per_leaf_cell=64)
    part = dict(part_id=200, owner_id=100, medium_id=3, alias_medium_id=2**64 - 1, domain_key=1,
                backend_instance_id=0, bounds_min=[0, 0, 0], bounds_max=[1, 1, 1], volume=1.0, vertex_offset=0,
                vertex_count=8, triangle_offset=0, triangle_count=12)
    relations = dict(contract_revision=1, relation_revision=1,
                     owners=[dict(owner_id=100, instance_id=1, component_id=2, medium_id=3, domain_key=1)],
                     parts=[part], overlaps=np.zeros((0, 2), np.uint64), vertices=CUBE, triangles=TRIANGLES)
    out = vora_gpu._build_turbid_domains_embree(scene, [dict(request=request, config=config)], relations)
    return scene, out[0]["domain_id"]


def request(seed):
    owner = dict(instance_id=1, component_id=2, medium_id=3, transport_medium_id=0, transport_instance_id=0,
                 reflectance=[0.1, 0.45], back_reflectance=[0.1, 0.45], transmittance=[0.05, 0.45])
    return dict(contract_revision=1, workflow_revision=1, wavelengths=[550.0, 800.0], band_widths=[100.0, 100.0],
                direct_irradiance=[500.0, 400.0], sky_radiance=[20.0, 10.0], sun_direction=[0.0, 0.6, 0.8],
                rays_per_sample=RAYS, max_depth=16, seed=seed, owners=[owner])


def main():
    scene, domain = crown()
    samples = len(vora_gpu._debug_turbid_domain_samples_embree(scene, domain)["sample_id"])
    every = os.sched_getaffinity(0)
    one = {min(every)}
    best = {1: float("inf"), len(every): float("inf")}
    for r in range(ROUNDS):
        for cores in (one, every):
            os.sched_setaffinity(0, cores)
            start = time.perf_counter()
            vora_gpu._execute_turbid_radiation_field_embree(scene, domain, request(r))
            best[len(cores)] = min(best[len(cores)], time.perf_counter() - start)
    os.sched_setaffinity(0, every)
    n = len(every)
    rate = {k: samples * RAYS / v for k, v in best.items()}
    print(f"turbid radiation: {samples} samples x {RAYS} rays, 2 bands")
    print(f"samples x rays per second, {n} cores over 1 core: {rate[n] / rate[1]:.2f} "
          f"(efficiency {rate[n] / rate[1] / n:.2f} of {n})")


if __name__ == "__main__":
    main()

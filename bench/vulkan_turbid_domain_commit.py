"""Cost of committing one new turbid domain of 10,000 leaf samples into a
Vulkan scene manager (pruning, two device buffers, two uploads, table swap)
over the raw time of creating and filling two buffers of the same bytes.
Both are timed in one process, alternating, best of several rounds. Prints
the ratio measured in this run; absolute times are noise."""

import numpy as np

import _vora_testing as hooks
import vora_gpu

BUDGET = 10_000
ROUNDS = 30

CUBE = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)


def main():
    from pathlib import Path
    shader = Path(vora_gpu.__file__).resolve().parent / "shaders" / "trace_closest.spv"
    context = vora_gpu.VulkanContext()
    scene = vora_gpu.VulkanSceneManager(context, str(shader))
    cpu = vora_gpu.EmbreeSceneManager()
    component = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4, bounds_min=[0, 0, 0],
                     bounds_max=[1, 1, 1], leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                     leaf_angle_distribution="spherical")
    request = dict(vertices=CUBE, triangles=CUBE_TRIANGLES, components=[component])
    config = dict(quality="standard", sample_budget=BUDGET, seed=7, orientation_theta_bins=4,
                  orientation_phi_bins=8, max_samples_per_leaf_cell=64)
    domain = vora_gpu._build_turbid_domain_embree(cpu, request, config)
    commit, upload = hooks.vulkan_turbid_domain_commit_seconds(scene, cpu, domain["domain_id"], ROUNDS)
    print(f"device: {context.device_name()}")
    print(f"samples: {domain['sample_count']} ({domain['sample_count'] * 96} bytes)")
    print(f"domain commit / raw upload of the same bytes: {commit / upload:.2f}x (goal <= 2x)")


if __name__ == "__main__":
    main()

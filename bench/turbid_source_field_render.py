"""Thermal backward render of turbid crowns through their thermal source fields
against the same render with per-instance thermal settings.

Both renders run on the same scene, interleaved, in one run; prints the median
time ratio (fields over settings), which should stay at or below 1.5.
"""

import statistics
import sys
import time
from pathlib import Path

import numpy as np

import _vora_testing as hooks
import vora_gpu

ROOT = Path(__file__).resolve().parent.parent
# The test scenes and the shapes they build on, as pytest finds them.
sys.path[:0] = [str(ROOT / "tests" / "cpu"), str(ROOT / "tests")]
import backward_scenes as bs  # noqa: E402

WAVELENGTHS = [8000.0, 10000.0, 12000.0]
CROWNS = [(-6.0, -6.0), (-6.0, 6.0), (6.0, -6.0), (6.0, 6.0)]
SAMPLES = 1024
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave"]


def crown_box(cx, cy):
    lo, hi = np.array([cx - 3, cy - 3, 1.0]), np.array([cx + 3, cy + 3, 7.0])
    return np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])],
                    np.float32), lo, hi


def scene_with_crowns():
    b = bs.SceneBuilder(vora_gpu, len(WAVELENGTHS))
    b.mesh(bs.quad(40.0), b.material(bs.DIFFUSE, 0.1))
    leaf = b.material(bs.THIN_LEAF, 0.05, 0.05, 0.02, scalars=(0.05, 0.02))
    for cx, cy in CROWNS:
        v = crown_box(cx, cy)[0]
        b.mesh((v, CUBE_TRIANGLES.astype(np.int32)), leaf)
    b.sun(1.0, (0.0, 0.0, 1.0))
    bs.nadir_camera(b.scene, size=24.0, pixels=96)
    scene = b.build()
    # One leaf medium for every crown: soil material 0, leaf material 1.
    scene.set_optical_turbid_media(np.float32([1.5]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, 0]))
    scene.set_thermal_mode(True, WAVELENGTHS)
    scene.set_primitive_temperatures(np.full(scene.n_primitives(), 295.0, np.float32))
    return scene


def build_domains(scene):
    descriptions, owners, parts = [], [], []
    for i, (cx, cy) in enumerate(CROWNS):
        v, lo, hi = crown_box(cx, cy)
        key, medium = i + 1, 10 + i
        component = dict(instance_id=i + 1, component_id=1, medium_id=medium, geometry_id=i + 1,
                         bounds_min=lo.tolist(), bounds_max=hi.tolist(), leaf_area_density=1.5, leaf_length=0.1,
                         leaf_width=0.05, leaf_angle_distribution="spherical")
        request = dict(vertices=v, triangles=CUBE_TRIANGLES, components=[component], domain_key=key)
        config = dict(quality="standard", sample_budget=SAMPLES, seed=7, orientation_theta_bins=4,
                      orientation_phi_bins=8, max_samples_per_leaf_cell=32)
        descriptions.append(dict(request=request, config=config))
        owners.append(dict(owner_id=100 + i, instance_id=i + 1, component_id=1, medium_id=medium, domain_key=key))
        parts.append(dict(part_id=200 + i, owner_id=100 + i, medium_id=medium, alias_medium_id=2**64 - 1,
                          domain_key=key, backend_instance_id=i + 1, bounds_min=lo.tolist(), bounds_max=hi.tolist(),
                          volume=float(np.prod(v.max(0).astype(np.float64) - v.min(0))), vertex_offset=8 * i,
                          vertex_count=8, triangle_offset=12 * i, triangle_count=12))
    vertices = np.concatenate([crown_box(cx, cy)[0] for cx, cy in CROWNS])
    triangles = np.concatenate([CUBE_TRIANGLES + 8 * i for i in range(len(CROWNS))]).astype(np.uint32)
    relations = dict(contract_revision=1, relation_revision=1, owners=owners, parts=parts,
                     overlaps=np.zeros((0, 2), np.uint64), vertices=vertices, triangles=triangles)
    return [d["domain_id"] for d in vora_gpu._build_turbid_domains_embree(scene, descriptions, relations)]


def branch(n, temperature):
    values = {name: np.zeros(n, np.float32) for name in FIELDS}
    values["temperature"] = temperature
    values["converged"] = np.ones(n, np.uint8)
    return values


def commit_states(scene, domains, rng, offset):
    tokens = []
    for domain in domains:
        state = {"p_sun": rng.uniform(0, 1, SAMPLES),
                 "sunlit": branch(SAMPLES, rng.uniform(300, 310, SAMPLES) + offset),
                 "shaded": branch(SAMPLES, rng.uniform(290, 296, SAMPLES) + offset)}
        tokens.append(hooks.commit_turbid_state_embree(scene, domain, state, 3, 1))
    return tokens


def render_seconds(scene):
    start = time.perf_counter()
    vora_gpu.simulate_cpu(scene, 16, 4, None, ["standard_error"], 0)
    return time.perf_counter() - start


def main():
    rng = np.random.default_rng(1)
    with_fields = scene_with_crowns()
    domains = build_domains(with_fields)
    for token in commit_states(with_fields, domains, rng, 0.0):
        vora_gpu._build_turbid_thermal_source_embree(with_fields, token, WAVELENGTHS, [0.97], 1 << 24)
    with_settings = scene_with_crowns()
    count = len(CROWNS) + 1
    with_settings.set_instance_turbid_thermal_state(np.full(count, 305.0, np.float32), np.full(count, 293.0, np.float32),
                                                    np.full(count, 0.5, np.float32), np.full(count, 0.97, np.float32))
    render_seconds(with_fields)
    render_seconds(with_settings)
    ratios = []
    for _ in range(7):
        ratios.append(render_seconds(with_fields) / render_seconds(with_settings))
    print(f"thermal render through source fields / per-instance settings: median {statistics.median(ratios):.2f}x "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f}, {len(ratios)} pairs)")


if __name__ == "__main__":
    main()

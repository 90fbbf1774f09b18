import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import integrate


def sample(vora, scene, req, budget, seed=7, quality="standard", max_candidates=0):
    return vora._debug_turbid_samples_embree(scene, req, quality, seed, budget, max_candidates)["payload"]


def test_cube_weights_are_exact(vora, scene, shapes):
    v, t = shapes.cube(0, 2)
    req = shapes.request(v, t, shapes.component(bounds_max=[2, 2, 2], leaf_area_density=2.0))
    p = sample(vora, scene, req, 4096)
    assert np.all(p["weight"] == np.float32(2.0 ** -8))
    assert p["weight"].astype(np.float64).sum() == 16.0
    assert np.mean(p["position"][:, 0] < 1.0) == pytest.approx(0.5, abs=0.01)
    assert p["owner_offsets"].tolist() == [0, 4096]


def test_tetrahedron_area_containment_and_share(vora, scene, shapes):
    v, t = shapes.tetrahedron()
    p = sample(vora, scene, shapes.request(v, t, shapes.component(leaf_area_density=3.0)), 1000)
    assert p["weight"].astype(np.float64).sum() == pytest.approx(0.5, rel=1e-6)
    x = p["position"].astype(np.float64)
    assert np.all(x >= -1e-6) and np.all(x.sum(1) <= 1 + 1e-6)
    assert np.mean(x.sum(1) < 0.5) == pytest.approx(1 / 8, abs=0.01)


@pytest.mark.parametrize("linear,translation,volume", [
    (np.eye(3) * 2, (0, 0, 0), 8.0),
    (np.diag([1.0, 3.0, 0.5]), (10, -4, 2), 1.5),
])
def test_placed_cube_volume(vora, scene, shapes, linear, translation, volume):
    v, t = shapes.cube()
    corners = v.astype(np.float64) @ np.asarray(linear).T + translation
    req = shapes.request(v, t, shapes.component(object_to_world=shapes.affine(linear, translation),
                                                bounds_min=corners.min(0).tolist(),
                                                bounds_max=corners.max(0).tolist()))
    p = sample(vora, scene, req, 500)
    assert p["weight"].astype(np.float64).sum() == pytest.approx(volume, rel=1e-6)
    assert np.all(p["position"] >= corners.min(0) - 1e-5) and np.all(p["position"] <= corners.max(0) + 1e-5)


def de_wit_density(name):
    return {
        "spherical": np.sin,
        "uniform": lambda th: 2 / np.pi,
        "planophile": lambda th: 2 / np.pi * (1 + np.cos(2 * th)),
        "erectophile": lambda th: 2 / np.pi * (1 - np.cos(2 * th)),
        "plagiophile": lambda th: 2 / np.pi * (1 - np.cos(4 * th)),
        "extremophile": lambda th: 2 / np.pi * (1 + np.cos(4 * th)),
    }[name]


@pytest.mark.parametrize("name,cdf_at", [
    ("spherical", np.pi / 4), ("uniform", np.pi / 4), ("planophile", np.pi / 4), ("erectophile", np.pi / 4),
    ("plagiophile", np.pi / 8), ("extremophile", np.pi / 8)])
def test_leaf_inclinations_follow_de_wit(vora, scene, shapes, name, cdf_at):
    g = de_wit_density(name)
    mean = integrate.quad(lambda th: th * g(th), 0, np.pi / 2)[0]
    cdf = integrate.quad(g, 0, cdf_at)[0]
    v, t = shapes.cube()
    p = sample(vora, scene, shapes.request(v, t, shapes.component(leaf_angle_distribution=name)), 4096)
    normal = p["normal"].astype(np.float64)
    assert np.allclose(np.linalg.norm(normal, axis=1), 1, atol=1e-5) and np.all(normal[:, 2] >= 0)
    theta = np.arccos(np.clip(normal[:, 2], -1, 1))
    assert theta.mean() == pytest.approx(mean, abs=0.01)
    assert np.mean(theta < cdf_at) == pytest.approx(cdf, abs=0.01)
    azimuth = np.arctan2(normal[:, 1], normal[:, 0])
    assert np.mean(azimuth > 0) == pytest.approx(0.5, abs=0.02)


def test_reference_values_of_the_issue():
    """The SciPy references reproduce the published de Wit statistics."""
    mean = lambda n: integrate.quad(lambda th: th * de_wit_density(n)(th), 0, np.pi / 2)[0]  # noqa: E731
    cdf = lambda n, a: integrate.quad(de_wit_density(n), 0, a)[0]  # noqa: E731
    assert mean("planophile") == pytest.approx(np.pi / 4 - 1 / np.pi)
    # pi/4 + 1/pi = 1.10370 (the issue's 1.1039 is rounded high)
    assert mean("erectophile") == pytest.approx(np.pi / 4 + 1 / np.pi)
    assert mean("spherical") == pytest.approx(1.0)
    assert cdf("plagiophile", np.pi / 8) == pytest.approx(0.0908, abs=1e-4)
    assert cdf("planophile", np.pi / 4) == pytest.approx(0.818, abs=1e-3)
    assert cdf("extremophile", np.pi / 8) == pytest.approx(0.4092, abs=1e-4)


def test_de_wit_inverse_ends(hooks):
    for distribution in (1, 2, 3, 4):
        assert hooks.turbid_de_wit_inverse(distribution, 0) == 0
    # planophile inclinations cluster near 0, erectophile near pi/2
    assert hooks.turbid_de_wit_inverse(1, 2**31) < 2**31 < hooks.turbid_de_wit_inverse(2, 2**31)


SCRIPT = """
import hashlib, numpy as np, vora_gpu as v
v_, t = {cube}
req = dict(vertices=np.array(v_, np.float32), triangles=np.array(t, np.uint32), components=[{comp}])
p = v._debug_turbid_samples_embree(v.EmbreeSceneManager(), req, "standard", 11, 2000)["payload"]
h = hashlib.sha256()
for key in ("sample_id", "position", "normal", "weight", "candidates_tested"):
    h.update(np.ascontiguousarray(p[key]).tobytes())
print(h.hexdigest())
"""


def test_samples_do_not_depend_on_worker_count(shapes):
    v, t = shapes.cube()
    script = SCRIPT.format(cube=(v.tolist(), t.tolist()), comp=repr(shapes.component()))
    digests = set()
    for workers in ("1", "8"):
        env = dict(os.environ, OMP_NUM_THREADS=workers)
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def test_larger_budget_keeps_the_smaller_run_as_prefix(vora, scene, shapes):
    v, t = shapes.merge(shapes.cube(0, 1), shapes.cube(2, 3))
    req = shapes.request(v, t, shapes.component(), shapes.component(
        instance_id=5, medium_id=6, bounds_min=[2, 2, 2], bounds_max=[3, 3, 3]),
        component_vertex_offsets=np.array([0, 8, 16], np.uint64),
        component_triangle_offsets=np.array([0, 12, 24], np.uint64))
    small, large = sample(vora, scene, req, 100), sample(vora, scene, req, 200)
    for owner in range(2):
        s0, l0 = 100 * owner, 200 * owner
        for key in ("sample_id", "position", "normal", "medium_id"):
            assert np.array_equal(large[key][l0:l0 + 100], small[key][s0:s0 + 100])
        assert np.all(large["weight"][l0:l0 + 100] * 2 == small["weight"][s0:s0 + 100])
    assert np.array_equal(sample(vora, scene, req, 100)["sample_id"], small["sample_id"])


def test_envelope_and_candidate_accounting(vora, scene, shapes):
    v, t = shapes.tetrahedron()
    req = shapes.request(v, t, shapes.component(property_ids=[9, 8, 7, 6]))
    out = vora._debug_turbid_samples_embree(scene, req, "preview", 3, 100, 1000)
    assert out["_execution"] == {"backend": "embree", "workflow": "_turbid_sampling_debug",
                                 "executor": "embree.cpp.turbid_sampling", "native": True}
    p = out["payload"]
    assert list(p) == ["semantics", "domain_revision", "geometry_revision", "sampling_revision", "sample_id",
                       "position", "normal", "weight", "instance_id", "component_id", "medium_id",
                       "property_ids", "owner_offsets", "candidates_tested"]
    assert p["semantics"] == "scientific_leaf_area_integration_point"
    assert p["candidates_tested"].tolist() == [800] and p["candidates_tested"].dtype == np.uint32
    assert np.all(p["property_ids"] == [9, 8, 7, 6])
    tag = int(p["sample_id"][0]) >> 32
    assert np.all(p["sample_id"] >> np.uint64(32) == tag)
    assert np.all(np.diff(p["sample_id"].astype(np.int64)) > 0)
    with pytest.raises(RuntimeError, match="^Turbid boundary acceptance was too low for the checked candidate "
                                           "limit. No fallback was performed.$"):
        vora._debug_turbid_samples_embree(scene, req, "preview", 3, 100, 150)

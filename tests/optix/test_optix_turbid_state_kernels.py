"""CUDA kernels of turbid radiation states on a committed OptiX domain: sample unpacking, the
radiation state assembly and its per-owner means, checked against the absorption rule written out
in NumPy."""
import numpy as np
import pytest

from turbid_residency_requests import config, two_owner_request


@pytest.fixture
def context(vora):
    return vora.OptiXContext()


@pytest.fixture
def domain(vora, hooks, context):
    """An OptiX scene with one committed two-owner domain, and that domain's host samples."""
    scene = vora.SceneManager(context)
    cpu = vora.EmbreeSceneManager()
    domain_id = vora._build_turbid_domain_embree(cpu, two_owner_request(), config(40))["domain_id"]
    hooks.optix_commit_turbid_domains(scene, cpu, [domain_id])
    return scene, domain_id, vora._debug_turbid_domain_samples_optix(scene, domain_id)


def par_factor(wavelengths):
    w = np.float32(wavelengths)
    inside = (w >= 400) & (w <= 700)
    return np.where(inside, w * np.float32(1e-9) / np.float32(0.11962656) * np.float32(1e6), 0).astype(np.float64)


def test_radiation_state_assembly(hooks, domain):
    scene, domain_id, samples = domain
    n = len(samples["sample_id"])
    offsets = samples["owner_offsets"].astype(int)
    owners = len(offsets) - 1
    wavelengths = np.float32([399.9, 400.0, 550.0, 700.0, 700.1])
    bands = len(wavelengths)
    rng = np.random.default_rng(8)
    top, bottom = (rng.uniform(0, 100, (bands, n)).astype(np.float32) for _ in range(2))
    direct_top, direct_bottom = (rng.uniform(0, 60, (bands, n)).astype(np.float32) for _ in range(2))
    p_sun = rng.uniform(-0.2, 1.2, n).astype(np.float32)
    reflectance = rng.uniform(0, 0.5, (owners, bands)).astype(np.float32)
    back = rng.uniform(0, 0.5, (owners, bands)).astype(np.float32)
    transmittance = rng.uniform(0, 0.5, (owners, bands)).astype(np.float32)
    reflectance[1, 2] = 0.8  # r + t above 1: no absorption, never negative
    transmittance[1, 2] = 0.4
    out = hooks.optix_assemble_radiation_state(scene, domain_id, top.ravel(), bottom.ravel(), direct_top.ravel(),
                                               direct_bottom.ravel(), p_sun, wavelengths, reflectance.ravel(),
                                               back.ravel(), transmittance.ravel())
    owner = np.repeat(np.arange(owners), np.diff(offsets))
    p = np.clip(p_sun, 0, 1).astype(np.float64)
    af = np.maximum(np.float32(1) - reflectance - transmittance, 0)[owner].T.astype(np.float64)
    ab = np.maximum(np.float32(1) - back - transmittance, 0)[owner].T.astype(np.float64)
    assert af[2, owner == 1].max() == 0
    dt, db = af * direct_top, ab * direct_bottom
    shaded_top, shaded_bottom = np.maximum(af * top - p * dt, 0), np.maximum(ab * bottom - p * db, 0)
    sunlit_top, sunlit_bottom = shaded_top + dt, shaded_bottom + db
    q = par_factor(wavelengths)[:, None]
    state = out["state"].reshape(30, n)
    weights = samples["weight"]
    expected = {0: p, 1: sunlit_top.sum(0), 2: sunlit_bottom.sum(0), 3: (sunlit_top + sunlit_bottom).sum(0),
                4: ((sunlit_top + sunlit_bottom) * q).sum(0), 15: shaded_top.sum(0), 16: shaded_bottom.sum(0),
                17: (shaded_top + shaded_bottom).sum(0), 18: ((shaded_top + shaded_bottom) * q).sum(0), 29: weights}
    for plane, values in expected.items():
        np.testing.assert_allclose(state[plane], values, rtol=1e-6, atol=1e-5, err_msg=f"plane {plane}")
    untouched = [k for k in range(30) if k not in expected]
    assert not state[untouched].any()
    assert np.all(out["convergence"] == 3)
    direct = out["direct"].reshape(n, bands)
    diffuse = out["diffuse"].reshape(n, bands)
    np.testing.assert_allclose(direct, (sunlit_top + sunlit_bottom).T, rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(diffuse, (shaded_top + shaded_bottom).T, rtol=1e-6, atol=1e-5)
    # The PAR edges: 400 and 700 nm count, 399.9 and 700.1 do not.
    assert list(par_factor(wavelengths) > 0) == [False, True, True, True, False]
    for o, (leaf_area, support, p_mean, direct_mean, diffuse_mean) in enumerate(out["groups"]):
        rows = slice(offsets[o], offsets[o + 1])
        w = weights[rows].astype(np.float64)
        assert (support, leaf_area) == (offsets[o + 1] - offsets[o], pytest.approx(w.sum(), rel=1e-12))
        assert p_mean == pytest.approx(np.dot(w, state[0, rows]) / w.sum(), rel=1e-9)
        np.testing.assert_allclose(direct_mean, w @ direct[rows] / w.sum(), rtol=1e-9)
        np.testing.assert_allclose(diffuse_mean, w @ diffuse[rows] / w.sum(), rtol=1e-9)


def test_radiation_assembly_refuses_a_wrong_spectral_shape(hooks, domain):
    scene, domain_id, samples = domain
    n = len(samples["sample_id"])
    ones = np.ones(2 * n, np.float32)
    with pytest.raises(ValueError, match="^invalid OptiX radiation postprocess spectral shape$"):
        hooks.optix_assemble_radiation_state(scene, domain_id, ones, ones, ones, ones, ones[:n], [500, 600],
                                             np.zeros(3, np.float32), np.zeros(4), np.zeros(4))


@pytest.mark.parametrize("active_offsets,active_media,active_instances", [
    ([0, 2, 3], [7, 8, 9], [17, 18, 19]),
    ([0, 0, 0], [], []),
])
def test_sample_unpacking(hooks, domain, active_offsets, active_media, active_instances):
    scene, domain_id, samples = domain
    n = len(samples["sample_id"])
    offsets = samples["owner_offsets"].astype(int)
    out = hooks.optix_unpack_radiation_samples(scene, domain_id, [3, 6], [1, 4], active_offsets, active_media,
                                               active_instances)
    assert np.array_equal(out["positions"].reshape(n, 3), samples["position"])
    assert np.array_equal(out["normals"].reshape(n, 3), samples["normal"])
    owner = np.repeat([0, 1], np.diff(offsets))
    assert np.array_equal(out["medium_ids"], np.array([3, 6])[owner])
    assert np.array_equal(out["instance_ids"], np.array([1, 4])[owner])
    counts = np.diff(active_offsets)[owner]
    assert np.array_equal(out["active_offsets"], np.concatenate([[0], np.cumsum(counts)]))
    expected_media = np.concatenate([active_media[active_offsets[o]:active_offsets[o + 1]] for o in owner] or [[]])
    used = int(counts.sum())
    assert np.array_equal(out["active_medium_ids"][:used], expected_media)
    expected_instances = np.concatenate(
        [active_instances[active_offsets[o]:active_offsets[o + 1]] for o in owner] or [[]])
    assert np.array_equal(out["active_instance_ids"][:used], expected_instances)

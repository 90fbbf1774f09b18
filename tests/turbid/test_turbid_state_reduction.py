import numpy as np
import pytest


@pytest.fixture
def scene(vora):
    return vora.EmbreeSceneManager()


def test_weighted_reduction_known_moments(vora, scene):
    out = vora._test_turbid_weighted_reduction_embree(scene, [1.0, 2.0, 3.0], [1.0, 1.0, 2.0])
    assert list(out) == ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance", "backend", "workflow",
                         "executor", "native"]
    # mean = (1 + 2 + 6) / 4, second moment = (1 + 4 + 18) / 4
    assert out["mean"] == pytest.approx(2.25, rel=1e-15)
    assert out["second_moment"] == pytest.approx(5.75, rel=1e-15)
    assert out["variance"] == pytest.approx(0.6875, rel=1e-14)
    assert out["sunlit_mean"] == out["shaded_mean"] == out["mean"]
    assert (out["backend"], out["workflow"], out["executor"], out["native"]) == (
        "embree", "turbid_state_weighted_reduction_test", "embree.cpp.turbid_state_weighted_test", True)


@pytest.mark.parametrize("values,weights,expected", [
    ([-4.0], [0.5], (-4.0, 16.0, 0.0)),
    ([7.0, 7.0, 7.0], [0.1, 0.3, 0.7], (7.0, 49.0, 0.0)),  # a rounding residue never turns negative
])
def test_weighted_reduction_edges(vora, scene, values, weights, expected):
    out = vora._test_turbid_weighted_reduction_embree(scene, values, weights)
    assert out["mean"] == pytest.approx(expected[0])
    assert out["second_moment"] == pytest.approx(expected[1])
    assert out["variance"] >= 0.0 and out["variance"] == pytest.approx(expected[2], abs=1e-12)


@pytest.mark.parametrize("values,weights,message", [
    ([], [], "^weighted Turbid reduction requires equally-sized values/weights$"),
    ([1.0, 2.0], [1.0], "^weighted Turbid reduction requires equally-sized values/weights$"),
    ([1.0], [0.0], "^weighted Turbid reduction input must be finite and positive$"),
    ([1.0], [-1.0], "^weighted Turbid reduction input must be finite and positive$"),
    ([float("nan")], [1.0], "^weighted Turbid reduction input must be finite and positive$"),
    ([1.0], [float("inf")], "^weighted Turbid reduction input must be finite and positive$"),
    # Float32 weights too small to be positive sum to zero.
    ([1.0], [1e-46], "^weighted Turbid reduction input must be finite and positive$"),
])
def test_weighted_reduction_rejects(vora, scene, values, weights, message):
    with pytest.raises(ValueError, match=message):
        vora._test_turbid_weighted_reduction_embree(scene, values, weights)


def test_group_reduction_against_direct_sums(hooks, make_branch):
    rng = np.random.default_rng(3)
    n = 9
    w = rng.uniform(0.1, 2.0, n).astype(np.float32)
    p = rng.uniform(0.0, 1.0, n).astype(np.float32)
    s = rng.normal(10, 3, n).astype(np.float32)
    h = rng.normal(4, 1, n).astype(np.float32)
    sunlit = make_branch(n, apar=s, temperature=s + 1)
    shaded = make_branch(n, apar=h)
    shaded["converged"][5] = 0
    out = hooks.reduce_turbid_state_group(w, p, sunlit, shaded, ["apar", "temperature"], 2, 8)
    g = slice(2, 8)
    wd, pd, sd, hd = (a[g].astype(np.float64) for a in (w, p, s, h))
    wn = wd / wd.sum()
    P = np.sum(wn * pd)
    assert out["leaf_area"] == pytest.approx(wd.sum(), rel=1e-14)
    assert (out["support"], out["converged"]) == (6, 5)
    assert out["p_sun"] == pytest.approx(P, rel=1e-12)
    assert list(out["fields"]) == ["apar", "temperature"]
    apar = out["fields"]["apar"]
    mean = np.sum(wn * (pd * sd + (1 - pd) * hd))
    second = np.sum(wn * (pd * sd**2 + (1 - pd) * hd**2))
    assert apar["mean"] == pytest.approx(mean, rel=1e-12)
    assert apar["second_moment"] == pytest.approx(second, rel=1e-12)
    assert apar["variance"] == pytest.approx(second - mean**2, rel=1e-9)
    assert apar["sunlit_mean"] == pytest.approx(np.sum(pd * wn * sd) / P, rel=1e-12)
    assert apar["shaded_mean"] == pytest.approx(np.sum((1 - pd) * wn * hd) / (1 - P), rel=1e-12)


@pytest.mark.parametrize("p_sun,sunlit_mean,shaded_mean", [
    (0.0, 0.0, "mean"),   # never sunlit: the undivided sunlit sum is 0
    (1.0, "mean", 0.0),   # always sunlit: the undivided shaded sum is 0
])
def test_group_reduction_all_sunlit_or_shaded(hooks, make_branch, p_sun, sunlit_mean, shaded_mean):
    n = 3
    values = np.array([1.0, 2.0, 4.0], np.float32)
    out = hooks.reduce_turbid_state_group(np.ones(n, np.float32), np.full(n, p_sun, np.float32),
                                          make_branch(n, gs=values), make_branch(n, gs=values), ["gs"], 0, n)
    m = out["fields"]["gs"]
    assert out["p_sun"] == p_sun
    assert m["mean"] == pytest.approx(7.0 / 3.0)
    assert m["sunlit_mean"] == pytest.approx(m["mean"] if sunlit_mean == "mean" else sunlit_mean)
    assert m["shaded_mean"] == pytest.approx(m["mean"] if shaded_mean == "mean" else shaded_mean)

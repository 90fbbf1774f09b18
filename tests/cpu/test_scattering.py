import math

import numpy as np
import pytest
from scipy import stats

DIFFUSE, RPV, THIN_LEAF = 0, 1, 13


def directions(theta, phi):
    theta, phi = np.broadcast_arrays(np.asarray(theta, float), np.asarray(phi, float))
    return np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], axis=-1)


def repeat(v, n):
    return np.tile(np.asarray(v, dtype=np.float32), (n, 1))


def uniforms(hooks, n, seed):
    return hooks.pcg32_uniforms(seed, 3, 3 * n).reshape(n, 3)


def sphere_grid(n_mu=200, n_phi=400):
    """Midpoint grid over the whole sphere in (cos theta, phi); each cell has solid angle d_omega."""
    mu = -1 + (np.arange(2 * n_mu) + 0.5) / n_mu
    phi = (np.arange(n_phi) + 0.5) * 2 * np.pi / n_phi
    mu, phi = np.meshgrid(mu, phi, indexing="ij")
    sin = np.sqrt(1 - mu**2)
    dirs = np.stack([sin * np.cos(phi), sin * np.sin(phi), mu], axis=-1).reshape(-1, 3)
    return dirs, (1.0 / n_mu) * (2 * np.pi / n_phi)


def albedo(hooks, mat_type, params, bands, band, wo, back_face=False):
    """Integral of f |cos theta_i| over every incident direction for one outgoing direction."""
    wi, d_omega = sphere_grid()
    f = hooks.evaluate_bsdf(mat_type, params, 0, bands, band, repeat(wo, len(wi)), wi.astype(np.float32),
                            back_face=back_face)
    return float(np.sum(f * np.abs(wi[:, 2])) * d_omega)


# Parameter layout: parameter j of band b at j * bands + b.
LEAF = dict(front=[0.45, 0.08], back=[0.30, 0.06], trans=[0.40, 0.05])
LEAF_PARAMS = LEAF["front"] + LEAF["back"] + LEAF["trans"]


def test_lambertian_value_and_its_thermal_complement(hooks):
    wo, wi = directions([0.1, 0.9, 1.4], [0.0, 2.0, 4.0]), directions([0.5, 1.2, 0.01], [1.0, 3.0, 5.5])
    f = hooks.evaluate_bsdf(DIFFUSE, [0.7, 0.3], 0, 2, 1, wo, wi)
    np.testing.assert_allclose(f, 0.3 / math.pi, rtol=1e-6)
    thermal = hooks.evaluate_bsdf(DIFFUSE, [0.96], 0, 1, 0, wo, wi, thermal=True)
    np.testing.assert_allclose(thermal, 0.04 / math.pi, rtol=1e-5)
    # No light passes below the surface or arrives from below it.
    below = wi * [1, 1, -1]
    assert not hooks.evaluate_bsdf(DIFFUSE, [0.7], 0, 1, 0, wo, below).any()
    assert not hooks.evaluate_bsdf(DIFFUSE, [0.7], 0, 1, 0, wo * [1, 1, -1], wi).any()


def test_thin_leaf_faces_and_transmission(hooks):
    wo = directions([0.3, 0.3], [0.0, 0.0])
    up, down = directions([0.7, 0.7], [1.0, 1.0]), directions([2.2, 2.2], [1.0, 1.0])
    for band in (0, 1):
        front = hooks.evaluate_bsdf(THIN_LEAF, LEAF_PARAMS, 0, 2, band, wo, up)
        back = hooks.evaluate_bsdf(THIN_LEAF, LEAF_PARAMS, 0, 2, band, wo, up, back_face=True)
        trans = hooks.evaluate_bsdf(THIN_LEAF, LEAF_PARAMS, 0, 2, band, wo, down, back_face=True)
        np.testing.assert_allclose(front, LEAF["front"][band] / math.pi, rtol=1e-6)
        np.testing.assert_allclose(back, LEAF["back"][band] / math.pi, rtol=1e-6)
        np.testing.assert_allclose(trans, LEAF["trans"][band] / math.pi, rtol=1e-6)
    grazing = hooks.evaluate_bsdf(THIN_LEAF, LEAF_PARAMS, 0, 2, 0, wo[:1], np.array([[1.0, 0.0, 0.0]]))
    assert grazing[0] == pytest.approx(LEAF["trans"][0] / math.pi)


def test_unknown_material_codes_are_black_and_sample_the_normal(hooks):
    wo, wi = directions([0.2], [0.0]), directions([0.4], [1.0])
    assert hooks.evaluate_bsdf(5, [0.9] * 8, 0, 1, 0, wo, wi)[0] == 0.0
    dirs, pdf = hooks.sample_bsdf(5, [0.5, 0.5], np.array([[0.3, 0.6, 0.9]]))
    np.testing.assert_array_equal(dirs, [[0.0, 0.0, 1.0]])
    assert pdf[0] == 1.0


def rpv_original(rho0, k, theta_hg, rho_c, theta_o, theta_i, rel_phi):
    """Rahman, Pinty and Verstraete (1993), with the relative azimuth 0 in backscatter."""
    mu_o, mu_i = math.cos(theta_o), math.cos(theta_i)
    minnaert = (mu_o * mu_i * (mu_o + mu_i)) ** (k - 1)
    cos_g = mu_o * mu_i + math.sin(theta_o) * math.sin(theta_i) * math.cos(rel_phi)
    hg = (1 - theta_hg**2) / (1 + theta_hg**2 + 2 * theta_hg * cos_g) ** 1.5
    big_g = math.sqrt(max(math.tan(theta_o) ** 2 + math.tan(theta_i) ** 2
                          - 2 * math.tan(theta_o) * math.tan(theta_i) * math.cos(rel_phi), 0.0))
    return rho0 * minnaert * hg * (1 + (1 - rho_c) / (1 + big_g))


# (theta_o, theta_i, relative azimuth, relative tolerance): at exact backscatter
# the hot-spot distance is the square root of a float cancellation, ~3e-4.
GEOMETRIES = [(0.2, 0.5, 0.0, 2e-5), (0.5, 0.5, 0.0, 5e-4), (0.9, 0.3, 2.0, 2e-5), (1.2, 0.7, math.pi, 2e-5),
              (0.0, 1.0, 1.0, 2e-5), (1.4, 1.3, 0.4, 2e-5), (1.0, 1.0, 1.5, 2e-5)]


@pytest.mark.parametrize("rho0,k,theta_hg,rho_c", [
    (0.12, 1.0, -0.1, 0.12), (0.3, 1.0, 0.2, 0.9), (0.05, 0.6, -0.25, 0.05), (0.2, 1.3, 0.1, 0.0)])
def test_rpv_is_the_original_reflectance_factor_over_pi(hooks, rho0, k, theta_hg, rho_c):
    params = [rho0, k, theta_hg, rho_c]
    for theta_o, theta_i, rel_phi, rel in GEOMETRIES:
        wo, wi = directions([theta_o], [0.3]), directions([theta_i], [0.3 + rel_phi])
        value = hooks.evaluate_bsdf(RPV, params, 0, 1, 0, wo, wi)[0]
        # The Minnaert term here is (mu_o mu_i)^(k-1), without the original
        # (mu_o + mu_i)^(k-1) factor; with k = 1 the two coincide.
        sum_factor = (math.cos(theta_o) + math.cos(theta_i)) ** (k - 1)
        expected = rpv_original(rho0, k, theta_hg, rho_c, theta_o, theta_i, rel_phi) / sum_factor / math.pi
        assert value == pytest.approx(expected, rel=rel)


@pytest.mark.parametrize("theta,rel", [(0.0, 1e-6), (0.6, 5e-4)])
def test_rpv_hot_spot_factor_at_exact_backscatter(hooks, theta, rel):
    wo = directions([theta], [1.1])
    base = [0.2, 1.0, 0.0]
    no_hot_spot = hooks.evaluate_bsdf(RPV, base + [1.0], 0, 1, 0, wo, wo)[0]
    full_hot_spot = hooks.evaluate_bsdf(RPV, base + [0.0], 0, 1, 0, wo, wo)[0]
    assert no_hot_spot * math.pi == pytest.approx(0.2, rel=rel)
    assert full_hot_spot * math.pi == pytest.approx(0.4, rel=rel)
    assert not hooks.evaluate_bsdf(RPV, base + [0.5], 0, 1, 0, wo, wo * [1, 1, -1]).any()


def random_directions(n, seed, lower=False):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=(n, 3))
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    v[:, 2] = np.abs(v[:, 2]) * (-1 if lower else 1)
    return v.astype(np.float32)


@pytest.mark.parametrize("mat_type,params", [(DIFFUSE, [0.6]), (RPV, [0.15, 0.7, -0.2, 0.3]), (THIN_LEAF, LEAF_PARAMS[::2])])
def test_reflection_is_reciprocal(hooks, mat_type, params):
    wo, wi = random_directions(500, 1), random_directions(500, 2)
    bands = 1
    for back_face in (False, True):
        forward = hooks.evaluate_bsdf(mat_type, params, 0, bands, 0, wo, wi, back_face=back_face)
        reverse = hooks.evaluate_bsdf(mat_type, params, 0, bands, 0, wi, wo, back_face=back_face)
        np.testing.assert_allclose(forward, reverse, rtol=1e-5)


def test_thin_leaf_transmission_is_reciprocal_across_the_leaf(hooks):
    # Seen from the other side the frame flips: z changes sign and the other face is hit.
    wo, wi = random_directions(300, 3), random_directions(300, 4, lower=True)
    flip = np.array([1, 1, -1], dtype=np.float32)
    for back_face in (False, True):
        forward = hooks.evaluate_bsdf(THIN_LEAF, LEAF_PARAMS, 0, 2, 1, wo, wi, back_face=back_face)
        reverse = hooks.evaluate_bsdf(THIN_LEAF, LEAF_PARAMS, 0, 2, 1, wi * flip, wo * flip, back_face=not back_face)
        np.testing.assert_allclose(forward, reverse, rtol=1e-6)


@pytest.mark.parametrize("theta_o", [0.05, 0.8, 1.35])
def test_white_furnace_albedos(hooks, theta_o):
    wo = directions([theta_o], [0.4])[0]
    assert albedo(hooks, DIFFUSE, [0.8], 1, 0, wo) == pytest.approx(0.8, rel=1e-3)
    assert albedo(hooks, DIFFUSE, [1.0], 1, 0, wo) == pytest.approx(1.0, rel=1e-3)
    for band in (0, 1):
        front = albedo(hooks, THIN_LEAF, LEAF_PARAMS, 2, band, wo)
        back = albedo(hooks, THIN_LEAF, LEAF_PARAMS, 2, band, wo, back_face=True)
        assert front == pytest.approx(LEAF["front"][band] + LEAF["trans"][band], rel=1e-3)
        assert back == pytest.approx(LEAF["back"][band] + LEAF["trans"][band], rel=1e-3)
    # RPV with k = 1, no asymmetry and no hot spot is a Lambertian reflector of reflectance rho0.
    assert albedo(hooks, RPV, [0.9, 1.0, 0.0, 1.0], 1, 0, wo) == pytest.approx(0.9, rel=1e-3)
    for params in ([0.1, 0.8, -0.15, 0.1], [0.25, 1.0, 0.2, 0.25], [0.3, 0.9, -0.3, 0.3], [0.5, 1.0, -0.1, 0.5]):
        assert 0.0 < albedo(hooks, RPV, params, 1, 0, wo) <= 1.0


def hemisphere_albedo(hooks, mat_type, params, wo, thermal, n_mu=64, n_phi=96):
    """Integral of f cos theta_i over the upper hemisphere by Gauss-Legendre, in sqrt(mu) on either side of
    wo's cosine (the Minnaert term and the hot-spot cusp) and in phi on [0, pi], wo lying at phi = 0."""
    t, w = np.polynomial.legendre.leggauss(n_mu)
    mu, d_mu = [], []
    for lo, hi in ((0.0, math.sqrt(wo[2])), (math.sqrt(wo[2]), 1.0)):
        v = lo + (hi - lo) * (t + 1) / 2
        mu.append(v * v)
        d_mu.append(w * (hi - lo) / 2 * 2 * v)
    mu, d_mu = np.concatenate(mu), np.concatenate(d_mu)
    t, w = np.polynomial.legendre.leggauss(n_phi)
    phi, d_phi = np.pi * (t + 1) / 2, w * np.pi / 2
    wi = directions(np.arccos(mu)[:, None], phi[None, :]).reshape(-1, 3).astype(np.float32)
    f = hooks.evaluate_bsdf(mat_type, params, 0, 1, 0, repeat(wo, len(wi)), wi, thermal=thermal)
    return 2 * float(np.sum(f.reshape(len(mu), n_phi) * (mu * d_mu)[:, None] * d_phi[None, :]))


@pytest.mark.parametrize("k,theta_hg,rho_c", [
    (0.7, -0.25, 0.3), (1.2, 0.2, 0.9), (0.5, -0.5, 1.5), (1.5, -0.5, 1.5), (0.9, 0.4, 0.0), (1.0, -0.1, 0.12)])
def test_thermal_rpv_reflects_what_it_does_not_emit_from_every_view(hooks, k, theta_hg, rho_c):
    eps = 0.3
    for zenith in [*range(0, 89, 4), 89]:
        wo = directions(math.radians(zenith), 0.0).astype(np.float32)
        reflected = hemisphere_albedo(hooks, RPV, [eps, k, theta_hg, rho_c], wo, thermal=True)
        assert reflected == pytest.approx(1 - eps, rel=1e-3), f"view zenith {zenith} deg"


def cosine_cell_probabilities(mu_edges, n_phi):
    """Probability of each (cos theta, phi) cell under the density |cos theta| / pi on one hemisphere."""
    return np.repeat(np.diff(mu_edges**2)[:, None], n_phi, axis=1) / n_phi


def chi_square_pvalue(observed, expected):
    observed, expected = observed.ravel().astype(float), expected.ravel()
    keep = expected >= 5
    pooled_obs = np.append(observed[keep], observed[~keep].sum())
    pooled_exp = np.append(expected[keep], expected[~keep].sum())
    if pooled_exp[-1] == 0:
        pooled_obs, pooled_exp = pooled_obs[:-1], pooled_exp[:-1]
    return stats.chisquare(pooled_obs, pooled_exp * pooled_obs.sum() / pooled_exp.sum()).pvalue


N_MU, N_PHI, N_SAMPLES = 10, 16, 200_000


def histogram(wi):
    mu_edges = np.linspace(0.0, 1.0, N_MU + 1)
    phi = np.mod(np.arctan2(wi[:, 1], wi[:, 0]), 2 * np.pi)
    counts, _, _ = np.histogram2d(np.abs(wi[:, 2]), phi, bins=[mu_edges, np.linspace(0, 2 * np.pi, N_PHI + 1)])
    return counts, mu_edges


@pytest.mark.parametrize("mat_type", [DIFFUSE, RPV])
def test_cosine_samplers_follow_their_density(hooks, mat_type):
    wi, pdf = hooks.sample_bsdf(mat_type, [], uniforms(hooks, N_SAMPLES, 11 + mat_type))
    assert np.all(wi[:, 2] >= 0)
    np.testing.assert_allclose(np.linalg.norm(wi, axis=1), 1.0, atol=2e-6)
    np.testing.assert_allclose(pdf, wi[:, 2] / math.pi, rtol=1e-5, atol=1e-7)
    counts, mu_edges = histogram(wi)
    assert chi_square_pvalue(counts, N_SAMPLES * cosine_cell_probabilities(mu_edges, N_PHI)) > 1e-3


def test_cosine_hemisphere_follows_its_density(hooks):
    u = uniforms(hooks, N_SAMPLES, 5)
    wi = hooks.sample_cosine_hemisphere(u[:, 0].copy(), u[:, 1].copy())
    counts, mu_edges = histogram(wi)
    assert chi_square_pvalue(counts, N_SAMPLES * cosine_cell_probabilities(mu_edges, N_PHI)) > 1e-3


@pytest.mark.parametrize("band_averaged,back_face", [(False, False), (True, False), (True, True)])
def test_thin_leaf_sampler_follows_its_density(hooks, band_averaged, back_face):
    bands = 2
    if band_averaged:
        rho = np.mean(LEAF["back"] if back_face else LEAF["front"])
        tau = np.mean(LEAF["trans"])
        scalar = [0.9, 0.01]  # must be ignored in favour of the spectral averages
    else:
        rho, tau = 0.45, 0.3
        scalar = [rho, tau]
    wi, pdf = hooks.sample_bsdf(THIN_LEAF, scalar, uniforms(hooks, N_SAMPLES, 23), params=LEAF_PARAMS,
                                bands=bands, back_face=back_face, band_averaged=band_averaged)
    p_reflect = rho / (rho + tau)
    lobe = np.where(wi[:, 2] > 0, p_reflect, 1 - p_reflect)
    np.testing.assert_allclose(pdf, lobe * np.abs(wi[:, 2]) / math.pi, rtol=1e-5, atol=1e-7)
    up, _ = histogram(wi[wi[:, 2] > 0])
    down, mu_edges = histogram(wi[wi[:, 2] <= 0])
    cells = cosine_cell_probabilities(mu_edges, N_PHI)
    expected = N_SAMPLES * np.concatenate([p_reflect * cells, (1 - p_reflect) * cells])
    assert chi_square_pvalue(np.concatenate([up, down]), expected) > 1e-3


def test_sampling_edges(hooks):
    # u0 = 1 (the generator can return exactly 1) puts a cosine draw on the horizon with density 0.
    wi, pdf = hooks.sample_bsdf(DIFFUSE, [], np.array([[1.0, 0.25, 0.0]]))
    assert abs(wi[0, 2]) < 1e-3 and pdf[0] < 1e-3
    # A thin leaf that neither reflects nor transmits samples the normal.
    wi, pdf = hooks.sample_bsdf(THIN_LEAF, [0.0, 0.0], np.array([[0.3, 0.4, 0.5]]))
    np.testing.assert_array_equal(wi, [[0.0, 0.0, 1.0]])
    assert pdf[0] == 1.0
    wi, pdf = hooks.sample_bsdf(THIN_LEAF, [0.0, 0.0], np.array([[0.3, 0.4, 0.5]]), params=[0.0] * 3, bands=1,
                                band_averaged=True)
    np.testing.assert_array_equal(wi, [[0.0, 0.0, 1.0]])
    # Only reflection, or only transmission.
    wi, _ = hooks.sample_bsdf(THIN_LEAF, [0.5, 0.0], uniforms(hooks, 200, 9))
    assert np.all(wi[:, 2] >= 0)
    wi, _ = hooks.sample_bsdf(THIN_LEAF, [0.0, 0.5], uniforms(hooks, 200, 9))
    assert np.all(wi[:, 2] <= 0)

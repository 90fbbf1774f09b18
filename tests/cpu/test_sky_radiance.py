import math

import mpmath
import numpy as np
import pytest


def unit(v):
    v = np.asarray(v, dtype=float)
    return v / np.linalg.norm(v)


def view(theta, azimuth):
    """Direction at zenith angle theta and azimuth measured from -y towards +x."""
    theta, azimuth = np.broadcast_arrays(np.asarray(theta, float), np.asarray(azimuth, float))
    s = np.sin(theta)
    return np.stack([s * np.sin(azimuth), -s * np.cos(azimuth), np.cos(theta)], axis=-1).astype(np.float32)


def hemisphere_grid(n_mu=400, n_phi=64):
    mu = (np.arange(n_mu) + 0.5) / n_mu
    phi = (np.arange(n_phi) + 0.5) * 2 * np.pi / n_phi
    mu, phi = np.meshgrid(mu, phi, indexing="ij")
    dirs = view(np.arccos(mu).ravel(), phi.ravel())
    return dirs, (1.0 / n_mu) * (2 * np.pi / n_phi)


def irradiance(radiance_of):
    dirs, d_omega = hemisphere_grid()
    return float(np.sum(radiance_of(dirs) * dirs[:, 2]) * d_omega)


def hw_reference(p, d, sun):
    """The ten-coefficient sky in double precision, normalised by its value at the zenith."""
    if p[9] <= 0:
        return 0.0
    c = max(0.001, d[2])
    cos_g = min(max(float(np.dot(d, sun)), -1.0), 1.0)
    g = math.acos(cos_g)

    def shape(c, g, cos_g, sqrt_c):
        return (1 + p[0] * math.exp(p[1] / c)) * (
            1 + p[2] * math.exp(p[3] * g) + p[4] * cos_g**2 + p[5] * math.exp(p[6] * g * g) + p[7] * sqrt_c + p[8])

    ts = math.acos(min(max(sun[2], 0.0), 1.0))
    value = p[9] * shape(c, g, cos_g, math.sqrt(c)) / max(0.001, shape(1.0, ts, math.cos(ts), 1.0))
    return max(value, 0.0)


HW_COEFFS = [
    [-1.0, -0.32, 10.0, -3.0, 0.45, 0.0, 0.0, 0.0, 0.0, 7.5],
    [-0.5, -0.5, 4.0, -2.0, 0.3, 2.0, -8.0, 0.2, 0.1, 1.0],
    [0.2, -1.0, 0.0, 0.0, 1.0, 0.5, -2.0, -0.4, -0.3, 3.0],
    [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -3.0, 2.0],  # negative everywhere: clamped to 0
]
SUNS = [unit([0.3, -0.4, 0.85]), unit([0.0, 0.0, 1.0]), unit([-0.7, 0.1, 0.15]), unit([0.5, 0.5, -0.2])]


@pytest.mark.parametrize("coeffs", HW_COEFFS)
@pytest.mark.parametrize("sun", SUNS, ids=["high", "zenith", "low", "below"])
def test_hw_sky_matches_its_closed_form(hooks, coeffs, sun):
    rng = np.random.default_rng(7)
    dirs = np.vstack([view(rng.uniform(0, 1.55, 40), rng.uniform(0, 2 * np.pi, 40)),
                      view([0.0, math.pi / 2, 1.8], [0.0, 1.0, 2.0])])
    # Two bands: the second is the first scaled, at offset 3 in the array.
    params = [9.0, 9.0, 9.0] + coeffs + [c * (2.0 if k == 9 else 1.0) for k, c in enumerate(coeffs)]
    for band, scale in [(0, 1.0), (1, 2.0)]:
        values = hooks.hw_sky_radiance(params, 3, dirs, band, list(sun))
        expected = [scale * hw_reference(coeffs, d.astype(float), sun) for d in dirs]
        np.testing.assert_allclose(values, expected, rtol=2e-4, atol=1e-6)


def test_hw_sky_zenith_is_the_zenith_radiance(hooks):
    for coeffs in HW_COEFFS[:3]:
        for sun in SUNS[:3]:
            value = hooks.hw_sky_radiance(coeffs, 0, view([0.0], [0.0]), 0, list(sun))[0]
            assert value == pytest.approx(coeffs[9], rel=1e-5)
    dark = [5.0] * 9 + [0.0]
    assert not hooks.hw_sky_radiance(dark, 0, view([0.0, 1.0], [0.0, 2.0]), 0, list(SUNS[0])).any()


@pytest.mark.parametrize("p4", [0.0, 0.5, 2.0])
def test_hw_sky_irradiance_with_a_zenith_sun(hooks, p4):
    # Only the cos^2 term: L = p9 (1 + p4 cos^2 theta) / (1 + p4), so E = pi p9 (1 + p4 / 2) / (1 + p4).
    coeffs = [0.0] * 4 + [p4] + [0.0] * 4 + [3.0]
    e = irradiance(lambda d: hooks.hw_sky_radiance(coeffs, 0, d, 0, [0.0, 0.0, 1.0]))
    assert e == pytest.approx(math.pi * 3.0 * (1 + p4 / 2) / (1 + p4), rel=1e-4)


def test_hw_sky_irradiance_with_horizon_brightening(hooks):
    p0, p1, p9 = -1.0, -0.32, 2.0
    coeffs = [p0, p1] + [0.0] * 7 + [p9]
    radiance = lambda mu: p9 * (1 + p0 * mpmath.exp(p1 / max(mu, 0.001))) / (1 + p0 * mpmath.exp(p1))
    expected = 2 * math.pi * float(mpmath.quad(lambda mu: radiance(mu) * mu, [0, 0.001, 1]))
    e = irradiance(lambda d: hooks.hw_sky_radiance(coeffs, 0, d, 0, [0.0, 0.0, 1.0]))
    assert e == pytest.approx(expected, rel=1e-4)


def table(rows_by_cols):
    return list(np.asarray(rows_by_cols, dtype=np.float32).ravel())


def test_uniform_directional_sky_irradiance_is_pi_times_radiance(hooks):
    params = table(np.full((16, 32), 4.5))
    e = irradiance(lambda d: hooks.directional_sky_radiance(params, 0, d, 0))
    assert e == pytest.approx(math.pi * 4.5, rel=1e-6)
    below = view([math.pi / 2, 2.0, math.pi], [0.0, 1.0, 0.0])
    below[0, 2] = 0.0
    assert not hooks.directional_sky_radiance(params, 0, below, 0).any()
    assert not hooks.directional_sky_radiance(params, -1, view([0.3], [0.0]), 0).any()


def test_directional_sky_is_linear_in_zenith_angle_between_rows(hooks):
    rows = 2.0 + 0.5 * np.arange(16)
    params = table(np.repeat(rows[:, None], 32, axis=1))
    theta = np.radians([0.0, 3.0, 6.0, 47.3, 84.0, 87.5, 89.9])
    values = hooks.directional_sky_radiance(params, 0, view(theta, 0.7), 0)
    np.testing.assert_allclose(values, 2.0 + 0.5 * np.degrees(theta) / 6.0, rtol=2e-5)


def test_directional_sky_azimuth_runs_from_minus_y_towards_plus_x_and_wraps(hooks):
    params = table(np.tile(np.arange(32, dtype=float), (16, 1)))
    azimuth_deg = np.array([0.0, 90.0, 180.0, 270.0, 5.625, 354.375, 359.0])
    values = hooks.directional_sky_radiance(params, 0, view(np.radians(40.0), np.radians(azimuth_deg)), 0)
    np.testing.assert_allclose(values, [0.0, 8.0, 16.0, 24.0, 0.5, 15.5, 31.0 * (1.0 / 11.25)], rtol=1e-4,
                               atol=1e-4)
    zenith = hooks.directional_sky_radiance(table(np.arange(512.0).reshape(16, 32)), 0,
                                            np.array([[0.0, 0.0, 1.0]], dtype=np.float32), 0)
    assert zenith[0] == 16.0


def test_directional_sky_bands_and_irradiance_of_a_cosine_sky(hooks):
    theta_rows = np.radians(6.0 * np.arange(16))
    cosine = np.repeat(np.cos(theta_rows)[:, None], 32, axis=1)
    params = [7.0] * 5 + table(np.full((16, 32), 1.0)) + table(cosine)
    e = irradiance(lambda d: hooks.directional_sky_radiance(params, 5, d, 1))
    assert e == pytest.approx(2 * math.pi / 3, rel=3e-3)
    assert hooks.directional_sky_radiance(params, 5, view([0.5], [1.0]), 0)[0] == pytest.approx(1.0)

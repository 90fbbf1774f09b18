import math
import re

import numpy as np
import pytest

COSINES = np.array([1.0, 0.9, 0.7, 0.5, 0.3, 0.1], dtype=np.float32)


@pytest.mark.parametrize("name", ["_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity"])
def test_argument_checks(vora, ref, name):
    evaluate = getattr(vora, name)
    soil_message = "soil parameters must be a 1D array with 12 values"
    for parameters in (ref.soil()[:11], ref.soil().reshape(3, 4), np.float32(1.0), []):
        with pytest.raises(ValueError, match=soil_message):
            evaluate(1.4e9, parameters, COSINES.reshape(2, 3))  # the soil check comes first
    with pytest.raises(ValueError, match="cosines must be a 1D array"):
        evaluate(1.4e9, ref.soil(), COSINES.reshape(2, 3))
    with pytest.raises(TypeError):
        evaluate(1.4e9, "not numbers", COSINES)
    # Entries past index 11 are ignored; lists and float64 arrays are cast.
    longer = np.append(ref.soil(), np.float32(123.0))
    np.testing.assert_array_equal(evaluate(1.4e9, longer, COSINES), evaluate(1.4e9, ref.soil(), COSINES))
    np.testing.assert_array_equal(evaluate(1.4e9, ref.soil().astype(np.float64).tolist(), COSINES.tolist()),
                                  evaluate(1.4e9, ref.soil(), COSINES))


@pytest.mark.parametrize("active, columns", [(False, 4), (True, 4)])
def test_result_shapes(vora, ref, active, columns):
    result = vora._evaluate_microwave_soil(1.4e9, ref.soil(), COSINES, active)
    assert result.dtype == np.float32 and result.shape == (len(COSINES), columns)
    assert result.flags.c_contiguous and result.flags.owndata
    assert vora._evaluate_microwave_soil(1.4e9, ref.soil(), np.zeros(0, np.float32), active).shape == (0, 4)
    assert vora._evaluate_microwave_soil_reflectivity(1.4e9, ref.soil(), []).shape == (0, 2)


def test_defaults_are_false(vora, ref):
    soil = ref.soil(code=2)
    np.testing.assert_array_equal(vora._evaluate_microwave_soil(1.4e9, soil, COSINES),
                                  vora._evaluate_microwave_soil(1.4e9, soil, COSINES, False))
    np.testing.assert_array_equal(vora._evaluate_microwave_soil_reflectivity(1.4e9, soil, COSINES),
                                  vora._evaluate_microwave_soil_reflectivity(1.4e9, soil, COSINES, False))


def test_cosines_take_magnitude_and_floor(vora, ref):
    evaluate = lambda c: vora._evaluate_microwave_soil_reflectivity(1.4e9, ref.soil(), np.float32(c))
    np.testing.assert_array_equal(evaluate([-0.5, 0.0, -0.0]), evaluate([0.5, 0.001, 0.001]))


@pytest.mark.parametrize("code, model", [(0, 0), (1, 1), (1.7, 1), (2, 1), (5, 1)])
def test_smooth_emission_equals_fresnel(vora, hooks, ref, code, model):
    # H = Q = 0 and a wet soil (effective temperature = surface temperature).
    soil = ref.soil(moisture=0.32, code=code, surface=300.0, deep=280.0)
    result = vora._evaluate_microwave_soil(1.4e9, soil, COSINES)
    real, loss = hooks.soil_permittivity(model, 1.4e9, 0.5, 0.2, float(np.float32(0.32)), 300.0)
    for row, mu in zip(result, COSINES):
        r_h, r_v = ref.fresnel(float(mu), complex(real, -loss))
        np.testing.assert_allclose(row, [(1 - r_h) * 300.0, (1 - r_v) * 300.0, r_h, r_v], rtol=1e-5)


def test_rough_emission(vora, ref):
    soil = ref.soil(moisture=0.1, roughness=0.8, exponent_v=1.0, exponent_h=2.0, mixing=0.2)
    rows = vora._evaluate_microwave_soil(1.4e9, soil, COSINES)
    smooth = vora._evaluate_microwave_soil(1.4e9, ref.soil(moisture=0.1), COSINES)
    teff = 285.0 + 10.0 * (0.1 / 0.3) ** 0.3
    np.testing.assert_allclose(rows[:, :2], (1 - rows[:, 2:]) * teff, rtol=1e-5)
    g_h, g_v = smooth[:, 2], smooth[:, 3]
    mr = np.maximum(COSINES, 0.01)
    np.testing.assert_allclose(rows[:, 2], (0.8 * g_h + 0.2 * g_v) * np.exp(-0.8 * mr ** 2), rtol=1e-5)
    np.testing.assert_allclose(rows[:, 3], (0.8 * g_v + 0.2 * g_h) * np.exp(-0.8 * mr), rtol=1e-5)
    assert np.all((rows[:, 2:] >= 0) & (rows[:, 2:] <= 1))


def test_half_mixing_makes_polarisations_equal(vora, ref):
    soil = ref.soil(roughness=0.3, exponent_v=1.5, exponent_h=1.5, mixing=0.5)
    rows = vora._evaluate_microwave_soil(1.4e9, soil, COSINES)
    np.testing.assert_allclose(rows[:, 2], rows[:, 3], rtol=1e-6)
    np.testing.assert_allclose(rows[:, 0], rows[:, 1], rtol=1e-6)


def test_dry_soil_emission_is_finite(vora, ref):
    rows = vora._evaluate_microwave_soil(1.4e9, ref.soil(moisture=0.0, surface=300.0, deep=280.0), COSINES)
    assert np.all(np.isfinite(rows))
    eps = 1.833173 ** (1 / 0.65)
    np.testing.assert_allclose(rows[0], [(1 - ref.fresnel(1.0, eps)[0]) * 280.0] * 2 + [ref.fresnel(1.0, eps)[0]] * 2,
                               rtol=1e-5)


def test_reflectivity_model_selection(vora, hooks, ref):
    soil = ref.soil(code=2, surface=300.0, deep=270.0, moisture=0.15)
    plain = vora._evaluate_microwave_soil_reflectivity(5e9, soil, COSINES)
    # Without the flag, code 2 is the semi-empirical model at the surface temperature.
    real, loss = hooks.soil_permittivity(1, 5e9, 0.5, 0.2, float(np.float32(0.15)), 300.0)
    np.testing.assert_allclose(plain, [ref.fresnel(float(mu), complex(real, -loss)) for mu in COSINES], rtol=1e-5)
    hallikainen = vora._evaluate_microwave_soil_reflectivity(5e9, soil, COSINES, allow_hallikainen=True)
    real, loss = hooks.soil_dielectric(5e9, 0.5, 0.2, float(np.float32(0.15)))
    np.testing.assert_allclose(hallikainen, [ref.fresnel(float(mu), complex(real, -loss)) for mu in COSINES],
                               rtol=1e-5)


def test_passive_model_ignores_hallikainen(vora, ref):
    np.testing.assert_array_equal(vora._evaluate_microwave_soil(5e9, ref.soil(code=2), COSINES),
                                  vora._evaluate_microwave_soil(5e9, ref.soil(code=1), COSINES))


def oh_1992(theta, eps, ks):
    """Oh, Sarabandi and Ulaby (1992): (hh, hv, vv) linear backscatter, with
    the co-polarised ratio sqrt(p) bounded by 0.99 as the model is used."""
    root = np.sqrt(complex(eps.real, abs(eps.imag)))
    gamma0 = abs((1 - root) / (1 + root)) ** 2
    mu = math.cos(theta)
    eps = complex(eps.real, abs(eps.imag))
    w = np.sqrt(eps - math.sin(theta) ** 2)
    gamma_h = abs((mu - w) / (mu + w)) ** 2
    gamma_v = abs((eps * mu - w) / (eps * mu + w)) ** 2
    g = 0.7 * (1 - math.exp(-0.65 * ks ** 1.8))
    sqrt_p = min(1 - (2 * theta / math.pi) ** (1 / (3 * gamma0)) * math.exp(-ks), 0.99)
    q = 0.23 * math.sqrt(gamma0) * (1 - math.exp(-ks))
    vv = g * mu ** 3 * (gamma_h + gamma_v) / sqrt_p
    return sqrt_p ** 2 * vv, q * vv, vv


@pytest.mark.parametrize("frequency, rms, moisture", [(5.3e9, 0.01, 0.25), (1.4e9, 0.03, 0.1), (9.6e9, 0.004, 0.3)])
def test_active_at_nadir_matches_oh_1992(vora, hooks, ref, frequency, rms, moisture):
    soil = ref.soil(code=2, rms_height=rms, moisture=moisture)
    hh, hv, vh, vv = vora._evaluate_microwave_soil(frequency, soil, [1.0], active=True)[0]
    real, loss = hooks.soil_dielectric(frequency, 0.5, 0.2, float(np.float32(moisture)))
    ks = 2 * math.pi * frequency / 2.998e8 * float(np.float32(rms))
    assert 0.1 < ks < 6.0
    expected_hh, expected_hv, expected_vv = oh_1992(0.0, complex(real, -loss), ks)
    assert (hh, hv, vv) == pytest.approx((expected_hh, expected_hv, expected_vv), rel=1e-5)
    # At nadir the fitted ratio would reach 1; the model bounds it at 0.99.
    assert hv == vh and hh == pytest.approx(0.99 ** 2 * vv, rel=1e-6)


def test_active_columns_and_limits(vora, ref):
    cosines = np.linspace(0.05, 1.0, 12, dtype=np.float32)
    for rms in (0.0, 0.005, 0.05, 1.0):
        rows = vora._evaluate_microwave_soil(5.3e9, ref.soil(code=0, rms_height=rms), cosines, active=True)
        hh, hv, vh, vv = rows.T
        np.testing.assert_array_equal(hv, vh)
        p = hh / vv
        assert np.all((p >= 0.05 ** 2 * (1 - 1e-6)) & (p <= 0.99 ** 2 * (1 + 1e-6)))
        assert np.all(vv >= 0)
    # ks is clamped to [0.1, 6].
    smooth = lambda s: vora._evaluate_microwave_soil(5.3e9, ref.soil(rms_height=s), cosines, active=True)
    np.testing.assert_array_equal(smooth(0.0), smooth(0.1 / (2 * math.pi * 5.3e9 / 2.998e8)))
    np.testing.assert_array_equal(smooth(1.0), smooth(10.0))


@pytest.mark.parametrize("theta", [20.0, 40.0, 60.0])
def test_active_off_nadir_matches_oh_1992(vora, hooks, ref, theta):
    # A rough soil, where the unbounded ratio stays below 0.99 except near nadir.
    frequency, rms, moisture = 5.3e9, 0.02, 0.2
    soil = ref.soil(code=2, rms_height=rms, moisture=moisture)
    mu = np.float32(math.cos(math.radians(theta)))
    hh, hv, _, vv = vora._evaluate_microwave_soil(frequency, soil, [mu], active=True)[0]
    real, loss = hooks.soil_dielectric(frequency, 0.5, 0.2, float(np.float32(moisture)))
    ks = min(2 * math.pi * frequency / 2.998e8 * float(np.float32(rms)), 6.0)
    expected_hh, expected_hv, expected_vv = oh_1992(math.acos(float(mu)), complex(real, -loss), ks)
    # The evaluator's cosine enters with the fourth power, the reference's with the third.
    assert vv == pytest.approx(expected_vv * float(mu), rel=1e-4)
    assert hh / vv == pytest.approx(expected_hh / expected_vv, rel=1e-4)
    assert hv / vv == pytest.approx(expected_hv / expected_vv, rel=1e-4)


def test_a_nan_clay_fraction_is_refused(vora, ref):
    with pytest.raises(ValueError, match=re.escape("soil parameters [1] clay fraction must be within [0, 1] (got nan)")):
        vora._evaluate_microwave_soil(1.4e9, ref.soil(code=0, clay=float("nan")), COSINES)


@pytest.mark.parametrize("frequency", [0.0, -1.4e9, float("nan"), float("inf")])
def test_frequencies_that_are_not_positive_are_refused(vora, ref, frequency):
    cosines = COSINES[:2]
    calls = [lambda f: vora._evaluate_microwave_soil(f, ref.soil(), cosines),
             lambda f: vora._evaluate_microwave_soil(f, ref.soil(), cosines, True),
             lambda f: vora._evaluate_microwave_soil_reflectivity(f, ref.soil(), cosines),
             lambda f: vora._evaluate_microwave_trunk(f, ref.trunk(), cosines)]
    for call in calls:
        with pytest.raises(ValueError, match="frequency must be a positive, finite number of Hz"):
            call(frequency)
        assert np.isfinite(call(1.4e9)).all()


@pytest.mark.parametrize("frequency", [1e-20, 1e-12])
def test_frequencies_at_which_the_soil_models_are_not_finite_are_refused(vora, ref, frequency):
    cosines = COSINES[:2]
    for model in (0, 1, 2, 3):
        soil = ref.soil()
        soil[9] = model
        for call in (lambda: vora._evaluate_microwave_soil(frequency, soil, cosines),
                     lambda: vora._evaluate_microwave_soil(frequency, soil, cosines, True),
                     lambda: vora._evaluate_microwave_soil_reflectivity(frequency, soil, cosines, True)):
            # Far below the permittivity fits' range, where products of the frequency underflow.
            with pytest.raises(ValueError, match=r"^frequency must be a positive, finite number of Hz, at least 3e8 "
                                                 r"Hz \(0\.3 GHz\) \(got 1e-"):
                call()

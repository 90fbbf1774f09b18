import math

import numpy as np
import pytest

# The five soils of Hallikainen et al. (1985), sand and clay fractions.
PAPER_SOILS = [(0.5151, 0.1343), (0.4196, 0.0853), (0.3063, 0.1348), (0.1716, 0.1900), (0.0502, 0.4738)]


@pytest.mark.parametrize("mu, eps, expected", [
    (1.0, 4.0, 1.0 / 9.0),
    (1.0, 1.5, 0.0102051),
    (1.0, 20 - 2j, 0.404068),
    (1.0, 20 + 2j, 0.404068),
])
def test_fresnel_at_normal_incidence(hooks, mu, eps, expected):
    r_h, r_v = hooks.fresnel_reflectivity(mu, eps)
    assert r_h == pytest.approx(expected, rel=1e-5)
    assert r_v == pytest.approx(expected, rel=1e-5)


def test_fresnel_brewster_angle(hooks):
    r_h, r_v = hooks.fresnel_reflectivity(1.0 / math.sqrt(5.0), 4.0)
    assert r_v == pytest.approx(0.0, abs=1e-7)
    assert r_h == pytest.approx(0.36, rel=1e-5)


@pytest.mark.parametrize("eps", [4.0, 12 - 3j, 30 - 15j])
def test_fresnel_over_angles(hooks, ref, eps):
    for mu in (0.9, 0.6, 0.3, 0.05):
        assert hooks.fresnel_reflectivity(mu, eps) == pytest.approx(ref.fresnel(mu, eps), rel=2e-5)
        assert hooks.fresnel_reflectivity(mu, eps.conjugate()) == hooks.fresnel_reflectivity(mu, eps)
    r_h, r_v = hooks.fresnel_reflectivity(1e-4, eps)
    assert r_h > 0.999 and r_v > 0.99


@pytest.mark.parametrize("ghz, real, loss", [
    (1.4, 10.5652, 1.82832),
    (4.0, 10.7434, 1.58056),
    (6.0, 9.8766, 1.94948),
])
def test_hallikainen_at_table_frequencies(hooks, ghz, real, loss):
    got = hooks.soil_dielectric(ghz * 1e9, 0.5, 0.2, 0.2)
    assert got == pytest.approx((real, loss), rel=1e-5)


def test_hallikainen_interpolates_and_saturates(hooks):
    at = lambda ghz: np.array(hooks.soil_dielectric(ghz * 1e9, 0.5, 0.2, 0.2))
    np.testing.assert_allclose(at(5.0), 0.5 * (at(4.0) + at(6.0)), rtol=1e-5)
    np.testing.assert_allclose(at(20.0), at(18.0), rtol=1e-6)
    np.testing.assert_array_equal(at(60.0), at(20.0))
    # Below 1.4 GHz the 1.4-4 GHz segment continues linearly.
    np.testing.assert_allclose(at(1.0), at(1.4) + (at(4.0) - at(1.4)) * (1.0 - 1.4) / 2.6, rtol=1e-5)


def test_hallikainen_loss_is_never_negative(hooks):
    # Dry silt at 6 GHz: the loss polynomial is -0.123.
    real, loss = hooks.soil_dielectric(6e9, 0.0, 0.0, 0.0)
    assert loss == 0.0
    assert real == pytest.approx(1.993, rel=1e-6)


@pytest.mark.parametrize("sand, clay", PAPER_SOILS)
def test_hallikainen_8ghz_lies_between_its_neighbours(hooks, sand, clay):
    # Below the water relaxation frequency eps' falls with frequency; the 8 GHz
    # fit sits between 6 and 10 GHz up to the fits' own scatter.
    for mv in (0.1, 0.2, 0.3, 0.4):
        e6, e8, e10 = (hooks.soil_dielectric(g * 1e9, sand, clay, mv)[0] for g in (6, 8, 10))
        assert min(e6, e10) - 0.1 <= e8 <= max(e6, e10) + 0.1


def test_effective_temperature(hooks):
    assert hooks.effective_soil_temperature(300.0, 280.0, 0.3) == pytest.approx(300.0)
    assert hooks.effective_soil_temperature(300.0, 280.0, 0.45) == pytest.approx(300.0)
    assert hooks.effective_soil_temperature(300.0, 280.0, 0.0) == pytest.approx(280.0)
    ramp = [hooks.effective_soil_temperature(300.0, 280.0, mv) for mv in (0.01, 0.05, 0.1, 0.2)]
    assert all(280.0 < a < b < 300.0 for a, b in zip(ramp, ramp[1:]))


@pytest.mark.parametrize("clay", [0.1, 0.3, 0.5])
def test_refractive_model_is_continuous_at_the_bound_water_limit(hooks, clay):
    mvt = 0.02863 + 0.30673 * clay
    below = np.array(hooks.soil_permittivity(0, 1.4e9, 0.3, clay, mvt * (1 - 1e-5), 293.0))
    above = np.array(hooks.soil_permittivity(0, 1.4e9, 0.3, clay, mvt * (1 + 1e-5), 293.0))
    np.testing.assert_allclose(below, above, rtol=1e-3)


@pytest.mark.parametrize("sand, clay", [(0.5, 0.2), (0.9, 0.05), (0.1, 0.6)])
def test_semi_empirical_model_reaches_dry_soil(hooks, sand, clay):
    dry = hooks.soil_permittivity(1, 1.4e9, sand, clay, 0.0, 293.0)
    assert dry == pytest.approx((1.833173 ** (1 / 0.65), 0.0), rel=1e-6, abs=1e-7)
    nearly = hooks.soil_permittivity(1, 1.4e9, sand, clay, 1e-6, 293.0)
    assert nearly == pytest.approx(dry, abs=1e-3)
    assert hooks.soil_permittivity(1, 1.4e9, sand, clay, -0.05, 293.0) == dry


def test_semi_empirical_model_stays_finite_for_sandy_soils(hooks):
    # Sand-rich soils have a negative effective conductivity; at L-band it
    # outweighs the water relaxation loss, and a negative loss has no real
    # fractional power.
    for mv in (0.05, 0.2, 0.35):
        real, loss = hooks.soil_permittivity(1, 1.4e9, 0.8, 0.05, mv, 293.0)
        assert math.isfinite(real) and real > 2.0
        assert math.isfinite(loss) and loss >= 0.0


def published_semi_empirical_loss(frequency, sand, clay, mv, kelvin, conduction=True):
    """Loss eps'' of the semi-empirical mixing model (Dobson et al. 1985, with
    Stogryn's saline water), in double precision, with or without the fitted
    conduction term; NaN where the free-water loss is negative and has no real
    fractional power."""
    t = kelvin - 273.15
    salinity, bulk, specific, alpha = 0.65, 1.28, 2.66, 0.65
    xw = ((1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t**2 - 5.096e-16 * t**3)
          * (1 + 2.282e-5 * salinity * t - 7.638e-4 * salinity - 7.760e-6 * salinity**2 + 1.105e-8 * salinity**3)
          * frequency)
    eps_w0 = ((87.134 - 0.1949 * t - 0.01276 * t**2 + 2.491e-4 * t**3)
              * (1 + 1.613e-5 * salinity * t - 3.656e-3 * salinity + 3.210e-5 * salinity**2
                 - 4.232e-7 * salinity**3))
    conductivity = (-1.645 + 1.939 * bulk - 2.256 * sand + 1.594 * clay) if conduction else 0.0
    free_loss = (xw * (eps_w0 - 4.9) / (1 + xw**2)
                 + conductivity * (specific - bulk) / (2 * math.pi * 8.854e-12 * frequency * specific * mv))
    beta = 1.33797 - 0.603 * sand - 0.166 * clay
    return (mv**beta * free_loss**alpha) ** (1 / alpha) if free_loss >= 0 else math.nan


# Sand-rich soils at L-band, where the fitted conductivity term is negative.
SANDY_SOILS = [(1.4e9, sand, clay, mv, kelvin)
               for sand in (0.5, 0.6, 0.7, 0.8, 0.9) for clay in (0.0, 0.05, 0.1)
               for mv in (0.05, 0.15, 0.25, 0.4) for kelvin in (283.15, 293.0, 303.0)
               if 0.83692 - 2.256 * sand + 1.594 * clay < 0]


def test_semi_empirical_model_keeps_the_published_loss_of_sandy_soils(hooks):
    # Where the published loss is a number it is the answer, even with a
    # negative conduction term (1.4 GHz, sand 0.6, clay 0.1, mv 0.4, 293 K:
    # 0.0422); where it is undefined (a negative free-water loss) the loss is
    # 0, its limit at the edge of the defined range.
    finite = 0
    for case in SANDY_SOILS:
        _, loss = hooks.soil_permittivity(1, *case)
        want_loss = published_semi_empirical_loss(*case)
        if math.isnan(want_loss):
            assert loss == 0.0, case
        else:
            finite += 1
            assert loss == pytest.approx(want_loss, rel=1e-3, abs=1e-6), case
    assert 0 < finite < len(SANDY_SOILS)
    assert hooks.soil_permittivity(1, 1.4e9, 0.6, 0.1, 0.4, 293.0)[1] == pytest.approx(0.04224, rel=1e-3)


def test_semi_empirical_loss_is_continuous_where_conduction_changes_sign(hooks):
    sand, mv = 0.6, 0.2
    turn = (2.256 * sand - 0.83692) / 1.594  # clay fraction where the conduction term is 0
    clays = np.linspace(turn - 0.05, turn + 0.05, 201)
    losses = np.array([hooks.soil_permittivity(1, 1.4e9, sand, float(c), mv, 293.0)[1] for c in clays])
    assert (losses > 0).all()
    steps = np.abs(np.diff(losses))
    # No jump at the turn: the step there is no larger than the steps beside it.
    assert steps.max() < 3 * np.median(steps) + 1e-6
    want = [published_semi_empirical_loss(1.4e9, sand, float(c), mv, 293.0) for c in clays]
    np.testing.assert_allclose(losses, want, rtol=1e-3)


# Sand ranges at 1.4 GHz across which the published free-water loss changes sign (at sand 0.604, 0.457, 0.481).
@pytest.mark.parametrize("clay, mv, kelvin, sand_lo, sand_hi", [
    (0.1, 0.4, 293.0, 0.58, 0.64), (0.0, 0.15, 283.15, 0.43, 0.49), (0.05, 0.25, 303.0, 0.45, 0.51)])
def test_semi_empirical_loss_is_continuous_where_the_free_water_loss_changes_sign(hooks, clay, mv, kelvin, sand_lo,
                                                                                    sand_hi):
    # Every sand step of 0.0005 changes the loss by less than 0.05: the published value on one side, 0 on the
    # other.
    sands = np.linspace(sand_lo, sand_hi, 121)
    losses = np.array([hooks.soil_permittivity(1, 1.4e9, float(s), clay, mv, kelvin)[1] for s in sands])
    assert np.abs(np.diff(losses)).max() < 0.05
    want = np.array([published_semi_empirical_loss(1.4e9, float(s), clay, mv, kelvin) for s in sands])
    np.testing.assert_allclose(losses, np.nan_to_num(want, nan=0.0), rtol=1e-3, atol=2e-3)


@pytest.mark.parametrize("model", [0, 1, 2])
def test_models_agree_on_loam_at_l_band(hooks, model):
    # Three independent empirical fits of wet loam at 1.4 GHz, mv = 0.25.
    real, loss = hooks.soil_permittivity(model, 1.4e9, 0.4, 0.2, 0.25, 293.0)
    assert 12.0 < real < 15.0
    assert 0.8 < loss < 3.0


@pytest.mark.parametrize("stored, code", [(0.7, 0), (-0.7, 0), (2.9, 2), (1.0, 1), (-2.5, -2),
                                          (float("nan"), 1), (3e9, 1), (float("inf"), 1)])
def test_model_code_truncates_toward_zero(hooks, stored, code):
    assert hooks.soil_model_code(stored) == code

import math

import numpy as np
import pytest

COSINES = np.array([1.0, 0.8, 0.5, 0.2, 0.0, -0.6], dtype=np.float32)


def test_argument_checks(vora, ref):
    for parameters in (ref.trunk()[:6], ref.trunk().reshape(7, 1), []):
        with pytest.raises(ValueError, match="trunk parameters must be a 1D array with 7 values"):
            vora._evaluate_microwave_trunk(1.4e9, parameters, COSINES.reshape(3, 2))
    with pytest.raises(ValueError, match="cosines must be a 1D array"):
        vora._evaluate_microwave_trunk(1.4e9, ref.trunk(), COSINES.reshape(3, 2))
    assert vora._evaluate_microwave_trunk(1.4e9, ref.trunk(), []).shape == (0, 4)


def test_dry_wood_is_a_lossless_dielectric_of_1_5(vora, hooks, ref):
    assert hooks.wood_permittivity(1.4e9, 0.0, 293.0) == (1.5, 0.0)
    rows = vora._evaluate_microwave_trunk(1.4e9, ref.trunk(moisture=0.0, temperature=290.0), COSINES)
    assert rows[0, 2] == pytest.approx(0.0102051, rel=1e-5)
    for row, mu in zip(rows, np.maximum(np.abs(COSINES), 0.001)):
        r_h, r_v = ref.fresnel(float(mu), 1.5)
        np.testing.assert_allclose(row[2:], [r_h, r_v], rtol=1e-5)
        np.testing.assert_allclose(row[:2], [(1 - r_h) * 290.0, (1 - r_v) * 290.0], atol=1e-3)


@pytest.mark.parametrize("moisture", [0.1, 0.24, 0.5, 1.2])
def test_wet_wood(vora, hooks, ref, moisture):
    real, loss = hooks.wood_permittivity(1.4e9, moisture, 293.0)
    assert real > 1.5 and loss > 0.0
    rows = vora._evaluate_microwave_trunk(1.4e9, ref.trunk(moisture=moisture), COSINES)
    assert rows[0, 2] == pytest.approx(rows[0, 3], rel=1e-6)
    for row, mu in zip(rows, np.maximum(np.abs(COSINES), 0.001)):
        np.testing.assert_allclose(row[2:], ref.fresnel(float(mu), complex(real, -loss)), rtol=1e-5)


def test_wood_water_split(hooks):
    # Up to a water content of 0.24 all water is bound: its loss scales with it.
    low = hooks.wood_permittivity(5e9, 0.12, 293.0)
    bound = hooks.wood_permittivity(5e9, 0.24, 293.0)
    assert bound[1] == pytest.approx(2 * low[1], rel=1e-6)
    assert bound[0] - 1.5 == pytest.approx(2 * (low[0] - 1.5), rel=1e-6)
    # Beyond it the added water is free water, which relaxes above 5 GHz (near 17 GHz at 20 C) where the
    # bound water relaxes below (4 GHz): per unit it stores far more and loses less.
    wetter = hooks.wood_permittivity(5e9, 0.5, 293.0)
    assert (wetter[0] - bound[0]) / 0.13 > 2 * (bound[0] - 1.5) / 0.12
    assert (wetter[1] - bound[1]) / 0.13 < bound[1] / 0.12


def debye_wood(frequency, moisture, kelvin):
    """Dry wood (1.5) holding bound water up to 0.12 (Debye: 4.9 + 52.8 / (1 + j w 4e-11)), mixed relative to
    1.5, and free water beyond it, mixed relative to 1: Stogryn's pure water, whose polynomial is 2 pi times
    the relaxation time. Double precision, eps' - j eps''."""
    t = kelvin - 273.15
    water = 0.5 * moisture
    bound, free = min(water, 0.12), max(water - 0.12, 0.0)
    static = 88.045 - 0.4147 * t + 6.295e-4 * t**2 + 1.075e-5 * t**3
    two_pi_tau = 1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t**2 - 5.096e-16 * t**3
    free_water = 4.9 + (static - 4.9) / (1 + 1j * frequency * two_pi_tau)
    bound_water = 4.9 + 52.8 / (1 + 1j * 2 * math.pi * frequency * 4e-11)
    return 1.5 + bound * (bound_water - 1.5) + free * (free_water - 1.0)


@pytest.mark.parametrize("frequency", [1.4e9, 5.3e9, 10.7e9], ids=["L", "C", "X"])
@pytest.mark.parametrize("moisture", [0.1, 0.2, 0.3, 0.4, 0.5, 0.6])
def test_wood_water_relaxes_at_its_frequency(vora, hooks, ref, frequency, moisture):
    kelvin = 293.0
    eps = debye_wood(float(np.float32(frequency)), float(np.float32(moisture)), kelvin)
    real, loss = hooks.wood_permittivity(frequency, moisture, kelvin)
    assert real == pytest.approx(eps.real, rel=1e-4)
    assert loss == pytest.approx(-eps.imag, rel=1e-4)
    # Neither water nor dry matter loses more than it stores at these frequencies.
    assert loss < real
    root = np.sqrt(eps)
    nadir = abs((1 - root) / (1 + root)) ** 2
    row = vora._evaluate_microwave_trunk(frequency, ref.trunk(moisture=moisture, temperature=kelvin),
                                         np.float32([1.0]))[0]
    np.testing.assert_allclose(row, [(1 - nadir) * kelvin] * 2 + [nadir] * 2, rtol=2e-5)

import math

import mpmath
import numpy as np
import pytest

f32 = lambda v: float(np.float32(v))


@pytest.mark.parametrize("x", [1.0, 10.0, 0.02, 7.99, 8.0, 50.0])
def test_real_bessel_functions(hooks, x):
    j = hooks.bessel_j_real(x, 40)
    for n in range(41):
        assert j[n] == pytest.approx(float(mpmath.besselj(n, x)), rel=1e-12, abs=1e-15)
    y0, y1 = hooks.bessel_y01(x)
    # The series below 8 holds to rounding; the asymptotic forms from 8 on to 1e-10.
    tolerance = 1e-13 if x < 8 else 1e-10
    assert y0 == pytest.approx(float(mpmath.bessely(0, x)), abs=tolerance)
    assert y1 == pytest.approx(float(mpmath.bessely(1, x)), abs=tolerance)


@pytest.mark.parametrize("z, orders", [(1 + 1j, 4), (2 + 0.5j, 4), (10 - 3j, 12), (60 + 25j, 80), (300 + 2j, 320)])
def test_complex_bessel_functions(hooks, z, orders):
    j = hooks.bessel_j_complex(z, orders)
    for n in range(orders + 1):
        expected = complex(mpmath.besselj(n, z))
        assert abs(j[n] - expected) <= 1e-12 * max(abs(expected), math.exp(abs(z.imag)) / math.sqrt(abs(z)) * 1e-3)


# Arguments whose recurrences rescale many times (small or lossy arguments over
# many orders), a vanishing argument, and block edges of the streams.
@pytest.mark.parametrize("z, highest", [(0.5, 1200), (1e-13, 5), (37.0, 200), (1150.0, 1200), (8.0, 47), (8.0, 48),
                                        (0.02 + 0.01j, 1200), (3 + 2j, 49), (300 - 200j, 96), (5e4 + 3e3j, 1200),
                                        (1e-13 + 1e-13j, 3), (700 + 1j, 1199)])
def test_streamed_orders_equal_the_arrays_bit_for_bit(hooks, z, highest):
    assert hooks.bessel_j_series(z, highest, True) == hooks.bessel_j_series(z, highest, False)


def test_term_count(hooks):
    assert hooks.cylinder_term_count(0.1) == 31
    assert hooks.cylinder_term_count(17.0) == 31
    assert hooks.cylinder_term_count(100.0) == math.ceil(100 + 4.05 * 100 ** (1 / 3) + 2)


@pytest.mark.parametrize("psi, phi", [(0.0, 0.0), (0.0, 1.0), (0.6, 2.5), (1.2, -0.4)])
def test_no_contrast_no_scattering(hooks, psi, phi):
    assert hooks.cylinder_scattering(1.4e9, 0.2, 1.0, psi, phi) == (0j, 0j, 0j)


def test_grazing_along_the_axis_gives_zero(hooks):
    assert hooks.cylinder_scattering(1.4e9, 0.2, 12 - 3j, math.pi / 2, 0.7) == (0j, 0j, 0j)


@pytest.mark.parametrize("psi", [0.0, 0.5, 1.0])
def test_no_cross_polarisation_in_the_incidence_plane(hooks, psi):
    t1, t2, t3 = hooks.cylinder_scattering(1.4e9, 0.2, 12 - 3j, psi, 0.0)
    assert t3 == 0j and t1 != 0j and t2 != 0j


def test_loss_sign_is_ignored(hooks):
    assert hooks.cylinder_scattering(5e9, 0.1, 12 - 3j, 0.4, 1.0) == hooks.cylinder_scattering(5e9, 0.1, 12 + 3j,
                                                                                               0.4, 1.0)


def test_rayleigh_limit(hooks):
    eps = 4.0
    t1, t2, t3 = hooks.cylinder_scattering(1e8, 0.01, eps, 0.0, 0.8)
    ka = 2 * math.pi * 1e8 / 2.998e8 * f32(0.01)
    expected = 1j * math.pi * ka ** 2 * (eps - 1) / 4
    assert abs(t1 - expected) < 5e-3 * abs(expected)
    # The TE wave sees the dipole of a cylinder across the field.
    expected_te = -1j * math.pi * ka ** 2 * (eps - 1) / (2 * (eps + 1)) * math.cos(f32(0.8))
    assert abs(t2 - expected_te) < 5e-3 * abs(expected_te)
    assert t3 == 0j


@pytest.mark.parametrize("frequency, radius, eps, phi", [
    (1.4e9, 0.1, 20 - 5j, 0.7),
    (1e8, 0.01, 4.0, 0.3),
    (5e9, 0.3, 15 - 3j, 2.0),
    (1.4e9, 0.2, 1.5, 3.0),
    (10e9, 0.5, 25 - 8j, 1.0),
])
def test_normal_incidence_matches_the_textbook_series(hooks, ref, frequency, radius, eps, phi):
    t1, t2, t3 = hooks.cylinder_scattering(frequency, radius, eps, 0.0, phi)
    e1, e2 = ref.normal_incidence_amplitudes(f32(frequency), f32(radius), eps, f32(phi))
    assert abs(t1 - e1) < 2e-6 * abs(e1)
    assert abs(t2 - e2) < 2e-6 * abs(e2)
    assert t3 == 0j


@pytest.mark.parametrize("frequency, radius, eps, psi, phi", [
    (1.4e9, 0.1, 20 - 5j, 0.5, 0.7),
    (5e9, 0.25, 15 - 3j, 0.8, 2.0),
    (1.4e9, 0.2, 3.0, 0.3, -1.1),
    (1.4e9, 0.05, 8 - 1j, 1.3, 2.8),
    (10e9, 0.5, 25 - 8j, 0.4, 1.0),
])
def test_oblique_incidence_matches_the_textbook_series(hooks, ref, frequency, radius, eps, psi, phi):
    got = hooks.cylinder_scattering(frequency, radius, eps, psi, phi)
    expected = ref.cylinder_amplitudes(f32(frequency), f32(radius), eps, f32(psi), f32(phi))
    scale = max(abs(e) for e in expected)
    for g, e in zip(got, expected):
        assert abs(g - e) < 2e-6 * scale


@pytest.mark.parametrize("frequency, radius, eps, psi, phi", [
    (5e9, 0.6, 15 - 3j, 0.0, 2.0),      # ka cos(psi) = 63
    (10e9, 1.5, 25 - 8j, 0.3, 2.5),     # 300
    (20e9, 2.0, 12 - 2j, 0.2, 2.9),     # 822
    (20e9, 2.0, 12 - 2j, 0.2, math.pi), # forward, where the series peaks
])
def test_electrically_thick_trunks_converge(hooks, ref, frequency, radius, eps, psi, phi):
    got = hooks.cylinder_scattering(frequency, radius, eps, psi, phi)
    expected = ref.cylinder_amplitudes(f32(frequency), f32(radius), eps, f32(psi), f32(phi))
    scale = max(abs(e) for e in expected)
    for g, e in zip(got, expected):
        assert abs(g - e) < 1e-6 * scale


def test_beyond_the_tables_is_not_a_number(hooks):
    # ka cos(psi) of about 2600 needs more terms than the tables hold.
    assert all(math.isnan(t.real) for t in hooks.cylinder_scattering(60e9, 2.0, 12 - 2j, 0.0, 1.0))
    assert all(math.isnan(t.real) for t in hooks.cylinder_scattering(float("nan"), 0.1, 12 - 2j, 0.0, 1.0))

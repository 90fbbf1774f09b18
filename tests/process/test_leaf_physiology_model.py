import math

import numpy as np
import pytest

T25 = 298.15


def test_rates_at_25_degrees_are_the_reference_values(hooks):
    r = hooks.temperature_response(T25, 60.0, 100.0, 1.0)
    assert r["vcmax"] == pytest.approx(60.0, rel=1e-6)
    assert r["jmax"] == pytest.approx(100.0, rel=1e-6)
    assert r["rd"] == pytest.approx(1.0, rel=1e-6)
    assert r["km"] == pytest.approx(404.9 * (1 + 209 / 278.4), rel=1e-6) == pytest.approx(708.866, abs=1e-3)
    assert r["gamma_star"] == pytest.approx(42.7, rel=1e-6)


@pytest.mark.parametrize("t", [278.15, 288.15, 308.15, 318.15, 328.15])
def test_temperature_responses_follow_arrhenius_and_deactivation(hooks, ref, t):
    got = hooks.temperature_response(t, 60.0, 100.0, 1.0)
    want = ref.rates(t, 60.0, 100.0, 1.0)
    for key in want:
        assert got[key] == pytest.approx(want[key], rel=2e-5), key


@pytest.mark.parametrize("apar,jmax", [(500.0, 100.0), (0.0, 100.0), (100.0, 250.0), (3000.0, 80.0), (400.0, 0.0)])
def test_electron_transport_is_the_smaller_root_of_the_hyperbola(hooks, apar, jmax):
    # theta J^2 - (I + Jmax) J + I Jmax = 0 with theta = 0.7, I = 0.3 APAR.
    i = 0.3 * apar
    roots = np.roots([0.7, -(i + jmax), i * jmax]) if i * jmax > 0 else np.array([0.0])
    assert hooks.electron_transport(apar, jmax) == pytest.approx(min(roots.real), abs=1e-4)


def test_non_rectangular_light_response_at_500(hooks):
    assert hooks.electron_transport(500.0, 100.0) == pytest.approx(76.30, abs=5e-3)


def leaf(hooks, t=T25, apar=1000.0, ca=400.0, h=0.6, vcmax25=60.0, jmax25=100.0, rd25=1.0, m=9.0, g0=0.01,
         max_iterations=200, tolerance=1e-5):
    return hooks.solve_leaf_photosynthesis(t, apar, ca, h, vcmax25, jmax25, rd25, m, g0, max_iterations, tolerance)


@pytest.mark.parametrize("t,rd_factor", [(T25, 1.0), (308.15, 1.835505), (288.15, math.exp(46390 * -10 / (8.314 * 298.15 * 288.15)))])
def test_dark_leaf_respires_with_closed_stomata(hooks, t, rd_factor):
    an, gs, ci, converged = leaf(hooks, t=t, apar=0.0, rd25=1.7, g0=0.04)
    assert an == pytest.approx(-1.7 * rd_factor, rel=1e-5)
    assert gs == pytest.approx(0.04, rel=1e-6)
    assert ci == pytest.approx(400.0, rel=1e-7)
    assert converged


# Ci pinned near Ca by a huge intercept and no slope; light saturates where named.
FARQUHAR_LIMITS = [
    ("rubisco", dict(vcmax25=60.0, jmax25=1e6, apar=1e6), 18.333),
    ("electron transport", dict(vcmax25=1e6, jmax25=100.0, apar=1e6), 17.402),
    ("light", dict(vcmax25=1e6, jmax25=1e6, apar=1000.0), 54.207),
]


@pytest.mark.parametrize("name,params,limit", FARQUHAR_LIMITS, ids=[c[0] for c in FARQUHAR_LIMITS])
def test_farquhar_limits_near_ambient_co2(hooks, ref, name, params, limit):
    an, gs, ci, converged = leaf(hooks, m=0.0, g0=1000.0, rd25=1.0, ca=400.0, tolerance=1e-6, **params)
    assert converged
    assert ci == pytest.approx(400.0, abs=0.1)
    want, _, want_ci = ref.leaf_photosynthesis(T25, params["apar"], 400.0, 0.6, params["vcmax25"],
                                               params["jmax25"], 1.0, 0.0, 1000.0)
    assert an == pytest.approx(want, rel=2e-4)
    # The closed-form limit at Ci = Ca; the small drawdown of Ci lowers An slightly.
    assert an == pytest.approx(limit, abs=0.015)


@pytest.mark.parametrize("t,apar,ca,h,m,g0", [
    (T25, 1200.0, 400.0, 0.7, 9.0, 0.01),
    (303.15, 400.0, 380.0, 0.5, 6.0, 0.05),
    (288.15, 1800.0, 600.0, 0.9, 12.0, 0.0),
    (313.15, 150.0, 300.0, 0.3, 4.0, 0.02),
])
def test_ball_berry_fixed_point(hooks, ref, t, apar, ca, h, m, g0):
    an, gs, ci, converged = leaf(hooks, t=t, apar=apar, ca=ca, h=h, m=m, g0=g0, tolerance=1e-3)
    assert converged and an > 0
    assert gs == pytest.approx(g0 + m * an * h / ca, rel=1e-4)
    assert ci == pytest.approx(ca - 1.6 * an / gs, abs=2e-3)
    want_an, want_gs, want_ci = ref.leaf_photosynthesis(t, apar, ca, h, 60.0, 100.0, 1.0, m, g0)
    assert (an, gs, ci) == pytest.approx((want_an, want_gs, want_ci), rel=2e-4)


@pytest.mark.parametrize("tolerance", [1e-9, 1e-5, 1e-3])
def test_a_tolerance_below_float32_resolution_settles_to_that_resolution(hooks, ref, tolerance):
    """At 900 ppm and 320 K the float32 iteration ends in a cycle two spacings (1.2e-4) wide around
    Ci = 842.67; a tolerance finer than float32 resolves counts that cycle as settled."""
    an, gs, ci, converged = leaf(hooks, t=320.15, apar=360.0, ca=900.0, jmax25=110.0, tolerance=tolerance)
    assert converged
    want_an, _, want_ci = ref.leaf_photosynthesis(320.15, 360.0, 900.0, 0.6, 60.0, 110.0, 1.0, 9.0, 0.01)
    assert ci == pytest.approx(want_ci, abs=max(tolerance, 2.5e-4))
    assert an == pytest.approx(want_an, rel=1e-4)


def test_no_iteration_reports_respiration_and_intercept(hooks):
    an, gs, ci, converged = leaf(hooks, max_iterations=0, rd25=2.0, g0=0.03, ca=500.0)
    assert (an, gs, ci, converged) == (pytest.approx(-2.0), pytest.approx(0.03), pytest.approx(350.0), False)


def test_intercellular_co2_stays_within_bounds(hooks):
    # Below 10 the upper bound Ca wins.
    assert leaf(hooks, ca=8.0)[2] == pytest.approx(8.0)
    # A strong sink with tiny conductance would draw Ci below 10 in the first pass.
    assert leaf(hooks, ca=400.0, m=0.0, g0=1e-4, vcmax25=200.0, jmax25=400.0, apar=2000.0,
                max_iterations=1)[2] == pytest.approx(10.0)


@pytest.mark.parametrize("qy,apar,an,jmax25,want", [
    (0.0, 1000.0, 10.0, 100.0, 0.0),
    (-0.1, 1000.0, 10.0, 100.0, 0.0),
    (0.6, 0.0, 10.0, 100.0, 0.6 / 0.03 * 0.01),
    (0.3, 2e-6, 0.0, 100.0, 0.3 / 0.03 * 0.01),
    # x = min(4 An / W, 0.8), W = 0.425 APAR, X = Jmax25 / 0.8, g = max(W - X, 0)
    (0.3, 100.0, 5.0, 100.0, 0.3 / 0.03 * 0.05 / ((20.0 / 42.5 / 0.8) * 4 + 1)),
    (0.3, 1000.0, 200.0, 100.0, 0.3 / 0.03 * 0.05 / (4 + 1 + 2 * 300.0 / (125.0 + 300.0))),
    (0.3, 1000.0, -5.0, 400.0, 0.3 / 0.03 * 0.05 / 1.0),
])
def test_fluorescence_yield(hooks, qy, apar, an, jmax25, want):
    assert hooks.fluorescence_yield(qy, apar, an, jmax25) == pytest.approx(want, rel=1e-5)


# The last argument is the float32 resolution of the temperatures; a change within it is rounding.
@pytest.mark.parametrize("change,tolerance,resolution,settled", [
    (0.5, 1.0, 0.0, True), (1.0, 1.0, 0.0, False), (1.5, 1.0, 0.0, False),
    (3e-5, 1e-5, 7e-5, True), (7e-5, 1e-5, 7e-5, True), (8e-5, 1e-5, 7e-5, False)])
def test_coupling_stop_and_convergence_share_one_comparison(hooks, change, tolerance, resolution, settled):
    assert hooks.coupling_change_settled(change, tolerance, resolution) is settled

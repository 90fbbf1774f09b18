"""Textbook leaf physiology in double precision, written from the published
forms (Farquhar-von Caemmerer-Berry with Arrhenius and Harley deactivation
terms, Ball-Berry conductance, Tetens vapour pressure), used as the reference
answers of the leaf-process tests."""

import math

from scipy import constants, optimize

R = 8.314
T_REF = 298.15
SIGMA = 5.6703744e-8
RHO_CP = 1.225 * 1005.0
GAMMA_PSY = 66.0
O2 = 209.0


def arrhenius(energy, t):
    return math.exp(energy * (t - T_REF) / (R * T_REF * t))


def deactivation(t):
    # Peaked response 1 + exp((S T - H) / (R T)), normalised to 1 at 25 degC.
    return (1.0 + math.exp((490.0 * T_REF - 150000.0) / (R * T_REF))) / (
        1.0 + math.exp((490.0 * t - 150000.0) / (R * t)))


def rates(t, vcmax25, jmax25, rd25):
    kc = 404.9 * arrhenius(79430.0, t)
    ko = 278.4 * arrhenius(36380.0, t)
    return dict(
        vcmax=vcmax25 * arrhenius(65330.0, t) * deactivation(t),
        jmax=jmax25 * arrhenius(43540.0, t) * deactivation(t),
        rd=rd25 * arrhenius(46390.0, t),
        km=kc * (1.0 + O2 / ko),
        gamma_star=42.7 * arrhenius(37830.0, t),
    )


def electron_transport(apar, jmax, theta=0.7, alpha=0.3):
    """Smaller root of theta J^2 - (I + Jmax) J + I Jmax = 0, I = alpha APAR."""
    i = alpha * apar
    b = i + jmax
    return (b - math.sqrt(b * b - 4.0 * theta * i * jmax)) / (2.0 * theta)


def net_assimilation(ci, t, apar, vcmax25, jmax25, rd25):
    r = rates(t, vcmax25, jmax25, rd25)
    wc = r["vcmax"] * (ci - r["gamma_star"]) / (ci + r["km"])
    wj = 0.25 * electron_transport(apar, r["jmax"]) * (ci - r["gamma_star"]) / (ci + 2.0 * r["gamma_star"])
    return min(wc, wj) - r["rd"]


def leaf_photosynthesis(t, apar, ca, h, vcmax25, jmax25, rd25, m, g0):
    """Ball-Berry closure solved as a root in Ci: Ci = Ca - 1.6 A+ / gs."""
    def conductance(a):
        return g0 + m * max(a, 0.0) * h / ca

    def target(ci):
        a = net_assimilation(ci, t, apar, vcmax25, jmax25, rd25)
        return ca if a <= 0.0 else max(ca - 1.6 * a / conductance(a), 10.0)

    if target(ca) == ca:
        ci = ca
    else:
        ci = optimize.brentq(lambda c: c - target(c), 10.0, ca, xtol=1e-10)
    a = net_assimilation(ci, t, apar, vcmax25, jmax25, rd25)
    return a, conductance(a), ci


def saturation_vapor_pressure(t):
    tc = t - 273.15
    return 610.78 * math.exp(17.27 * tc / (tc + 237.3))


def par_photons_per_joule(wavelength_nm):
    """umol of photons per J at one wavelength: lambda / (h c N_A)."""
    return wavelength_nm * 1e-9 / (constants.h * constants.c * constants.Avogadro) * 1e6


def leaf_energy_residual(t, absorbed, apar, emissivity, sidedness, stomata_sides, leaf_width, wind, pressure_kpa,
                         air_temperature, vapor_pressure, ca, h, vcmax25, jmax25, rd25, m, g0):
    """Absorbed radiation minus emission, sensible and latent heat of a leaf at t: boundary-layer resistance
    from leaf width and wind, stomatal resistance from the Ball-Berry conductance and the molar density of air."""
    _, gs, _ = leaf_photosynthesis(t, apar, ca, h, vcmax25, jmax25, rd25, m, g0)
    rb = 200.0 * math.sqrt(leaf_width / max(wind, 0.1))
    rs = (pressure_kpa * 1e3 / (R * t)) / gs
    hl = stomata_sides * RHO_CP / GAMMA_PSY / (rs + rb)
    return (absorbed - emissivity * sidedness * SIGMA * t**4 - sidedness * RHO_CP / rb * (t - air_temperature)
            - hl * (saturation_vapor_pressure(t) - vapor_pressure))


def aligned_squares_view_factor(side, distance):
    """View factor between two equal, aligned, parallel squares (the closed form for aligned rectangles)."""
    x = y = side / distance
    return 2.0 / (math.pi * x * y) * (
        0.5 * math.log((1 + x * x) * (1 + y * y) / (1 + x * x + y * y))
        + x * math.sqrt(1 + y * y) * math.atan(x / math.sqrt(1 + y * y))
        + y * math.sqrt(1 + x * x) * math.atan(y / math.sqrt(1 + x * x))
        - x * math.atan(x) - y * math.atan(y))


def patch_to_square_view_factor(half_side, height):
    """View factor from a small patch to a parallel square of side 2 half_side centred at height above it."""
    a = half_side / height
    return 4.0 / (2.0 * math.pi) * 2.0 * a / math.sqrt(1 + a * a) * math.atan(a / math.sqrt(1 + a * a))

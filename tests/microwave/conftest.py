"""Independent references for the microwave tests: Fresnel equations and the
textbook series of an infinite dielectric cylinder (Bohren & Huffman,
sections 8.4 and 8.5), computed with SciPy."""

import types

import numpy as np
import pytest
from scipy.special import h1vp, hankel1, jv, jvp

LIGHT_SPEED = 2.998e8


def fresnel(mu, eps):
    """Smooth half-space power reflectivities (H, V), loss taken as positive."""
    eps = complex(eps.real, abs(eps.imag))
    root = np.sqrt(eps - (1.0 - mu * mu))
    r_h = (mu - root) / (mu + root)
    r_v = (eps * mu - root) / (eps * mu + root)
    return abs(r_h) ** 2, abs(r_v) ** 2


def cylinder_coefficients(x, m, zeta, orders):
    """Coefficients a_nI, b_nI, a_nII of a cylinder of size parameter x and
    refractive index m, for incidence at angle zeta to its axis."""
    n = np.arange(orders + 1)
    xi = x * np.sin(zeta)
    eta = x * np.sqrt(m * m - np.cos(zeta) ** 2)
    jx, jxp, hx, hxp = jv(n, xi), jvp(n, xi), hankel1(n, xi), h1vp(n, xi)
    je, jep = jv(n, eta), jvp(n, eta)
    a = 1j * xi * (xi * jep * jx - eta * je * jxp)
    b = xi * (m * m * xi * jep * jx - eta * je * jxp)
    c = n * np.cos(zeta) * eta * je * jx * (xi ** 2 / eta ** 2 - 1)
    d = n * np.cos(zeta) * eta * je * hx * (xi ** 2 / eta ** 2 - 1)
    v = xi * (m * m * xi * jep * hx - eta * je * hxp)
    w = 1j * xi * (eta * je * hxp - xi * jep * hx)
    den = w * v + 1j * d * d
    return (c * v - b * d) / den, (w * b + 1j * d * c) / den, -(a * v - 1j * c * d) / den


def cylinder_amplitudes(frequency, radius, eps, psi, phi):
    """Amplitudes (T1, T2, T3) in the frame of the system under test: psi from
    the plane normal to the axis, phi = pi - scattering angle; T1 and T2 are
    the textbook T_I and T_II with the opposite sign, T3 is i times T_3."""
    x = 2 * np.pi * frequency / LIGHT_SPEED * radius
    m = np.sqrt(complex(eps.real, abs(eps.imag)))
    outside = x * np.cos(psi)
    orders = int(outside + 4.05 * outside ** (1 / 3) + 30)
    a_i, b_i, a_ii = cylinder_coefficients(x, m, np.pi / 2 - psi, orders)
    n = np.arange(orders + 1)
    weight = np.where(n == 0, 1.0, 2.0)
    theta = np.pi - phi
    t_1 = np.sum(weight * b_i * np.cos(n * theta))
    t_2 = np.sum(weight * a_ii * np.cos(n * theta))
    t_3 = -2j * np.sum(a_i * np.sin(n * theta))
    return -t_1, -t_2, 1j * t_3


def normal_incidence_amplitudes(frequency, radius, eps, phi):
    """(T1, T2) at normal incidence from the TM and TE coefficients of an
    infinite dielectric cylinder."""
    x = 2 * np.pi * frequency / LIGHT_SPEED * radius
    m = np.sqrt(complex(eps.real, abs(eps.imag)))
    orders = int(x + 4.05 * x ** (1 / 3) + 30)
    n = np.arange(orders + 1)
    mx = m * x
    tm = (jv(n, mx) * jvp(n, x) - m * jvp(n, mx) * jv(n, x)) / (jv(n, mx) * h1vp(n, x) - m * jvp(n, mx) * hankel1(n, x))
    te = (m * jvp(n, x) * jv(n, mx) - jv(n, x) * jvp(n, mx)) / (m * jv(n, mx) * h1vp(n, x) - jvp(n, mx) * hankel1(n, x))
    weight = np.where(n == 0, 1.0, 2.0)
    theta = np.pi - phi
    return -np.sum(weight * tm * np.cos(n * theta)), -np.sum(weight * te * np.cos(n * theta))


def soil_vector(sand=0.5, clay=0.2, moisture=0.2, roughness=0.0, exponent_v=0.0, exponent_h=0.0, mixing=0.0,
                surface=295.0, deep=285.0, code=1, rms_height=0.01, extra=0.0):
    return np.array([sand, clay, moisture, roughness, exponent_v, exponent_h, mixing, surface, deep, code,
                     rms_height, extra], dtype=np.float32)


def trunk_vector(radius=0.15, length=8.0, moisture=0.5, temperature=293.0, axis=(0.0, 0.0, 1.0)):
    return np.array([radius, length, moisture, temperature, *axis], dtype=np.float32)


@pytest.fixture(scope="session")
def ref():
    return types.SimpleNamespace(
        fresnel=fresnel,
        cylinder_amplitudes=cylinder_amplitudes,
        normal_incidence_amplitudes=normal_incidence_amplitudes,
        soil=soil_vector,
        trunk=trunk_vector,
    )

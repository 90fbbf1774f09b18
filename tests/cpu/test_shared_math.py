import math

import mpmath
import numpy as np
import pytest

# CODATA 2018 exact SI constants.
H = mpmath.mpf("6.62607015e-34")
C = mpmath.mpf("299792458")
K = mpmath.mpf("1.380649e-23")


def planck_per_nm(wavelength_nm, temperature):
    lam = mpmath.mpf(wavelength_nm) * mpmath.mpf("1e-9")
    radiance_per_m = 2 * H * C**2 / lam**5 / (mpmath.exp(H * C / (lam * K * temperature)) - 1)
    return float(radiance_per_m * mpmath.mpf("1e-9"))


@pytest.mark.parametrize("temperature", [200.0, 300.0, 800.0, 5778.0])
@pytest.mark.parametrize("wavelength", [400.0, 1000.0, 3900.0, 10000.0, 25000.0])
def test_planck_matches_the_black_body_law(hooks, wavelength, temperature):
    assert hooks.planck_radiance(wavelength, temperature) == pytest.approx(
        planck_per_nm(wavelength, temperature), rel=2e-6, abs=1e-37)


def test_planck_thermal_infrared_reference_and_cutoffs(hooks):
    assert hooks.planck_radiance(10000.0, 300.0) == pytest.approx(9.924e-3, rel=1e-4)
    assert hooks.planck_radiance(50.0, 300.0) == 0.0  # exponent beyond the cutoff
    assert hooks.planck_radiance(10000.0, 0.0) == 0.0
    assert hooks.planck_radiance(10000.0, -20.0) == 0.0


@pytest.mark.parametrize("coordinate,expected", [
    (-5e-6, 0), (-1e-3, -1), (10.0, 9), (3.0, 3), (float("nan"), -1), (float("inf"), -1), (float("-inf"), -1),
    (0.0, 0), (10.0 + 5e-6, 9), (10.001, -1), (9.999999, 9), (2.9999998, 2), (5.5, 5),
])
def test_world_to_cell_boundary_cases(hooks, coordinate, expected):
    assert hooks.world_to_cell(coordinate, 10.0, 10) == expected


@pytest.mark.parametrize("extent,cells", [
    (0.0, 10), (-1.0, 10), (float("nan"), 10), (float("inf"), 10), (1e-39, 10), (10.0, 0), (10.0, -3)])
def test_world_to_cell_refuses_degenerate_grids(hooks, extent, cells):
    assert hooks.world_to_cell(0.5, extent, cells) == -1


@pytest.mark.parametrize("extent,cells", [(1.0, 3), (0.7, 7), (123.4, 1000), (1e-3, 37), (10.0, 1), (3.0, 49)])
def test_world_to_cell_brackets_every_coordinate_in_float(hooks, extent, cells):
    f32 = np.float32
    e, n = f32(extent), f32(cells)

    def lower(c):
        return f32(f32(c) * e) / n

    coords = set()
    for c in range(cells + 1):
        b = lower(c)
        for k in range(-2, 3):
            v = b
            step = np.inf if k > 0 else -np.inf
            for _ in range(abs(k)):
                v = np.nextafter(v, f32(step), dtype=f32)
            if f32(0) <= v <= e:
                coords.add(float(v))
    for coordinate in sorted(coords):
        c = hooks.world_to_cell(coordinate, extent, cells)
        assert 0 <= c < cells
        assert lower(c) <= f32(coordinate)
        assert f32(coordinate) < lower(c + 1) or (c == cells - 1 and f32(coordinate) == e)


UNIT_NORMALS = [(0, 0, 1), (0, 0, -1), (1, 0, 0), (0, -1, 0), (0.6, 0.8, 0), (-0.48, 0.6, 0.64),
                (0.8, -0.36, 0.48), (1e-8, 1e-8, -1)]


def test_coordinate_system_of_the_z_axis(hooks):
    t, b = hooks.coordinate_system([0.0, 0.0, 1.0])
    assert t == pytest.approx((1.0, 0.0, 0.0))
    assert b == pytest.approx((0.0, 1.0, 0.0))


@pytest.mark.parametrize("normal", UNIT_NORMALS)
def test_coordinate_system_is_a_right_handed_orthonormal_frame(hooks, normal):
    n = np.array(normal, dtype=float)
    n /= np.linalg.norm(n)
    t, b = (np.array(v) for v in hooks.coordinate_system(list(n)))
    frame = np.stack([t, b, n])
    np.testing.assert_allclose(frame @ frame.T, np.eye(3), atol=1e-6)
    np.testing.assert_allclose(np.cross(t, b), n, atol=1e-6)


@pytest.mark.parametrize("normal", UNIT_NORMALS)
def test_shading_frame_transforms_are_inverse_rotations(hooks, normal):
    n = np.array(normal, dtype=float)
    n /= np.linalg.norm(n)
    world, _ = hooks.shading_frame_transforms(list(n), [0.0, 0.0, 1.0])
    np.testing.assert_allclose(world, n, atol=1e-6)
    v = np.array([0.3, -1.2, 0.7])
    _, local = hooks.shading_frame_transforms(list(n), list(v))
    back, _ = hooks.shading_frame_transforms(list(n), list(local))
    np.testing.assert_allclose(back, v, atol=1e-6)
    assert local[2] == pytest.approx(float(v @ n), abs=1e-6)


def test_normalize_gives_unit_vectors(hooks):
    for v in [(3.0, 4.0, 0.0), (1e-3, -2e-3, 5e-4), (-7e5, 1.0, 2e5)]:
        u = hooks.normalize(list(v))
        np.testing.assert_allclose(u, np.array(v) / np.linalg.norm(v), rtol=1e-6, atol=1e-7)
    assert all(math.isnan(c) or math.isinf(c) for c in hooks.normalize([0.0, 0.0, 0.0]))

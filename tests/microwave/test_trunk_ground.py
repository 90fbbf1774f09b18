import math

import numpy as np
import pytest

f32 = lambda v: float(np.float32(v))


def rows(directions, normals=None):
    directions = np.asarray(directions, dtype=np.float32)
    if normals is None:
        normals = np.tile(np.float32([0.0, 0.0, 1.0]), (len(directions), 1))
    return directions, directions.copy(), normals


def forward_rows(theta, azimuths):
    """Waves descending at theta from zenith toward a vertical trunk and on,
    undeflected, to the ground: the forward cone of the trunk."""
    return rows([[math.sin(theta) * math.cos(a), math.sin(theta) * math.sin(a), -math.cos(theta)]
                 for a in azimuths])


def test_argument_checks(vora, ref):
    evaluate = vora._evaluate_microwave_trunk_ground
    good = forward_rows(0.5, [0.0, 1.0])
    soil_message = "soil parameters must be a 1D array with 12 values"
    trunk_message = "trunk parameters must be a 1D array with 7 values"
    shape_message = r"direction and normal arrays must all have shape \(N, 3\)"
    with pytest.raises(ValueError, match=soil_message):
        evaluate(1.4e9, ref.soil()[:11], ref.trunk()[:6], good[0][:, :2], *good[1:])
    with pytest.raises(ValueError, match=trunk_message):
        evaluate(1.4e9, ref.soil(), ref.trunk()[:6], good[0][:, :2], *good[1:])
    for bad in ((good[0][:, :2], good[1], good[2]), (good[0], good[1][:1], good[2]),
                (good[0], good[1], good[2][:1]), (good[0].ravel(), good[1], good[2]),
                (good[0], good[1], good[2].reshape(1, 2, 3))):
        with pytest.raises(ValueError, match=shape_message):
            evaluate(1.4e9, ref.soil(), ref.trunk(), *bad)
    empty = np.zeros((0, 3), np.float32)
    result = evaluate(1.4e9, ref.soil(), ref.trunk(), empty, empty, empty)
    assert result.shape == (0, 2) and result.dtype == np.float32


def soil_permittivity(hooks, code, frequency, soil):
    sand, clay, moisture, surface = (float(v) for v in (soil[0], soil[1], soil[2], soil[7]))
    if code == 2:
        real, loss = hooks.soil_dielectric(frequency, sand, clay, moisture)
    else:
        real, loss = hooks.soil_permittivity(code, frequency, sand, clay, moisture, surface)
    return complex(real, -loss)


@pytest.mark.parametrize("frequency, radius, code, theta", [
    (1.4e9, 0.15, 0, 0.7),
    (1.4e9, 0.15, 1, 0.3),
    (5.3e9, 0.1, 2, 0.9),
    (9.6e9, 0.5, 1, 0.6),  # k a cos(psi) = 57
])
def test_forward_cone_matches_textbook_amplitudes(vora, hooks, ref, frequency, radius, code, theta):
    soil = ref.soil(code=code, rms_height=0.004, deep=250.0)
    trunk = ref.trunk(radius=radius, length=6.0, moisture=0.6, temperature=295.0)
    azimuths = [0.0, 1.0, 2.5, -2.0]
    result = vora._evaluate_microwave_trunk_ground(frequency, soil, trunk, *forward_rows(theta, azimuths))

    k = 2 * math.pi * f32(frequency) / 2.998e8
    real, loss = hooks.wood_permittivity(frequency, f32(0.6), 295.0)
    t1, t2, _ = ref.cylinder_amplitudes(f32(frequency), f32(radius), complex(real, -loss), math.pi / 2 - theta,
                                        math.pi)
    mu = math.cos(theta)
    g_h, g_v = ref.fresnel(mu, soil_permittivity(hooks, code, frequency, soil))
    coherent = math.exp(-(2 * k * f32(0.004) * mu) ** 2)
    area = 4 * f32(radius) ** 2 * mu + 2 * f32(radius) * 6.0 * math.sin(theta)
    scale = (6.0 / math.pi) ** 2 * 8 * math.pi / area * coherent
    expected = [abs(t2) ** 2 * g_h * scale, abs(t1) ** 2 * g_v * scale]
    for row in result:
        np.testing.assert_allclose(row, expected, rtol=1e-5)


def test_rotation_about_the_vertical(vora, ref):
    rng = np.random.default_rng(7)
    to_trunk = rng.normal(size=(6, 3))
    to_trunk[:, 2] = -np.abs(to_trunk[:, 2])
    to_ground = rng.normal(size=(6, 3))
    to_ground[:, 2] = -np.abs(to_ground[:, 2]) - 0.2
    normals = np.tile([0.05, -0.1, 1.0], (6, 1))
    to_trunk, to_ground, normals = (v / np.linalg.norm(v, axis=1, keepdims=True) for v in (to_trunk, to_ground, normals))
    axis = np.array([0.2, 0.1, 0.97])

    def rotated(angle):
        c, s = math.cos(angle), math.sin(angle)
        turn = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        trunk = ref.trunk(axis=tuple(turn @ axis))
        return vora._evaluate_microwave_trunk_ground(1.4e9, ref.soil(), trunk, to_trunk @ turn.T,
                                                     to_ground @ turn.T, normals @ turn.T)

    base = rotated(0.0)
    assert np.all(np.isfinite(base)) and np.all(base >= 0) and np.all(base > 0)
    for angle in (0.4, 2.0, -1.3):
        np.testing.assert_allclose(rotated(angle), base, rtol=2e-4)


def test_vertical_axis_ignores_its_horizontal_components(vora, ref):
    geometry = forward_rows(0.6, [0.0, 0.8])
    plain = vora._evaluate_microwave_trunk_ground(1.4e9, ref.soil(), ref.trunk(axis=(0.0, 0.0, 1.0)), *geometry)
    skewed = vora._evaluate_microwave_trunk_ground(1.4e9, ref.soil(), ref.trunk(axis=(0.3, -0.4, 1.0)), *geometry)
    np.testing.assert_array_equal(plain, skewed)


def test_coherent_roughness_factor(vora, ref):
    rng = np.random.default_rng(3)
    to_trunk = np.column_stack([rng.uniform(-1, 1, 5), rng.uniform(-1, 1, 5), -rng.uniform(0.2, 1, 5)])
    to_ground = np.column_stack([rng.uniform(-1, 1, 5), rng.uniform(-1, 1, 5), -rng.uniform(0.2, 1, 5)])
    to_trunk /= np.linalg.norm(to_trunk, axis=1, keepdims=True)
    to_ground /= np.linalg.norm(to_ground, axis=1, keepdims=True)
    normals = np.tile([0.0, 0.0, 1.0], (5, 1))
    smooth = vora._evaluate_microwave_trunk_ground(5e9, ref.soil(rms_height=0.0), ref.trunk(), to_trunk, to_ground,
                                                   normals)
    rough = vora._evaluate_microwave_trunk_ground(5e9, ref.soil(rms_height=0.005), ref.trunk(), to_trunk, to_ground,
                                                  normals)
    k = 2 * math.pi * 5e9 / 2.998e8
    mu = np.abs(to_ground[:, 2])
    factor = np.exp(-(2 * k * f32(0.005) * mu) ** 2)
    np.testing.assert_allclose(rough, smooth * factor[:, None], rtol=1e-4)


def test_semi_empirical_soil_runs_at_the_surface_temperature(vora, ref):
    geometry = forward_rows(0.6, [0.0])
    warm = vora._evaluate_microwave_trunk_ground(1.4e9, ref.soil(code=1, deep=250.0), ref.trunk(), *geometry)
    cold = vora._evaluate_microwave_trunk_ground(1.4e9, ref.soil(code=1, deep=330.0), ref.trunk(), *geometry)
    np.testing.assert_array_equal(warm, cold)

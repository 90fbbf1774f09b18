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
    # Beyond it the added water is free water, far lossier at 5 GHz.
    wetter = hooks.wood_permittivity(5e9, 0.5, 293.0)
    assert (wetter[1] - bound[1]) / 0.13 > bound[1] / 0.12

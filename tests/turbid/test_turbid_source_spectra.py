import numpy as np
import pytest

CHANNELS = {"source": "temperature", "direct": "temperature", "diffuse": "temperature"}



def test_planck_reference_value(black_body):
    assert black_body(10000.0, 300.0) == pytest.approx(9.924e-3, rel=1e-4)


@pytest.mark.parametrize("wavelength,emissivity,p,ts,th,expected", [
    (10000.0, 1.0, 0.6, 300.0, 300.0, lambda b: b(10000.0, 300.0)),
    (10000.0, 0.98, 1.0, 300.0, 250.0, lambda b: 0.98 * b(10000.0, 300.0)),
    (10000.0, 1.0, 0.25, 300.0, 0.0, lambda b: 0.25 * b(10000.0, 300.0)),
    (4000.0, 1.0, 0.5, 310.0, 290.0, lambda b: 0.5 * (b(4000.0, 310.0) + b(4000.0, 290.0))),
    (500.0, 1.0, 0.5, 40.0, 40.0, lambda b: 0.0),      # the exponent is beyond 700
    (10000.0, 1.0, 0.0, 300.0, -5.0, lambda b: 0.0),   # a shaded branch below 0 K emits nothing
])
def test_thermal_sample_source(hooks, black_body, wavelength, emissivity, p, ts, th, expected):
    assert hooks.turbid_thermal_sample_source(wavelength, emissivity, p, ts, th) == pytest.approx(
        expected(black_body), rel=1e-12, abs=0.0)


def test_sif_sample_source_small_case(hooks):
    # E = 2, L = 1, A = [[1, 2]], B = [[0, 1]], direct [1, 1], diffuse 0, p = 1, phi = 0.1
    front, back = hooks.turbid_sif_sample_source(np.array([1, 2], np.float32), np.array([0, 1], np.float32), 2,
                                                 1.0, 0.1, 0.0, np.ones(2, np.float32), np.zeros(2, np.float32), 1)
    assert front == pytest.approx([0.3], rel=1e-7)
    assert back == pytest.approx([0.1], rel=1e-7)


def test_sif_sample_source_mixes_branches(hooks):
    a = np.array([[1, 0], [0.5, 0.5]], np.float32)
    b = np.array([[0, 1], [1, 1]], np.float32)
    direct, diffuse = np.array([2, 4], np.float32), np.array([1, 3], np.float32)
    p, phi_s, phi_h = 0.25, 0.02, 0.04
    t = direct * p * phi_s + diffuse * (1 - p) * phi_h
    front, back = hooks.turbid_sif_sample_source(a.ravel(), b.ravel(), 2, p, phi_s, phi_h, direct, diffuse, 2)
    assert front == pytest.approx(a @ t, rel=1e-6)
    assert back == pytest.approx(b @ t, rel=1e-6)


@pytest.mark.parametrize("values,unit,message", [
    ([[500.0]], False, "must be a non-empty one-dimensional array"),
    ([], False, "must be a non-empty one-dimensional array"),
    ([700.0, 700.0], False, "must be strictly increasing"),
    ([-1.0], False, "contains a value outside its domain"),
    ([500.0, np.nan], False, "contains a value outside its domain"),
    ([0.0], True, "contains a value outside its domain"),
    ([1.01], True, "contains a value outside its domain"),
])
def test_spectral_axis_rejects(hooks, values, unit, message):
    with pytest.raises(ValueError, match="^thermal emissivity " + message + "$"):
        hooks.check_turbid_spectral_axis(np.asarray(values, np.float32), "thermal emissivity", unit)


@pytest.mark.parametrize("values,unit", [([1.0, 0.5], True), ([400.0, 500.0], False), ([0.98], True)])
def test_spectral_axis_accepts(hooks, values, unit):
    hooks.check_turbid_spectral_axis(np.asarray(values, np.float32), "thermal emissivity", unit)


@pytest.fixture
def crown(hooks):
    """Eight leaves in two octants of a unit owner, cap 4 so the root splits."""
    def build(ts, th, p_sun):
        positions = np.array([[0.1, 0.1, 0.1], [0.2, 0.1, 0.1], [0.1, 0.2, 0.2], [0.3, 0.3, 0.3],
                              [0.9, 0.9, 0.9], [0.8, 0.9, 0.9], [0.9, 0.8, 0.7], [0.7, 0.7, 0.7]], np.float32)
        normals = np.array([[0, 0, 1], [0, 0, -1], [0, 1, 0], [0, 0, 1]] * 2, np.float32)
        weights = np.array([1, 2, 1, 1, 0.5, 0.5, 1, 3], np.float32)
        n = len(weights)
        return hooks.TurbidFieldFixture(positions, normals, weights, [0, n], np.array([0, 0, 0, 1, 1, 1], np.float32),
                                        4, 1 << 30, np.full(n, p_sun, np.float32),
                                        {"temperature": np.full(n, ts, np.float32) if np.isscalar(ts) else ts},
                                        {"temperature": np.full(n, th, np.float32) if np.isscalar(th) else th},
                                        CHANNELS)
    return build


def test_isothermal_crown_holds_black_body_radiance_in_every_populated_bin(crown, black_body):
    field = crown(300.0, 300.0, 0.3)
    cells = field.cells()
    front, back = field.thermal_spectra(np.array([10000.0], np.float32), np.array([1.0], np.float32))
    front = np.array(front).reshape(len(cells["depth"]), 32)
    assert front.shape == (3, 32) and back == list(front.ravel())
    populated = np.array(cells["weight_sum"]) > 0
    assert np.allclose(front[populated], black_body(10000.0, 300.0), rtol=1e-6)
    assert np.all(front[~populated] == 0.0)


def test_root_holds_weighted_bin_means_per_wavelength(crown, black_body):
    ts = np.array([290, 300, 310, 320, 330, 300, 305, 315], np.float32)
    field = crown(ts, 280.0, 0.5)
    wavelengths = np.array([8000.0, 10000.0, 12000.0], np.float32)
    front, _ = field.thermal_spectra(wavelengths, np.array([0.97], np.float32))
    root = np.array(front).reshape(-1, 32, 3)[0]
    # Bin 0 of the root holds the upright leaves 0, 1 (flipped), 3, 4, 5, 7.
    members = [0, 1, 3, 4, 5, 7]
    w = np.array([1, 2, 1, 1, 0.5, 0.5, 1, 3])[members]
    for k, lam in enumerate(wavelengths):
        per_leaf = 0.97 * 0.5 * (black_body(lam, ts[members].astype(float)) + black_body(lam, 280.0))
        assert root[0, k] == pytest.approx(np.sum(w * per_leaf) / np.sum(w), rel=1e-6)

"""OptiX microwave launches: a smooth soil plane against closed forms and the host soil evaluators."""

import math

import numpy as np
import pytest

FREQUENCY = 1.4e9
AIR = 280.0
COSMIC = 2.7
# sand, clay, moisture, H, N_V, N_H, Q, surface T, deep T, model code, rms height, parameter 11
SMOOTH_SOIL = np.float32([[0.4, 0.2, 0.25, 0.0, 0.0, 0.0, 0.0, 290.0, 290.0, 1.0, 0.01, 0.04]])


@pytest.fixture(scope="module")
def context(vora):
    return vora.OptiXContext()


@pytest.fixture(scope="module")
def simulator(vora, context, ptx_dir):
    return vora.Simulator(context, str(ptx_dir))


@pytest.fixture(scope="module")
def plane(vora, context, scenes):
    """A flat plane under a nadir sensor of 4 x 4 pixels; scene material 0."""
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    return scene


def passive(simulator, plane, **overrides):
    arguments = dict(frequency=FREQUENCY, n_channels=2, spp=4, air_temperature=AIR, atm_tau=0.0,
                     mw_soil_params=SMOOTH_SOIL, material_map=np.int32([0]))
    arguments.update(overrides)
    return simulator.simulate_microwave(plane, **arguments)


def sky_brightness(tau):
    t = math.exp(-tau)
    return COSMIC * t + AIR * (1.0 - t)


@pytest.mark.parametrize("tau", [0.0, 0.05, 0.5])
def test_smooth_soil_at_nadir_emits_one_minus_gamma_plus_reflected_sky(vora, simulator, plane, tau):
    tb_h, tb_v, r_h, r_v = vora._evaluate_microwave_soil(FREQUENCY, SMOOTH_SOIL[0], np.float32([1.0]))[0]
    # At normal incidence both polarisations see the same Fresnel reflectivity.
    assert r_h == pytest.approx(r_v, rel=1e-5)
    gamma = r_h
    soil_temperature = tb_h / (1.0 - gamma)
    expected = (1.0 - gamma) * soil_temperature + gamma * sky_brightness(tau)
    image = passive(simulator, plane, atm_tau=tau)
    assert image.shape == (4, 4, 2) and image.dtype == np.float32
    np.testing.assert_allclose(image, expected, rtol=1e-5)


@pytest.mark.parametrize("channels, expected", [
    (1, lambda h, v: [0.5 * (h + v)]),
    (2, lambda h, v: [h, v]),
    (4, lambda h, v: [h + v, v - h, 0.0, 0.0]),
])
def test_passive_channels(simulator, plane, channels, expected):
    h, v = passive(simulator, plane)[0, 0]
    image = passive(simulator, plane, n_channels=channels)
    assert image.shape == (4, 4, channels)
    np.testing.assert_allclose(image[1, 2], expected(h, v), rtol=1e-5, atol=1e-4)


def test_without_the_atmosphere_the_depth_is_not_applied(simulator, plane):
    without = passive(simulator, plane, include_atmosphere=False, atm_tau=0.5)
    np.testing.assert_array_equal(without, passive(simulator, plane, atm_tau=0.0))
    assert np.all(passive(simulator, plane, atm_tau=0.5) > without + 1.0)


def test_a_run_without_a_map_binds_no_material(simulator, plane):
    assert np.all(passive(simulator, plane) < AIR - 50.0)
    # An earlier run's map must not survive: unmapped surfaces emit at air temperature.
    np.testing.assert_allclose(passive(simulator, plane, material_map=np.int32([])), AIR, rtol=1e-6)
    np.testing.assert_allclose(passive(simulator, plane, material_map=np.int32([-1])), AIR, rtol=1e-6)


@pytest.mark.parametrize("tau", [0.0, 0.2])
def test_active_backscatter_of_a_smooth_plane_matches_the_host_soil_model(vora, simulator, plane, tau):
    hh, hv, vh, vv = vora._evaluate_microwave_soil(4.35e8, SMOOTH_SOIL[0], np.float32([1.0]), active=True)[0]
    image = simulator.simulate_active_microwave(plane, spp=2, atm_tau=tau, mw_soil_params=SMOOTH_SOIL,
                                                material_map=np.int32([0]))
    assert image.shape == (4, 4, 4)
    two_way = math.exp(-2.0 * tau)
    np.testing.assert_allclose(image, np.broadcast_to(np.float32([hh, hv, vh, vv]) * two_way, image.shape),
                               rtol=1e-5)
    assert hh > 0.0


def test_with_no_tables_the_launch_still_runs(simulator, plane):
    image = simulator.simulate_microwave(plane, spp=1, air_temperature=AIR)
    np.testing.assert_allclose(image, AIR, rtol=1e-6)


def lut(n_cti=2, n_cts=3, n_dphi=4, tail=(4, 4)):
    return (np.zeros((n_cti, n_cts, n_dphi) + tail, np.float32), np.ones((n_cti, n_cts), np.float32),
            np.ones((n_cti, n_cts, n_dphi), np.float32))


VEG = np.ones((2, 6), np.float32)
TRUNK = np.ones((1, 7), np.float32)


def test_look_up_tables_are_accepted_per_row(simulator, plane):
    image = passive(simulator, plane, mw_veg_params=VEG, mw_veg_mueller_luts=[None, lut(), lut()],
                    mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[lut() + (np.zeros((5, 4, 4), np.float32),)],
                    _mw_veg_lut_dims=object())
    np.testing.assert_array_equal(image, passive(simulator, plane))


@pytest.mark.parametrize("method, arguments, error, message", [
    ("passive", dict(mw_soil_params=np.ones((1, 9), np.float32)), ValueError, "at least 10 columns"),
    ("passive", dict(mw_soil_params=np.ones(12, np.float32)), ValueError, ""),
    ("active", dict(mw_veg_params=np.ones((1, 5), np.float32)), ValueError, "at least 6 columns"),
    ("passive", dict(mw_trunk_params=np.ones((1, 6), np.float32)), RuntimeError,
     "mw_trunk_params must have 7 columns (radius"),
    ("active", dict(mw_trunk_params=np.ones((1, 6), np.float32)), RuntimeError,
     "mw_trunk_params must have 7 columns (active path)"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[(np.zeros((2, 3, 4, 16), np.float32),) + lut()[1:]]),
     RuntimeError, "mueller_lut must be 5-D (cti,cts,dphi,4,4)"),
    ("passive", dict(mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[(np.zeros((2, 3, 4, 16), np.float32),)
                                                                   + lut()[1:]]),
     RuntimeError, "trunk mueller_lut must be 5-D"),
    ("active", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[(np.zeros((2, 16), np.float32),) + lut()[1:]]),
     IndexError, "invalid axis"),
    ("active", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[(np.zeros((2, 3, 4, 16), np.float32),) + lut()[1:]]),
     ValueError, "(cti, cts, dphi, 4, 4)"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[lut(tail=(4, 3))]), ValueError, "4, 4"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[(lut()[0], np.ones(5, np.float32), lut()[2])]),
     ValueError, "cts distribution"),
    ("active", dict(mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[(lut()[0], lut()[1], np.ones(23, np.float32))]),
     ValueError, "dphi distribution"),
    ("passive", dict(mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[lut() + (np.zeros((5, 4, 3), np.float32),)]),
     RuntimeError, "trunk specular_mueller must be 3-D (n_cos, 4, 4)"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[lut()[:2]]), IndexError, ""),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[3]), TypeError, ""),
    ("passive", dict(material_map=np.zeros((1, 1), np.int32)), ValueError, ""),
])
def test_tables_outside_their_sizes_are_refused(simulator, plane, method, arguments, error, message):
    run = simulator.simulate_microwave if method == "passive" else simulator.simulate_active_microwave
    with pytest.raises(error) as raised:
        run(plane, spp=1, **arguments)
    assert message in str(raised.value)


def test_an_unbuilt_scene_is_refused(vora, context, simulator):
    with pytest.raises(RuntimeError, match=r"Scene not built\. Call scene\.build\(\) first\."):
        simulator.simulate_microwave(vora.SceneManager(context))


def test_docstrings_and_defaults(vora):
    assert vora.Simulator.simulate_microwave.__doc__.splitlines()[0].endswith("Run passive microwave simulation.") \
        or "Run passive microwave simulation." in vora.Simulator.simulate_microwave.__doc__
    assert "T1 MVP: single-bounce (max_depth=1)" in vora.Simulator.simulate_active_microwave.__doc__


@pytest.mark.parametrize("call, skip", [("cudaMalloc", 0), ("cudaMalloc", 4), ("cudaMemcpy", 2), ("cudaMemcpy", 6),
                                        ("cudaMemset", 0), ("cudaDeviceSynchronize", 0)])
def test_a_failed_run_leaves_the_next_one_whole(vora, context, ptx_dir, plane, gpu_host, call, skip):
    fresh = vora.Simulator(context, str(ptx_dir))
    gpu_host.gpu_inject_failure(call, 719 if call != "cudaMalloc" else 2, skip)
    with pytest.raises(RuntimeError):
        passive(fresh, plane, mw_veg_params=VEG, mw_veg_mueller_luts=[lut()])
    gpu_host.gpu_clear_injected_failures()
    expected = passive(vora.Simulator(context, str(ptx_dir)), plane)
    np.testing.assert_array_equal(passive(fresh, plane), expected)

"""Forward photon transport on the OptiX backend: closed forms and agreement with the CPU renderer."""

import math

import numpy as np
import pytest

LAYERS = np.float32([-1.0, 0.5, 2.0])


def periodic_ground(scene, scenes, rho, irradiance, theta):
    scene.set_repetitive(5, 2.0, 2.0)
    scenes.lambertian_plane(scene, rho, irradiance, theta)
    return scene


@pytest.mark.parametrize("rho, irradiance, theta, photons, batches", [
    (0.3, 1.0, 0.0, 3000, 1),
    (0.6, 2.0, 40.0, 1500, 1),
    (0.2, 1.5, 25.0, 2097152 + 3000, 2),
])
def test_a_periodic_lambertian_ground_absorbs_and_reflects_its_share(vora, context, simulator, scenes, capfd, rho,
                                                                     irradiance, theta, photons, batches):
    scene = periodic_ground(vora.SceneManager(context), scenes, rho, irradiance, theta)
    out = simulator.simulate_forward(scene, nx=3, ny=2, layer_heights=LAYERS, num_photons=photons,
                                     brf_directions=np.float32([0, 0, 1]), num_brf_dirs=1, max_depth=4)
    assert f"({batches} batches)" in capfd.readouterr().out
    incoming = irradiance * math.cos(math.radians(theta)) * 2.0 * 2.0
    assert out["grid"].shape == (2, 2, 3, 1)
    assert out["grid"].sum() == pytest.approx((1 - rho) * incoming, rel=1e-5)
    assert out["albedo"][0] == pytest.approx(rho * incoming, rel=1e-5)
    assert out["escaped"][0] == pytest.approx(rho * incoming, rel=1e-5)
    assert out["_execution"]["executor"] == "optix.cuda.optical_brf"


def test_the_forward_grid_matches_the_cpu_on_the_same_photons(vora, context, simulator, scenes):
    gpu = scenes.canopy(vora.SceneManager(context), 2)
    gpu.build()
    cpu = scenes.canopy(vora.EmbreeSceneManager(), 2)
    cpu.build()
    views = np.float32([0, 0, 1, 0.5, 0, 0.8660254])
    kwargs = dict(nx=3, ny=3, layer_heights=np.float32([-0.5, 0.8, 2.5]), num_photons=20000, num_bands=2,
                  per_leaf=True, brf_directions=views, num_brf_dirs=2, prob_sun=0.7, max_depth=8)
    ours = simulator.simulate_forward(gpu, **kwargs)
    reference = vora.simulate_forward_cpu(cpu, **kwargs)
    assert list(ours) == ["grid", "leaf", "brf", "albedo", "escaped", "_execution"]
    assert reference["grid"].sum() > 0.1
    # Both backends draw the same random stream per photon: they agree to rounding.
    for key in ["grid", "leaf", "brf", "albedo"]:
        np.testing.assert_allclose(ours[key], reference[key], rtol=1e-4, atol=1e-6 * reference[key].max())
    assert ours["_execution"]["backend"] == "optix"


def test_decomposition_and_incident_energy_balance(vora, context, simulator, scenes):
    scene = scenes.canopy(vora.SceneManager(context), 1)
    scene.build()
    out = simulator.simulate_forward(scene, nx=2, ny=2, layer_heights=np.float32([-0.5, 2.5]), num_photons=5000,
                                     prob_sun=0.5, max_depth=64, track_incident=True, decompose=True)
    np.testing.assert_allclose(out["grid_direct"] + out["grid_diffuse"], out["grid"], rtol=1e-5)
    assert out["grid_diffuse"].sum() > 0
    # Without a depth cut-off every photon is absorbed or escapes; roulette keeps it unbiased only on
    # average, so the balance holds to the Monte Carlo noise.
    assert out["grid"].sum() + out["escaped"][0] == pytest.approx(out["incident"][0], rel=0.05)


@pytest.mark.parametrize("change, error", [
    (dict(num_photons=0), ValueError),
    (dict(num_photons=-5), ValueError),
    (dict(nx=0), ValueError),
    (dict(ny=0), ValueError),
    (dict(layer_heights=np.float32([1.0])), RuntimeError),
    (dict(nx=65536, ny=65536), OverflowError),
    (dict(num_brf_dirs=2, brf_directions=np.float32([0, 0, 1])), ValueError),
])
def test_bad_requests_are_refused(vora, context, simulator, scenes, change, error):
    scene = periodic_ground(vora.SceneManager(context), scenes, 0.3, 1.0, 0.0)
    kwargs = dict(nx=2, ny=2, layer_heights=LAYERS, num_photons=100) | change
    with pytest.raises(error):
        simulator.simulate_forward(scene, **kwargs)


def test_a_perspective_sensor_does_not_shrink_the_grid_of_a_tiled_scene(vora, context, simulator, scenes):
    scene = vora.SceneManager(context)
    scene.set_repetitive(5, 2.0, 2.0)
    scenes.lambertian_plane(scene, 0.4, 1.0, 0.0)
    scene.set_sensor(1, 4, 4, 0.5, 0.5, np.float32(np.eye(4).reshape(16)), 60.0)
    scene.build()
    out = simulator.simulate_forward(scene, nx=2, ny=2, layer_heights=LAYERS, num_photons=2000)
    assert out["grid"].sum() == pytest.approx(0.6 * 4.0, rel=1e-5)


def flux_ground(scene, scenes, theta):
    scene.set_repetitive(5, 2.0, 2.0)
    scenes.lambertian_plane(scene, 0.3, 1.0, theta, bands=2)
    return scene


@pytest.mark.parametrize("theta, decompose, photons", [(0.0, False, 4000), (0.0, True, 2097152 + 1000)])
def test_flux_of_a_periodic_lambertian_ground(vora, context, simulator, scenes, capfd, theta, decompose, photons):
    scene = flux_ground(vora.SceneManager(context), scenes, theta)
    out = simulator.simulate_flux(scene, 2, 2, photons, 2, decompose=decompose)
    incoming = math.cos(math.radians(theta)) * 4.0
    assert out["downwelling"].shape == (2, 2, 2)
    assert out["downwelling"].sum() == pytest.approx(2 * incoming, rel=1e-5)
    assert out["upwelling"].sum() == pytest.approx(2 * 0.3 * incoming, rel=1e-5)
    assert ("downwelling_direct" in out) == decompose
    if decompose:
        np.testing.assert_allclose(out["downwelling_direct"], out["downwelling"], rtol=1e-6)
        assert f"({2 if photons > 2097152 else 1} batches)" in capfd.readouterr().out


def test_flux_matches_the_cpu_on_the_same_photons(vora, context, simulator, scenes):
    gpu = scenes.canopy(vora.SceneManager(context), 2)
    gpu.build()
    cpu = scenes.canopy(vora.EmbreeSceneManager(), 2)
    cpu.build()
    args = (3, 3, 20000, 2)
    kwargs = dict(prob_sun=0.6, max_depth=8, decompose=True)
    ours = simulator.simulate_flux(gpu, *args, **kwargs)
    reference = vora.simulate_flux_cpu(cpu, *args, **kwargs)
    assert list(ours) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "_execution"]
    for key in list(ours)[:4]:
        np.testing.assert_allclose(ours[key], reference[key], rtol=1e-4, atol=1e-6 * reference[key].max())
    assert ours["_execution"]["executor"] == "optix.cuda.optical_flux"


@pytest.mark.parametrize("args, error", [
    ((2, 2, 0, 2), ValueError),
    ((2, 2, -3, 2), ValueError),
    ((0, 2, 100, 2), ValueError),
    ((2, 0, 100, 2), ValueError),
    ((65536, 65536, 100, 2), OverflowError),
])
def test_bad_flux_requests_are_refused(vora, context, simulator, scenes, args, error):
    scene = flux_ground(vora.SceneManager(context), scenes, 0.0)
    with pytest.raises(error):
        simulator.simulate_flux(scene, *args)


def test_vora_max_depth_overrides_the_flux_depth(vora, context, simulator, scenes, capfd, monkeypatch):
    scene = flux_ground(vora.SceneManager(context), scenes, 0.0)
    monkeypatch.setenv("VORA_MAX_DEPTH", "1")
    out = simulator.simulate_flux(scene, 2, 2, 1000, 2, max_depth=16)
    assert "[GPU flux] VORA_MAX_DEPTH=1" in capfd.readouterr().out
    # One bounce: the reflected energy is never traced out of the cell.
    assert out["upwelling"].sum() == 0.0
    monkeypatch.setenv("VORA_MAX_DEPTH", "abc")
    out = simulator.simulate_flux(scene, 2, 2, 1000, 2, max_depth=16)
    assert out["upwelling"].sum() > 0.0

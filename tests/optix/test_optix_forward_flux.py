"""Forward photon transport on the OptiX backend: closed forms and agreement with the CPU renderer."""

import math
import re

import numpy as np
import pytest
import rpv_scenes as rpv

EXTENT_HINT = "; set a periodic tile (set_repetitive) or an orthographic sensor size (set_sensor's ortho_w, ortho_h)"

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


@pytest.mark.parametrize("zenith", [0.0, 30.0, 60.0])
def test_rpv_plane_absorbs_what_it_does_not_reflect(vora, context, simulator, zenith):
    scene = vora.SceneManager(context)
    incident = rpv.rpv_plane(scene, zenith)
    n = 20000
    out = simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=np.float32([-1.0, 1.0]), num_photons=n,
                                     max_depth=8, track_incident=True)
    assert out["incident"][0] == pytest.approx(incident, rel=1e-5)
    rpv.assert_plane_balance(zenith, n, incident, out["grid"].sum(), out["escaped"][0])


def test_canopy_with_rpv_surfaces_and_leaves_closes_its_energy_balance(vora, context, simulator):
    scene = vora.SceneManager(context)
    incident = rpv.rpv_canopy(scene)
    out = simulator.simulate_forward(scene, nx=2, ny=2, layer_heights=np.float32([-1.0, 3.0]), num_photons=10000,
                                     max_depth=200, terrain_instance_id=0, track_incident=True)
    rpv.assert_canopy_balance(out, incident, out["grid"].sum() + out["terrain"][0])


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
                                     per_leaf=True, prob_sun=0.5, max_depth=64, track_incident=True, decompose=True)
    np.testing.assert_allclose(out["grid_direct"] + out["grid_diffuse"], out["grid"], rtol=1e-5)
    assert out["grid_diffuse"].sum() > 0
    # Without a depth cut-off every photon is absorbed or escapes; roulette keeps it unbiased only on
    # average, so the balance holds to the Monte Carlo noise. The ground reaches past the grid: the
    # triangles, not the grid's cells, hold everything absorbed.
    assert out["leaf"].sum() + out["escaped"][0] == pytest.approx(out["incident"][0], rel=0.05)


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


def test_a_scene_without_a_tile_or_an_orthographic_footprint_is_refused(vora, context, simulator, scenes):
    """A centred plane seen by a perspective sensor without an orthographic size gives the grid no extent:
    forward and flux refuse it, with the CPU renderer's messages, instead of tallying into a grid of some other
    size."""
    def perspective_plane(scene):
        scenes.lambertian_plane(scene, 0.4, 1.0, 0.0)
        scene.set_sensor(1, 4, 4, 0.0, 0.0, np.float32(np.eye(4).reshape(16)), 60.0)
        return scene

    scene = perspective_plane(vora.SceneManager(context))
    cpu = perspective_plane(vora.EmbreeSceneManager())
    hint = re.escape(EXTENT_HINT) + "$"
    forward = "^forward scene extent must be at least the minimum normalized float" + hint
    with pytest.raises(ValueError, match=forward):
        vora.simulate_forward_cpu(cpu, 2, 2, LAYERS, 1000)
    with pytest.raises(ValueError, match=forward):
        simulator.simulate_forward(scene, nx=2, ny=2, layer_heights=LAYERS, num_photons=1000)
    with pytest.raises(ValueError, match="^flux scene extent must be at least the minimum normalized float" + hint):
        simulator.simulate_flux(scene, 2, 2, 1000, 1)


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


@pytest.mark.parametrize("theta", [0.0, 40.0])
def test_flux_tallies_what_enters_and_escapes_the_scene(vora, context, simulator, scenes, theta):
    """A grey ground of reflectance 0.3 absorbs 0.7 of what enters and sends the rest out of the scene."""
    scene = flux_ground(vora.SceneManager(context), scenes, theta)
    out = simulator.simulate_flux(scene, 2, 2, 4000, 2)
    incoming = math.cos(math.radians(theta)) * 4.0
    np.testing.assert_allclose(out["incident"], [incoming, incoming], rtol=1e-5)
    np.testing.assert_allclose(out["escaped"], [0.3 * incoming, 0.3 * incoming], rtol=1e-5)
    np.testing.assert_allclose(0.7 * incoming + out["escaped"], out["incident"], rtol=1e-5)


def test_flux_matches_the_cpu_on_the_same_photons(vora, context, simulator, scenes):
    gpu = scenes.canopy(vora.SceneManager(context), 2)
    gpu.build()
    cpu = scenes.canopy(vora.EmbreeSceneManager(), 2)
    cpu.build()
    args = (3, 3, 20000, 2)
    kwargs = dict(prob_sun=0.6, max_depth=8, decompose=True)
    ours = simulator.simulate_flux(gpu, *args, **kwargs)
    reference = vora.simulate_flux_cpu(cpu, *args, **kwargs)
    assert list(ours) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "escaped",
                          "incident", "_execution"]
    for key in list(ours)[:6]:
        np.testing.assert_allclose(ours[key], reference[key], rtol=1e-4, atol=1e-6 * reference[key].max())
    assert ours["_execution"]["executor"] == "optix.cuda.optical_flux"


PHOTONS_BELOW_ONE = "^simulate_flux: num_photons must be > 0$"


@pytest.mark.parametrize("args, error, message", [
    ((2, 2, 0, 2), RuntimeError, PHOTONS_BELOW_ONE),
    ((2, 2, -3, 2), RuntimeError, PHOTONS_BELOW_ONE),
    ((0, 2, 100, 2), ValueError, None),
    ((2, 0, 100, 2), ValueError, None),
    ((65536, 65536, 100, 2), OverflowError, None),
])
def test_bad_flux_requests_are_refused(vora, context, simulator, scenes, args, error, message):
    scene = flux_ground(vora.SceneManager(context), scenes, 0.0)
    with pytest.raises(error, match=message) as raised:
        simulator.simulate_flux(scene, *args)
    assert type(raised.value) is error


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


@pytest.mark.parametrize("kind", ["plane", "box", "slab"])
@pytest.mark.parametrize("call", ["forward", "flux"])
def test_grid_without_a_tile_holds_only_its_own_cells(vora, context, simulator, untiled, kind, call):
    """The ground reaches past the grid: each cell holds what lands in its own
    footprint, whatever is absorbed beside the grid."""
    scene = vora.SceneManager(context)
    expected = untiled.closed_form(scene, kind)
    n = 100000
    if call == "forward":
        grid = simulator.simulate_forward(scene, nx=2, ny=2, layer_heights=untiled.LAYERS, num_photons=n)["grid"]
        untiled.agree_with_closed_form(grid, expected.grid, expected.photon_power(n))
    else:
        result = simulator.simulate_flux(scene, 2, 2, n, 1)
        for key in ("downwelling", "upwelling"):
            untiled.agree_with_closed_form(result[key], getattr(expected, key), expected.photon_power(n))


@pytest.mark.parametrize("kind, unused_medium", [("plane", False), ("black", False), ("black", True), ("box", False),
                                                 ("slab", False)])
def test_totals_count_the_photons_launched(vora, context, simulator, untiled, kind, unused_medium):
    """A sky that no photon leaves (prob_sun 1) adds nothing, an unused medium
    changes nothing; every launched photon ends absorbed or escaped."""
    scene = vora.SceneManager(context)
    expected = untiled.closed_form(scene, kind, sky=100.0, unused_medium=unused_medium)
    out = simulator.simulate_forward(scene, nx=2, ny=2, layer_heights=untiled.LAYERS, num_photons=4000,
                                     per_leaf=True, terrain_instance_id=0, track_incident=True)
    assert out["incident"][0] == pytest.approx(expected.incident, rel=1e-6)
    if expected.escaped is not None:
        assert out["escaped"][0] == pytest.approx(expected.escaped, rel=1e-6, abs=0.0)
    # The triangles and the medium hold what was absorbed beside the grid too.
    absorbed = out["terrain"][0] + out["leaf"].sum()
    assert absorbed + out["escaped"][0] == pytest.approx(out["incident"][0], rel=1e-6)


@pytest.mark.parametrize("call", ["forward", "flux"])
def test_canopy_without_a_tile_agrees_with_the_cpu(vora, context, simulator, untiled, call):
    """The same photons give the CPU's values; the canopy turned a quarter turn
    (other photons in every cell) agrees within 4 combined standard errors."""
    def run(scene, n):
        if call == "forward":
            args = dict(nx=2, ny=2, layer_heights=untiled.LAYERS, num_photons=n, prob_sun=0.7)
            if isinstance(scene, vora.EmbreeSceneManager):
                return vora.simulate_forward_cpu(scene, **args)["grid"]
            return simulator.simulate_forward(scene, **args)["grid"]
        render = vora.simulate_flux_cpu if isinstance(scene, vora.EmbreeSceneManager) else simulator.simulate_flux
        result = render(scene, 2, 2, n, 1, prob_sun=0.7)
        return np.stack([result["downwelling"], result["upwelling"]])

    n = 20000
    cpu_scene = untiled.canopy(vora.EmbreeSceneManager())
    cpu = run(cpu_scene, n)
    np.testing.assert_allclose(run(untiled.canopy(vora.SceneManager(context)), n), cpu, rtol=1e-4,
                               atol=1e-6 * cpu.max())
    sigma = math.sqrt(2.0) * untiled.chunked_standard_error(lambda m: run(cpu_scene, m), n, chunks=16)
    turned = untiled.unturn(run(untiled.canopy(vora.SceneManager(context), 1), n), 1, axes=(1, 2))
    assert np.all(np.abs(turned - cpu) < 4 * sigma), (turned, cpu, sigma)

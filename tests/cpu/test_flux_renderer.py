import math
import re

import numpy as np
import pytest

EXTENT_HINT = "; set a periodic tile (set_repetitive) or an orthographic sensor size (set_sensor's ortho_w, ortho_h)"


def periodic_ground(photons, reflectance, zenith_deg, size=4.0, sky=None, azimuth_deg=0.0):
    s = photons.new()
    s.add(photons.rectangle(0, 0, size, size, 0.0), s.lambertian(reflectance))
    cos_sun = s.sun(zenith_deg, azimuth_deg=azimuth_deg)
    if sky is not None:
        s.scene.set_sky(s.values(sky))
    s.periodic(size)
    return s, cos_sun


@pytest.mark.parametrize("reflectance", [0.0, 0.3, 0.9])
@pytest.mark.parametrize("zenith", [0.0, 50.0])
def test_lambertian_ground_reflects_its_albedo(vora, photons, reflectance, zenith):
    s, cos_sun = periodic_ground(photons, reflectance, zenith)
    result = vora.simulate_flux_cpu(s.build(), 4, 2, 20000, 1)
    assert list(result) == ["downwelling", "upwelling", "escaped", "incident", "_execution"]
    assert result["downwelling"].shape == (2, 4, 1)
    down, up = result["downwelling"].sum(), result["upwelling"].sum()
    assert down == pytest.approx(1000.0 * cos_sun * 16.0, rel=1e-5)
    assert result["incident"][0] == pytest.approx(down, rel=1e-5)
    assert up / down == pytest.approx(reflectance, rel=1e-5, abs=1e-7)
    # What the ground reflects leaves the scene.
    assert result["escaped"][0] / down == pytest.approx(reflectance, rel=1e-5, abs=1e-7)
    assert result["_execution"] == {"backend": "embree", "workflow": "optical_flux",
                                    "executor": "embree.cpu.optical_flux", "native": True}


def test_direct_and_diffuse_parts_add_up_to_the_downwelling(vora, photons):
    sky = 30.0
    s, cos_sun = periodic_ground(photons, 0.2, 30.0, sky=sky)
    n = 20000
    result = vora.simulate_flux_cpu(s.build(), 2, 2, n, 1, prob_sun=0.5, decompose=True)
    assert list(result) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "escaped",
                            "incident", "_execution"]
    direct, diffuse = result["downwelling_direct"], result["downwelling_diffuse"]
    np.testing.assert_allclose(direct + diffuse, result["downwelling"], rtol=1e-5)
    # Each photon is a sun photon with probability one half; both kinds carry a
    # fixed weight here, so the parts are binomial.
    sigma = 16.0 * math.sqrt(n) * 0.5 / (n * 0.5)
    assert abs(direct.sum() - 1000.0 * cos_sun * 16.0) < 4 * sigma * 1000.0 * cos_sun
    assert abs(diffuse.sum() - math.pi * sky * 16.0) < 4 * sigma * math.pi * sky


def test_an_opaque_roof_shades_exactly_the_displaced_cells(vora, photons):
    # Sun 45 degrees from the zenith towards +x: a black roof strip at height 2 over
    # x in [3, 5) shades the ground over x in [1, 3).
    s = photons.new()
    black = s.lambertian(0.0)
    s.add(photons.rectangle(0, 0, 8, 8, 0.0), black)
    s.add(photons.rectangle(3, 0, 5, 8, 2.0), black)
    s.sun(45.0)
    s.scene.set_measurement_plane(2.5)
    s.periodic(8.0)
    n = 40000
    down = vora.simulate_flux_cpu(s.build(), 8, 1, n, 1)["downwelling"][0, :, 0]
    assert down[1] == 0.0 and down[2] == 0.0
    lit = down[[0, 5, 6, 7]]
    per_cell = 1000.0 * math.cos(math.radians(45)) * 8.0
    sigma = per_cell * math.sqrt(8.0 / n)
    assert np.all(np.abs(lit - per_cell) < 4 * sigma)
    # Under the roof both the roof and the ground beneath it are lit.
    assert np.all(np.abs(down[[3, 4]] - 2 * per_cell) < 4 * sigma * math.sqrt(2))
    assert down.sum() == pytest.approx(per_cell * 8, rel=1e-5)


def test_record_limit_keeps_the_first_arrival_only(hooks, photons):
    # Sunlight entering through a gap beside a white roof is reflected between
    # the roof and the ground and arrives many times; with one recorded arrival
    # the downwelling is the sun's alone (every photon meets the roof or the ground).
    s = photons.new()
    s.add(photons.rectangle(0, 0, 4, 4, 0.0), s.lambertian(0.5))
    s.add(photons.rectangle(0, 0, 4, 3, 1.0, up=False), s.lambertian(0.9))
    s.sun(0.0)
    s.scene.set_measurement_plane(0.5)
    s.periodic(4.0)
    scene = s.build()
    all_arrivals = hooks.render_flux(scene, 2, 2, 2000, max_depth=64)
    first = hooks.render_flux(scene, 2, 2, 2000, max_bounces=1, max_depth=64)
    assert first["downwelling"].sum() == pytest.approx(16000.0, rel=1e-5)
    # The 4000 W through the gap, half of it reflected by the ground, most of that onto the roof.
    assert all_arrivals["downwelling"].sum() - first["downwelling"].sum() > 0.5 * 0.5 * 4000.0


def test_results_do_not_depend_on_the_worker_count(hooks, photons):
    s, _ = periodic_ground(photons, 0.4, 35.0, sky=20.0, azimuth_deg=60.0)
    s.add(photons.rectangle(1, 1, 2, 3, 1.0), s.lambertian(0.6))
    s.scene.set_measurement_plane(1.5)
    scene = s.build()
    one = hooks.render_flux(scene, 4, 4, 3000, prob_sun=0.7, num_threads=1, decompose=True)
    many = hooks.render_flux(scene, 4, 4, 3000, prob_sun=0.7, num_threads=5, decompose=True)
    for key in ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]:
        np.testing.assert_allclose(one[key], many[key], rtol=1e-6, err_msg=key)
    assert one["upwelling"].sum() > 0


@pytest.mark.parametrize("args,error,message", [
    (dict(nx=0), ValueError, "flux grid dimensions and band count must be positive"),
    (dict(num_bands=0), ValueError, "flux grid dimensions and band count must be positive"),
    (dict(nx=65536, ny=65536), OverflowError, "flux grid element count exceeds signed device index range"),
    (dict(num_photons=0), ValueError, "Embree flux photon count must be positive"),
    (dict(num_bands=4), ValueError, "num_bands (4) must equal the scene's band count (1)"),
])
def test_refused_arguments(vora, photons, args, error, message):
    s, _ = periodic_ground(photons, 0.3, 10.0)
    scene = s.build()
    call = dict(nx=2, ny=2, num_photons=10, num_bands=1)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        vora.simulate_flux_cpu(scene, **{**call, **args})


def test_refuses_a_scene_without_extent_or_build(vora, photons):
    s = photons.new()
    s.add(photons.rectangle(0, 0, 4, 4, 0.0), s.lambertian(0.3))
    s.sun(0.0)
    scene = s.build()
    with pytest.raises(ValueError, match="^flux scene extent must be at least the minimum normalized float"
                       + re.escape(EXTENT_HINT) + "$"):
        vora.simulate_flux_cpu(scene, 2, 2, 10, 1)
    unbuilt = vora.EmbreeSceneManager()
    unbuilt.set_repetitive(1, 4.0, 4.0)
    with pytest.raises(RuntimeError, match="build the scene"):
        vora.simulate_flux_cpu(unbuilt, 2, 2, 10, 1)


def test_max_depth_override_and_console_lines(vora, photons, monkeypatch, capfd):
    s, _ = periodic_ground(photons, 0.5, 0.0)
    scene = s.build()
    calls = []
    run = lambda: vora.simulate_flux_cpu(scene, 2, 2, 500, 1, max_depth=1, progress=lambda *a: calls.append(a))
    assert run()["upwelling"].sum() == 0.0
    assert re.fullmatch(r"Forward flux \(CPU\): 500 photons, grid 2x2, 1 bands, max_bounces_record=0, \d+ threads\n",
                        capfd.readouterr().out)
    assert len(calls) == 1 and calls[0][:2] == (500, 500)
    monkeypatch.setenv("VORA_MAX_DEPTH", "5")
    assert run()["upwelling"].sum() == pytest.approx(0.5 * 16000.0, rel=1e-5)
    assert capfd.readouterr().out.startswith("[CPU flux] VORA_MAX_DEPTH=5\nForward flux (CPU): 500 photons")


def test_progress_follows_each_batch_of_a_million_photons(vora, photons):
    s, _ = periodic_ground(photons, 0.0, 0.0)
    calls = []
    n = 1000001
    result = vora.simulate_flux_cpu(s.build(), 1, 1, n, 1, max_depth=1, progress=lambda *a: calls.append(a))
    assert [c[:2] for c in calls] == [(1000000, n), (n, n)]
    assert 0.0 <= calls[0][2] <= calls[1][2]
    assert result["downwelling"].sum() == pytest.approx(16000.0, rel=1e-5)


@pytest.mark.parametrize("workflow", ["flux", "forward"])
def test_the_largest_photon_count_runs_in_batches_of_a_million(run_child, workflow):
    # 2**63 - 1 photons, as many batches as any count: the first batch reports like any other, and the
    # callback's exception ends the run. A child interpreter, so that an overflow the sanitizer stops fails here.
    outcome = run_child(f"""
        import numpy as np
        import vora_gpu as vora
        scene = vora.EmbreeSceneManager()
        scene.set_num_bands(1)
        scene.upload_spectral_params(np.float32([0.5, 1000.0]))
        scene.add_material(0, 0)
        square = np.float32([[0, 0, 0], [4, 0, 0], [4, 4, 0], [0, 4, 0]])
        mesh = scene.add_mesh(square, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
        scene.add_instance(mesh, 0.0, 0.0, 0.0)
        scene.set_emitter(0, np.float32([0, 0, 1]), 1)
        scene.set_repetitive(100, 4.0, 4.0)
        scene.build()


        class Stop(Exception):
            pass


        def progress(done, total, elapsed):
            report(done, total)
            raise Stop


        try:
            if {workflow!r} == "flux":
                vora.simulate_flux_cpu(scene, 1, 1, 2**63 - 1, 1, max_depth=1, progress=progress)
            else:
                vora.simulate_forward_cpu(scene, 1, 1, np.float32([0, 2]), 2**63 - 1, max_depth=1,
                                          progress=progress)
        except Stop:
            report("stopped")
    """)
    assert outcome == [f"1000000 {2**63 - 1}", "stopped"]

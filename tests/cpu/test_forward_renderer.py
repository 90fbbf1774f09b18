import math
import re

import numpy as np
import pytest
import rpv_scenes as rpv

EXTENT_HINT = "; set a periodic tile (set_repetitive) or an orthographic sensor size (set_sensor's ortho_w, ortho_h)"

LAYERS = np.float32([-1.0, 1.0])


def lambertian_ground(photons, reflectance, zenith_deg, size=4.0):
    s = photons.new()
    s.add(photons.rectangle(0, 0, size, size, 0.0), s.lambertian(reflectance))
    cos_sun = s.sun(zenith_deg)
    s.periodic(size)
    return s.build(), cos_sun


def cell_sigma(cells):
    """Standard error of a sum of cell tallies of one homogeneous scene, from the
    scatter between the cells (an upper bound for photons spread over cells)."""
    cells = np.asarray(cells, np.float64).ravel()
    return math.sqrt(cells.size * cells.var(ddof=1))


@pytest.mark.parametrize("reflectance", [0.0, 0.35, 1.0])
@pytest.mark.parametrize("zenith", [0.0, 40.0])
def test_lambertian_ground_closes_energy_and_matches_its_brf(vora, photons, reflectance, zenith):
    scene, cos_sun = lambertian_ground(photons, reflectance, zenith)
    views = np.float32([[0, 0, 1], [math.sin(0.8), 0, math.cos(0.8)], [0, 0, -1]])
    incident = 1000.0 * cos_sun * 16.0
    result = vora.simulate_forward_cpu(scene, 2, 2, LAYERS, num_photons=20000, brf_directions=views.ravel(),
                                       num_brf_dirs=3)
    assert result["grid"].shape == (1, 2, 2, 1)
    assert result["grid"].sum() == pytest.approx((1 - reflectance) * incident, rel=1e-5, abs=1e-3)
    assert result["albedo"][0] == pytest.approx(reflectance * incident, rel=1e-5, abs=1e-3)
    brf = reflectance / math.pi * incident * np.array([1.0, math.cos(0.8), 0.0])
    np.testing.assert_allclose(result["brf"][:, 0], brf, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("zenith", [0.0, 30.0, 60.0])
def test_rpv_plane_absorbs_what_it_does_not_reflect(vora, zenith):
    scene = vora.EmbreeSceneManager()
    incident = rpv.rpv_plane(scene, zenith)
    n = 20000
    result = vora.simulate_forward_cpu(scene, 1, 1, LAYERS, n, 1, brf_directions=np.float32([0, 0, 1]),
                                       num_brf_dirs=1, max_depth=8)
    # Without media the upward escapes are counted in albedo only.
    rpv.assert_plane_balance(zenith, n, incident, result["grid"].sum(), result["albedo"][0])


@pytest.mark.parametrize("walk", ["forward", "flux"])
def test_canopy_with_rpv_surfaces_and_leaves_closes_its_energy_balance(vora, walk):
    scene = vora.EmbreeSceneManager()
    incident = rpv.rpv_canopy(scene)
    if walk == "forward":
        result = vora.simulate_forward_cpu(scene, 2, 2, np.float32([-1.0, 3.0]), 10000, 1, max_depth=200,
                                           terrain_instance_id=0)
    else:
        result = vora.simulate_flux_cpu(scene, 2, 2, 10000, 1, max_depth=200)
    rpv.assert_canopy_balance(result, incident, result["grid"].sum() + result["terrain"][0])


def test_thin_leaf_sheet_over_soil_matches_the_adding_method(hooks, photons):
    r, rb, t, soil = 0.4, 0.3, 0.35, 0.25
    size = 40.0
    s = photons.new()
    s.add(photons.rectangle(0, 0, size, size, 0.0), s.lambertian(soil))
    s.add(photons.rectangle(0, 0, size, size, 1.0), s.thin_leaf(r, rb, t))
    s.sun(0.0, irradiance=1.0)
    s.scene.set_measurement_plane(1.0)
    s.periodic(size)
    scene = s.build()
    # Deep paths without roulette: every photon's energy ends absorbed or escaped.
    result = hooks.render_forward(scene, 4, 4, [-0.5, 0.5, 1.5], 40000, brf_directions=[0, 0, 1], max_depth=200,
                                  rr_depth=200)
    incident = size * size
    soil_cells, leaf_cells = result["grid"][0].ravel() / incident, result["grid"][1].ravel() / incident
    escaped = result["albedo"][0] / incident
    assert soil_cells.sum() + leaf_cells.sum() + escaped == pytest.approx(1.0, abs=5e-4)

    below = t / (1 - soil * rb)
    expected = {"leaf": (1 - r - t) + soil * below * (1 - rb - t), "soil": (1 - soil) * below,
                "escaped": r + soil * below * t}
    measured = {"leaf": (leaf_cells.sum(), cell_sigma(leaf_cells)), "soil": (soil_cells.sum(), cell_sigma(soil_cells)),
                "escaped": (escaped, cell_sigma(leaf_cells + soil_cells))}
    for name, (value, sigma) in measured.items():
        assert abs(value - expected[name]) < 4 * sigma, name


def turbid_slab(photons, leaf_reflectance, leaf_transmittance, ground_reflectance, lad, height, zenith, size=10.0,
                sky=None):
    """A spherical-leaf slab from z = 0.5 to 0.5 + height over a ground; the slab
    box fills the tile, its sides in the tile faces, where a path goes on in the next tile's slab (a box reaching
    past the tile would overlap its copies there, which add their extinction)."""
    s = photons.new()
    ground = s.add(photons.rectangle(0, 0, size, size, 0.0), s.lambertian(ground_reflectance))
    leaves = s.thin_leaf(leaf_reflectance, leaf_reflectance, leaf_transmittance)
    s.add(photons.box((0, 0, 0.5), (size, size, 0.5 + height)), leaves)
    s.turbid(leaves, lad)
    s.scene.set_measurement_plane(0.5 + height)
    cos_sun = s.sun(zenith)
    if sky is not None:
        s.scene.set_sky(s.values(sky))
    s.periodic(size)
    return s, ground, leaves, cos_sun


@pytest.mark.parametrize("zenith", [0.0, 35.0])
def test_black_turbid_slab_transmits_by_beers_law(hooks, photons, zenith):
    lad, height = 0.8, 1.5
    s, ground, _, cos_sun = turbid_slab(photons, 0.0, 0.0, 0.0, lad, height, zenith)
    scene = s.build()
    n = 20000
    result = hooks.render_forward(scene, 1, 1, [0.0, 0.25, 3.0], n, per_leaf=True, terrain_instance_id=ground)
    incident = result["incident"][0]
    assert incident == pytest.approx(1000.0 * cos_sun * 100.0, rel=1e-5)
    reaching = math.exp(-0.5 * lad * height / cos_sun)
    transmitted = result["terrain"][0] / incident
    assert abs(transmitted - reaching) < 4 * math.sqrt(reaching * (1 - reaching) / n)
    medium = result["leaf"][-1, 0]
    assert (result["terrain"][0] + medium) / incident == pytest.approx(1.0, abs=1e-5)
    assert result["grid"].sum() == pytest.approx(medium, rel=1e-5)
    assert result["escaped"][0] == 0.0


@pytest.mark.parametrize("renderer", ["forward", "flux"])
def test_turbid_canopy_closes_energy_per_photon(hooks, photons, renderer):
    s, ground, _, _ = turbid_slab(photons, 0.3, 0.2, 0.2, 1.0, 1.0, 30.0, sky=40.0)
    s.add(photons.rectangle(2, 2, 4, 4, 2.0), s.lambertian(0.4))
    scene = s.build()
    assert ground == 0
    if renderer == "forward":
        result = hooks.render_forward(scene, 3, 3, [0.0, 0.25, 3.0], 4000, per_leaf=True, prob_sun=0.6,
                                      max_depth=400, rr_depth=400, terrain_instance_id=ground)
    else:
        result = hooks.render_flux(scene, 3, 3, 4000, prob_sun=0.6, max_depth=400, rr_depth=400)
    incident = result["incident"][0]
    absorbed = result["grid"].sum() + result["terrain"][0]
    assert absorbed + result["escaped"][0] == pytest.approx(incident, rel=1e-5)
    np.testing.assert_allclose(result["grid_direct"] + result["grid_diffuse"], result["grid"], rtol=1e-5, atol=1e-3)
    assert result["grid_direct"].sum() > 0 and result["grid_diffuse"].sum() > 0
    # Triangles: ground (not tallied, it is the terrain), 12 boundary faces, the roof; then the medium.
    leaf = result["leaf"][:, 0]
    assert leaf.shape == (2 + 12 + 2 + 1,)
    assert np.all(leaf[:14] == 0) and leaf[14:16].sum() > 0
    assert leaf.sum() == pytest.approx(result["grid"].sum(), rel=1e-5)


def directional_sky_table(column):
    """A sky bright only around one azimuth column (11.25 degree steps from -y towards +x)."""
    table = np.zeros((16, 32), np.float32)
    table[:, column] = 100.0
    return table


def sky_moments(table):
    """Integrals of L cos and L^2 cos over the sky hemisphere of the bilinearly
    interpolated table, by quadrature: the irradiance on a horizontal plane, and
    the second moment of a cosine-sampled photon's weight pi L (divided by pi)."""
    theta = (np.arange(4000) + 0.5) * (math.pi / 2) / 4000
    phi = (np.arange(1024) + 0.5) * 2 * math.pi / 1024
    v = np.minimum(theta * (2 / math.pi) * 15, 15.0)
    i = np.minimum(v.astype(int), 14)
    f = v - i
    a = phi * 32 / (2 * math.pi)
    j = a.astype(int) % 32
    fa = a - np.floor(a)
    t = table.astype(np.float64)
    row = lambda r: t[r][:, j] + (t[r][:, (j + 1) % 32] - t[r][:, j]) * fa
    radiance = (1 - f)[:, None] * row(i) + f[:, None] * row(i + 1)
    weight = (np.cos(theta) * np.sin(theta) * (math.pi / 2 / 4000) * (2 * math.pi / 1024))[:, None]
    return float((radiance * weight).sum()), float((radiance**2 * weight).sum())


def test_sky_photons_arrive_from_the_bright_azimuth(hooks, photons):
    # The sky shines from +x (azimuth 90 degrees); a black wall at x = 4 must shade
    # the ground on its -x side and leave the +x side lit.
    s = photons.new()
    black = s.lambertian(0.0)
    s.add(photons.rectangle(0, 0, 8, 8, 0.0), black)
    s.add(photons.wall(4.0, 0, 8, 0.0, 2.0), black)
    s.sun(0.0)
    table = directional_sky_table(8)
    s.scene.set_directional_sky(s.values(*table.ravel()))
    s.scene.set_measurement_plane(2.0)
    s.periodic(8.0)
    scene = s.build()
    n = 40000
    result = hooks.render_forward(scene, 8, 1, [-1.0, 0.01, 3.0], n, prob_sun=0.0)
    ground = result["grid"][0, 0, :, 0]
    assert ground[3] < 0.25 * ground[4]
    irradiance, second = sky_moments(table)
    sigma = math.sqrt((math.pi * second - irradiance**2) / n)
    assert abs(result["grid"].sum() / 64.0 - irradiance) < 4 * sigma


def test_box_sky_light_enters_side_faces_only_from_above_the_horizon(vora, photons):
    # Outside a tile, sky photons enter every face of the scene box; a uniform sky
    # lights a side face with half the radiance-weighted solid angle of the top.
    s = photons.new()
    boundary = s.lambertian(0.0)
    s.add(photons.box((0, 0, 0), (4, 4, 2)), boundary)
    s.turbid(boundary, 0.0)
    s.sun(0.0)
    s.scene.set_sky(s.values(10.0))
    s.scene.set_sensor(0, 8, 8, 4.0, 4.0, np.eye(4, dtype=np.float32).ravel())
    scene = s.build()
    n = 20000
    result = vora.simulate_forward_cpu(scene, 1, 1, LAYERS, num_photons=n, prob_sun=0.0)
    carrying = result["incident"][0] / (math.pi * 10.0 * 48.0)
    expected = (16 + 8 + 8) / 48
    assert abs(carrying - expected) < 4 * math.sqrt(expected * (1 - expected) / n)


def test_terrain_and_layers_take_the_hits_below_and_above(hooks, photons):
    s = photons.new()
    ground = s.add(photons.rectangle(0, 0, 4, 4, 0.0), s.lambertian(0.0))
    s.add(photons.rectangle(0, 0, 2, 4, 3.0), s.lambertian(0.0))
    s.sun(0.0)
    s.periodic(4.0)
    s.scene.set_measurement_plane(3.0)
    scene = s.build()
    layers = [0.5, 1.0, 2.0]
    plain = hooks.render_forward(scene, 2, 1, layers, 4000)
    grid = plain["grid"][:, 0, :, 0]
    # The ground (z = 0, below the layers) counts in layer 0, the roof (z = 3, above) in the top layer.
    assert grid[0, 0] == 0 and grid[0, 1] > 0 and grid[1, 0] > 0 and grid[1, 1] == 0
    assert grid.sum() == pytest.approx(16000.0, rel=1e-5)
    with_terrain = hooks.render_forward(scene, 2, 1, layers, 4000, terrain_instance_id=ground)
    assert with_terrain["terrain"][0] == pytest.approx(grid[0, 1], rel=1e-5)
    assert with_terrain["grid"][0].sum() == 0


def test_results_do_not_depend_on_the_worker_count(hooks, photons):
    s, ground, _, _ = turbid_slab(photons, 0.3, 0.2, 0.2, 1.0, 1.0, 30.0, sky=40.0)
    s.add(photons.rectangle(2, 2, 4, 4, 2.0), s.lambertian(0.4))
    scene = s.build()
    args = dict(per_leaf=True, prob_sun=0.6, brf_directions=[0, 0, 1, 0.6, 0, 0.8], terrain_instance_id=ground)
    one = hooks.render_forward(scene, 3, 3, [0.0, 1.0, 3.0], 3000, num_threads=1, **args)
    many = hooks.render_forward(scene, 3, 3, [0.0, 1.0, 3.0], 3000, num_threads=4, **args)
    assert list(one) == list(many)
    for key in one:
        if key != "_execution":
            np.testing.assert_allclose(one[key], many[key], rtol=1e-6, err_msg=key)


@pytest.mark.parametrize("repetitions", [0, 3])
def test_peel_off_grids_leave_the_result_unchanged(hooks, photons, repetitions):
    """Peel-off rays answered by a grid along each view direction give the
    result of tracing every one alone, bit for bit (one worker: the sums keep
    their order)."""
    s = photons.new()
    s.add(photons.rectangle(0, 0, 4, 4, 0.0), s.lambertian(0.3))
    for x, y, z in [(0.5, 0.5, 0.6), (2.0, 1.0, 1.2), (1.0, 2.5, 0.9), (3.0, 3.0, 1.5)]:
        s.add(photons.rectangle(x, y, x + 0.7, y + 0.5, z), s.thin_leaf(0.4, 0.35, 0.4))
    s.add(photons.wall(2.5, 0.5, 2.0, 0.0, 1.0), s.lambertian(0.5))
    s.sun(35.0)
    s.periodic(4.0)
    scene = s.build()
    scene.set_repetitive(repetitions, 4.0, 4.0)
    views = [0, 0, 1, 0.6, 0, 0.8, -0.3, 0.5, 0.81, 0.2, 0.1, -0.97]
    results = [hooks.render_forward(scene, 3, 3, [0.0, 1.0, 2.0], 20000, per_leaf=True, brf_directions=views,
                                    num_threads=1, shortcuts=shortcuts) for shortcuts in ("always", "none")]
    for key in results[0]:
        if key != "_execution":
            assert np.array_equal(results[0][key], results[1][key]), key
    assert (results[0]["brf"][:3] > 0).all()


def test_result_keys_shapes_and_identity(vora, photons):
    scene, _ = lambertian_ground(photons, 0.3, 20.0)
    plain = vora.simulate_forward_cpu(scene, 3, 2, np.float32([0, 1, 2]), num_photons=100, num_bands=1)
    assert list(plain) == ["grid", "escaped", "incident", "_execution"]
    assert plain["grid"].shape == (2, 2, 3, 1) and plain["grid"].dtype == np.float32
    assert plain["_execution"] == {"backend": "embree", "workflow": "optical_forward",
                                   "executor": "embree.cpu.optical_forward", "native": True}
    brf = vora.simulate_forward_cpu(scene, layer_heights=LAYERS, num_photons=100, per_leaf=True,
                                    brf_directions=np.float32([0, 0, 1, 0, 0.6, 0.8]), num_brf_dirs=2,
                                    terrain_instance_id=0)
    assert list(brf) == ["grid", "leaf", "brf", "albedo", "terrain", "escaped", "incident", "_execution"]
    assert brf["brf"].shape == (2, 1) and brf["leaf"].shape == (2, 1)
    assert brf["_execution"]["workflow"] == "optical_brf"
    assert brf["_execution"]["executor"] == "embree.cpu.optical_brf"


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(layer_heights=np.float32([0.0])), RuntimeError, "layer_heights must have at least 2 entries"),
    (dict(layer_heights=np.zeros((2, 2), np.float32)), ValueError, "incorrect number of dimensions"),
    (dict(nx=0), ValueError, "forward grid dimensions must be positive"),
    (dict(ny=-3), ValueError, "forward grid dimensions must be positive"),
    (dict(nx=65536, ny=65536), OverflowError, "forward grid element count exceeds signed device index range"),
    (dict(nx=46341, ny=46341), OverflowError, "forward grid element count exceeds signed device index range"),
    (dict(num_bands=0), ValueError, "Embree forward band count must be positive"),
    (dict(num_bands=4), ValueError, r"num_bands \(4\) must equal the scene's band count \(1\)"),
    (dict(num_photons=-5), ValueError, "Embree forward photon count must not be negative"),
    (dict(num_brf_dirs=2, brf_directions=np.float32([0, 0, 1])), ValueError,
     r"brf_directions must be a flat array with num_brf_dirs \* 3 values"),
    (dict(num_brf_dirs=1), ValueError, r"brf_directions must be a flat array with num_brf_dirs \* 3 values"),
    (dict(num_brf_dirs=1, brf_directions=np.float32([0, np.nan, 1])), ValueError,
     "brf_directions contains a non-finite value"),
    (dict(num_brf_dirs=1, brf_directions=np.zeros((1, 3), np.float32)), ValueError, "incorrect number of dimensions"),
])
def test_refused_arguments(vora, photons, kwargs, error, message):
    scene, _ = lambertian_ground(photons, 0.3, 20.0)
    args = dict(layer_heights=LAYERS, num_photons=10)
    with pytest.raises(error, match=message):
        vora.simulate_forward_cpu(scene, **{**args, **kwargs})


def test_no_photons_return_zero_tallies_without_progress(vora, photons):
    scene, _ = lambertian_ground(photons, 0.3, 20.0)
    calls = []
    out = vora.simulate_forward_cpu(scene, 2, 2, LAYERS, num_photons=0, per_leaf=True,
                                    brf_directions=np.float32([0, 0, 1]), num_brf_dirs=1, terrain_instance_id=0,
                                    progress=lambda *a: calls.append(a))
    assert list(out) == ["grid", "leaf", "brf", "albedo", "terrain", "escaped", "incident", "_execution"]
    assert out["grid"].shape == (1, 2, 2, 1)
    for key in ("grid", "leaf", "brf", "albedo", "terrain", "escaped", "incident"):
        assert out[key].size > 0 and not out[key].any(), key
    assert calls == []


def test_refuses_a_scene_without_extent(vora, photons):
    # Neither a tile nor an orthographic footprint: no grid to tally into.
    s = photons.new()
    s.add(photons.rectangle(0, 0, 4, 4, 0.0), s.lambertian(0.3))
    s.sun(0.0)
    scene = s.build()
    with pytest.raises(ValueError, match="^forward scene extent must be at least the minimum normalized float"
                       + re.escape(EXTENT_HINT) + "$"):
        vora.simulate_forward_cpu(scene, layer_heights=LAYERS, num_photons=10)


def test_refuses_an_unbuilt_scene_and_a_missing_layer_list(vora):
    scene = vora.EmbreeSceneManager()
    with pytest.raises(RuntimeError, match="build the scene"):
        vora.simulate_forward_cpu(scene, layer_heights=LAYERS, num_photons=10)
    with pytest.raises(TypeError):
        vora.simulate_forward_cpu(scene)


def test_max_depth_override_console_lines_and_progress(vora, photons, monkeypatch, capfd):
    scene, cos_sun = lambertian_ground(photons, 0.5, 0.0)
    calls = []
    views = np.float32([0, 0, 1])
    run = lambda: vora.simulate_forward_cpu(scene, 2, 2, LAYERS, num_photons=1000, brf_directions=views,
                                            num_brf_dirs=1, max_depth=1,
                                            progress=lambda *a: calls.append(a))
    single = run()
    out = capfd.readouterr().out
    assert single["albedo"][0] == 0.0
    assert re.fullmatch(r"Forward fPAR \(CPU\): 1000 photons, grid 2x2x1, 1 bands, \d+ threads\n", out)
    assert len(calls) == 1 and calls[0][:2] == (1000, 1000) and calls[0][2] >= 0.0

    monkeypatch.setenv("VORA_MAX_DEPTH", "5")
    deep = run()
    out = capfd.readouterr().out
    assert out.startswith("[CPU fwd] VORA_MAX_DEPTH=5\nForward fPAR (CPU): ")
    assert deep["albedo"][0] == pytest.approx(0.5 * 1000 * 16, rel=1e-5)

    monkeypatch.setenv("VORA_MAX_DEPTH", "0")
    assert run()["albedo"][0] == 0.0
    assert "VORA_MAX_DEPTH" not in capfd.readouterr().out


@pytest.mark.parametrize("sky,zenith,prob_sun,expected", [
    (None, 30.0, 1.0, 1000.0 * math.cos(math.radians(30)) * 16),
    (None, 30.0, 0.5, 1000.0 * math.cos(math.radians(30)) * 16),  # no source choice to weight for
    (None, 30.0, 0.0, 0.0),
    (20.0, 120.0, 0.5, math.pi * 20.0 * 16),                       # sun below the horizon: sky photons only
    (20.0, 89.7, 0.5, (1000.0 * math.cos(math.radians(89.7)) + math.pi * 20.0) * 16),  # a sun 0.3 degrees up lights too
])
def test_source_choice_carries_the_incident_energy(vora, photons, sky, zenith, prob_sun, expected):
    s = photons.new()
    s.add(photons.rectangle(0, 0, 4, 4, 0.0), s.lambertian(0.0))
    s.sun(zenith)
    if sky is not None:
        s.scene.set_sky(s.values(sky))
    s.periodic(4.0)
    n = 20000
    absorbed = vora.simulate_forward_cpu(s.build(), layer_heights=LAYERS, num_photons=n,
                                         prob_sun=prob_sun)["grid"].sum()
    sigma = expected * math.sqrt(1.0 / n) if sky is not None else 1e-5 * expected
    assert abs(absorbed - expected) <= 4 * sigma


@pytest.mark.parametrize("renderer, key", [("forward", "albedo"), ("flux", "upwelling")])
@pytest.mark.parametrize("turbid", [False, True], ids=["surfaces", "turbid"])
def test_photons_above_a_periodic_scene_stop_crossing_tiles(vora, hooks, photons, turbid, renderer, key):
    """A photon leaving the tile above the scene heading up meets nothing in any
    further tile: many repetitions cost no more rays and change no tally. The
    turbid walk once wrapped such photons up to the repetition count, looking for
    the media enclosing them at every tile face."""
    queries, tally = {}, {}
    for repetitions in (5, 100):
        s = photons.new()
        s.add(photons.rectangle(0, 0, 4.0, 4.0, 0.0), s.lambertian(0.4))
        if turbid:
            leaves = s.thin_leaf(0.4, 0.4, 0.3)
            s.add(photons.box((1.0, 1.0, 0.0), (2.0, 2.0, 0.5)), leaves)
            s.turbid(leaves, 2.0)
        else:
            s.add(photons.box((1.0, 1.0, 0.0), (2.0, 2.0, 0.5)), s.lambertian(0.6))
        s.sun(30.0)
        s.periodic(4.0, repetitions)
        scene = s.build()
        before = hooks.ray_query_count()
        if renderer == "forward":
            result = hooks.render_forward(scene, 2, 2, LAYERS, 4000, brf_directions=[0, 0, 1])
        else:
            result = hooks.render_flux(scene, 2, 2, 4000)
        tally[repetitions] = result[key]
        queries[repetitions] = hooks.ray_query_count() - before
    assert queries[100] < 1.2 * queries[5]
    np.testing.assert_allclose(tally[100], tally[5], rtol=0.02)


@pytest.mark.parametrize("renderer", ["forward", "flux"])
def test_per_triangle_tallies_do_not_grow_with_the_worker_count(vora, hooks, photons, peak_memory_growth, renderer):
    bands = 4
    scene = vora.EmbreeSceneManager()
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.float32([0.1] * 3 * bands + [1.0] * bands))  # leaf r, rb, t; sun
    leaves = scene.add_material(13, 0, [0.1, 0.1])
    ground = vora.make_ground_plane(50.0, 50.0, 0, 100.0 / 360)  # 259,200 triangles
    scene.add_instance(scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], leaves), 50, 50, 0)
    vertices, triangles = photons.box((-1, -1, 0.5), (101, 101, 1.0))
    scene.add_instance(scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, leaves))
    # The flux render keeps per-triangle tallies with a turbid medium.
    scene.set_optical_turbid_media([0.5], [0], [1], [0.05], [0])
    scene.set_emitter(0, np.float32([0, 0, 1]), 3 * bands)
    scene.set_repetitive(1, 100.0, 100.0)
    scene.build()
    one_copy_kib = scene.n_primitives() * bands * 8 / 1024
    if renderer == "forward":
        run = lambda: hooks.render_forward(scene, 1, 1, [0.0, 2.0], 2000, num_bands=bands, per_leaf=True,
                                           num_threads=8)
    else:
        run = lambda: hooks.render_flux(scene, 1, 1, 2000, num_bands=bands, num_threads=8)
    # One shared tally and its float copy, with room to spare: not eight copies.
    assert peak_memory_growth(run) < 3 * one_copy_kib


@pytest.mark.parametrize("repetitions, zenith", [
    (0, 0.0), (0, 40.0), (100, 0.0),
    (100, 40.0),
])
def test_black_crown_over_black_ground_closes_energy(hooks, photons, repetitions, zenith):
    """A 1 m x 1 m x 0.5 m black crown on a 10 m tile over black ground: 6 m x 6 m
    outside a tiling (count 0, box emission), the whole tile inside one."""
    s = photons.new()
    black = s.lambertian(0.0)
    edge = (2.0, 8.0) if repetitions == 0 else (0.0, 10.0)
    ground = s.add(photons.rectangle(edge[0], edge[0], edge[1], edge[1], 0.0), black)
    s.add(photons.box((4.5, 4.5, 1.0), (5.5, 5.5, 1.5)), black)
    cos_sun = s.sun(zenith, azimuth_deg=30.0)
    sin_sun = math.sqrt(1.0 - cos_sun * cos_sun)
    side = sin_sun * (math.cos(math.radians(30.0)) + math.sin(math.radians(30.0)))
    s.periodic(10.0, repetitions)
    s.scene.set_measurement_plane(1.5)
    n = 200000
    result = hooks.render_forward(s.build(), 1, 1, [0.0, 2.0], n, terrain_instance_id=ground)
    crown, terrain = result["grid"].sum(), result["terrain"][0]
    if repetitions == 0:
        # The scene box (6 m x 6 m x 1.5 m) as the sun sees it; some side photons pass beside the ground.
        incident = 1000.0 * (36.0 * cos_sun + 9.0 * side)
        assert crown + terrain <= incident * (1 + 1e-6)
        if zenith == 0.0:
            assert crown + terrain == pytest.approx(incident, rel=1e-6)
    else:
        # Every photon ends on the ground or the crown of some tile.
        incident = 1000.0 * cos_sun * 100.0
        assert crown + terrain == pytest.approx(incident, rel=1e-6)
    # The crown's shadow, cos_sun m^2 of top and 0.5 m high sides, bounds what it absorbs.
    shadow = 1000.0 * (cos_sun + 0.5 * side)
    share = shadow / incident
    assert abs(crown / incident - share) < 4 * math.sqrt(share * (1 - share) / n)


@pytest.mark.parametrize("kind", ["plane", "box", "slab"])
@pytest.mark.parametrize("renderer", ["forward", "flux"])
def test_grid_without_a_tile_holds_only_its_own_cells(vora, untiled, kind, renderer):
    """The ground reaches past the grid: each cell holds what lands in its own
    footprint, whatever is absorbed beside the grid."""
    scene = vora.EmbreeSceneManager()
    expected = untiled.closed_form(scene, kind)
    n = 100000
    if renderer == "forward":
        grid = vora.simulate_forward_cpu(scene, 2, 2, untiled.LAYERS, n)["grid"]
        untiled.agree_with_closed_form(grid, expected.grid, expected.photon_power(n))
    else:
        result = vora.simulate_flux_cpu(scene, 2, 2, n, 1)
        for key in ("downwelling", "upwelling"):
            untiled.agree_with_closed_form(result[key], getattr(expected, key), expected.photon_power(n))


@pytest.mark.parametrize("kind", ["plane", "black", "box", "slab"])
@pytest.mark.parametrize("renderer", ["forward", "flux"])
def test_totals_without_a_tile_count_the_photons_launched(vora, untiled, kind, renderer):
    """A sky that no photon leaves (prob_sun 1) adds nothing; every launched photon
    ends absorbed or escaped, and a black scene lets none escape."""
    scene = vora.EmbreeSceneManager()
    # Totals come with optical turbid media: the slab has its own, the others one that nothing uses.
    expected = untiled.closed_form(scene, kind, sky=100.0, unused_medium=kind != "slab")
    n = 4000
    if renderer == "forward":
        result = vora.simulate_forward_cpu(scene, 2, 2, untiled.LAYERS, n, per_leaf=True, terrain_instance_id=0)
        # The triangles and the medium hold what was absorbed beside the grid too.
        absorbed = result["terrain"][0] + result["leaf"].sum()
        assert absorbed + result["escaped"][0] == pytest.approx(result["incident"][0], rel=1e-6)
    else:
        result = vora.simulate_flux_cpu(scene, 2, 2, n, 1)
    assert result["incident"][0] == pytest.approx(expected.incident, rel=1e-6)
    if expected.escaped is not None:
        assert result["escaped"][0] == pytest.approx(expected.escaped, rel=1e-6, abs=0.0)

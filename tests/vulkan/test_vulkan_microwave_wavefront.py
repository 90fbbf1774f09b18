import cmath
import math
import re

import numpy as np
import pytest

R = 11  # incidence cosines 0, 0.1, ..., 1
COSINES = np.linspace(0.0, 1.0, R).astype(np.float32)
FREQUENCY = 1.4e9


def soil_vector(moisture=0.2, temperature=290.0):
    # sand, clay, moisture, roughness, exponents v and h, mixing, surface and deep temperature, model, rms height
    return np.float32([0.5, 0.2, moisture, 0, 0, 0, 0, temperature, temperature, 1, 0.01, 0])


def ground(vk_scene, height=0.0):
    vk_scene.set_num_bands(1)
    vk_scene.upload_spectral_params(np.float32([0.3]))
    vk_scene.add_material(0, 0)
    v = np.float32([[-50, -50, height], [50, -50, height], [50, 50, height], [-50, 50, height]])
    vk_scene.add_instance(vk_scene.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)),
                                            np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0, 0.0)
    vk_scene.build()
    return vk_scene


def tables(vora, soils):
    passive = np.concatenate([vora._evaluate_microwave_soil(FREQUENCY, s, COSINES, False) for s in soils])
    active = np.concatenate([vora._evaluate_microwave_soil(FREQUENCY, s, COSINES, True) for s in soils])
    smooth = np.concatenate([vora._evaluate_microwave_soil_reflectivity(FREQUENCY, s, COSINES) for s in soils])
    return passive.ravel(), active.ravel(), smooth.ravel()


def run(vk, vora, origins, directions, soils=(soil_vector(),), active=False, max_depth=4, air=280.0, tau=0.05,
        **override):
    passive_t, active_t, smooth_t = tables(vora, soils)
    s = len(soils)
    args = dict(active_mode=active, max_depth=max_depth, air_temperature=air, atmosphere_tau=tau, soil_count=s,
                vegetation_count=0, trunk_count=0, response_table_size=R, origins=origins, directions=directions,
                material_map=np.int32([0]), passive_soil_table=passive_t, active_soil_table=active_t,
                smooth_soil_table=smooth_t, vegetation_parameters=np.float32([]), trunk_parameters=np.float32([]),
                trunk_response_table=np.float32([]), trunk_dihedral_scattering=np.float32([]),
                dihedral_ground_table=np.zeros(2 * R * s, np.float32), lut_info=np.uint32([]),
                mueller_lut=np.float32([]), cosine_cdf=np.float32([]), azimuth_cdf=np.float32([]))
    args.update(override)
    return vk.run_microwave_wavefront(**args)


def nadir_rays(n, height=10.0):
    origins = np.float32([[x, 0.0, height, 0.0] for x in np.linspace(-5, 5, n)])
    return origins, np.tile(np.float32([0, 0, -1, 0]), (n, 1))


@pytest.mark.parametrize("moisture", [0.05, 0.3])
def test_smooth_soil_at_nadir_emits_and_reflects_the_sky(vora, hooks, vk_scene, moisture):
    vk = ground(vk_scene)
    soil = soil_vector(moisture=moisture)
    origins, directions = nadir_rays(5)
    result = run(vk, vora, origins, directions, soils=(soil,), air=280.0, tau=0.05)
    assert result.shape == (5, 4)
    # Fresnel reflectivity at normal incidence of the soil model's permittivity.
    real, loss = hooks.soil_permittivity(1, FREQUENCY, 0.5, 0.2, moisture, 290.0)
    root = cmath.sqrt(complex(real, -loss))
    gamma = abs((1 - root) / (1 + root)) ** 2
    t_sky = 280.0 * (1.0 - np.exp(-0.05))
    expected = (1 - gamma) * 290.0 + gamma * t_sky
    np.testing.assert_allclose(result[:, 0], expected, rtol=2e-4)
    np.testing.assert_allclose(result[:, 1], expected, rtol=2e-4)
    np.testing.assert_array_equal(result[:, 2], 1.0)


def test_active_mode_returns_the_soil_backscatter(vora, vk_scene):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(3)
    result = run(vk, vora, origins, directions, active=True)
    nadir = vora._evaluate_microwave_soil(FREQUENCY, soil_vector(), np.float32([1.0]), True)[0]
    np.testing.assert_allclose(result, np.tile(nadir, (3, 1)), rtol=1e-5)


def test_no_rays_give_an_empty_result_whatever_the_tables(vora, vk_scene):
    vk = ground(vk_scene)
    empty = np.zeros((0, 4), np.float32)
    assert run(vk, vora, empty, empty, passive_soil_table=np.float32([1])).shape == (0, 4)
    # ... but not whatever the dimensions.
    with pytest.raises(ValueError, match="received invalid dimensions"):
        run(vk, vora, empty, empty, response_table_size=1, soil_count=0)


G = R  # one soil


@pytest.mark.parametrize("override, error, message", [
    (dict(max_depth=0), ValueError, "received invalid dimensions"),
    (dict(response_table_size=1), ValueError, "received invalid dimensions"),
    (dict(trunk_count=-1), ValueError, "received invalid dimensions"),
    (dict(passive_soil_table=np.zeros(4 * G - 1, np.float32)), ValueError, "soil response tables have invalid sizes"),
    (dict(active_soil_table=np.zeros(4 * G + 4, np.float32)), ValueError, "soil response tables have invalid sizes"),
    (dict(smooth_soil_table=np.zeros(G, np.float32)), ValueError, "soil response tables have invalid sizes"),
    (dict(dihedral_ground_table=np.float32([])), ValueError, "soil response tables have invalid sizes"),
    (dict(vegetation_count=1), ValueError, "vegetation/trunk data has invalid sizes"),
    (dict(trunk_count=1, trunk_parameters=np.zeros(8, np.float32), lut_info=np.zeros(8, np.uint32),
          trunk_response_table=np.zeros(4 * R, np.float32)), ValueError, "vegetation/trunk data has invalid sizes"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, np.float32), lut_info=np.zeros(4, np.uint32)),
     ValueError, "vegetation/trunk data has invalid sizes"),
    (dict(material_map=np.int32([])), ValueError, "material map does not cover scene materials"),
])
def test_refused_sizes(vora, vk_scene, override, error, message):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(2)
    with pytest.raises(error, match=message):
        run(vk, vora, origins, directions, **override)


def test_ray_array_shapes_are_checked(vora, vk_scene):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(2)
    with pytest.raises(ValueError, match="origins and directions must have shape \\(N, 4\\)"):
        run(vk, vora, origins[:, :3], directions[:, :3])
    with pytest.raises(ValueError, match="origins and directions must have shape \\(N, 4\\)"):
        run(vk, vora, origins, directions[:1])


def test_unbuilt_scene_is_refused(vora, vk_scene):
    origins, directions = nadir_rays(1)
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before microwave transport"):
        run(vk_scene, vora, origins, directions)


# ---- vegetation, trunks, tiling --------------------------------------------

import microwave_tables as mt  # noqa: E402


def fresnel(mu, eps):
    w = cmath.sqrt(eps - (1 - mu * mu))
    return abs((mu - w) / (mu + w)) ** 2, abs((eps * mu - w) / (eps * mu + w)) ** 2


def soil_gamma(hooks, mu, moisture=0.2, temperature=290.0):
    real, loss = hooks.soil_permittivity(1, FREQUENCY, 0.5, 0.2, moisture, temperature)
    return fresnel(mu, complex(real, -loss))


def plate(size, height, material):
    v = np.float32([[-size, -size, height], [size, -size, height], [size, size, height], [-size, size, height]])
    return v, np.int32([[0, 1, 2], [0, 2, 3]]), material


def prism(radius, height, material, sides=16):
    # Faces centred on the azimuths 2 pi i / sides: one faces -x.
    angles = (np.arange(sides) + 0.5) * 2 * np.pi / sides
    ring = np.stack([radius * np.cos(angles), radius * np.sin(angles)], axis=1)
    v = np.float32([[x, y, z] for z in (0.0, height) for x, y in ring])
    tris = [[i, (i + 1) % sides, sides + i] for i in range(sides)]
    tris += [[(i + 1) % sides, sides + (i + 1) % sides, sides + i] for i in range(sides)]
    return v, np.int32(tris), material


def build(vk, parts, materials=3, repetitive=None):
    vk.set_num_bands(1)
    vk.upload_spectral_params(np.float32([0.3]))
    for _ in range(materials):
        vk.add_material(0, 0)
    for vertices, triangles, material in parts:
        mesh = vk.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, material)
        vk.add_instance(mesh, 0.0, 0.0, 0.0)
    if repetitive:
        vk.set_repetitive(*repetitive)
    vk.build()
    return vk


FINE = 101  # cosines 0, 0.01, ..., 1: 0.75 and 0.8 are nodes


def run_scene(vk, vora, origins, directions, soils, vegetation=(), trunks=(), luts=(), material_map=(0, 1, 2),
              dihedral=None, **override):
    passive, active, smooth, ground_t = mt.soil_tables(vora, FREQUENCY, soils, FINE)
    info, mueller, cosine, azimuth = mt.lut_arrays(list(luts) or [None] * (len(vegetation) + len(trunks)))
    args = dict(active_mode=False, max_depth=4, air_temperature=280.0, atmosphere_tau=0.05, soil_count=len(soils),
                vegetation_count=len(vegetation), trunk_count=len(trunks), response_table_size=FINE,
                origins=origins, directions=directions, material_map=np.int32(material_map),
                passive_soil_table=passive, active_soil_table=active, smooth_soil_table=smooth,
                vegetation_parameters=np.float32([[*v, 0, 0, 0, 0, 0] for v in vegetation]).ravel(),
                trunk_parameters=np.float32([[*t[:7], 0] for t in trunks]).ravel(),
                trunk_response_table=mt.trunk_response(vora, FREQUENCY, trunks, FINE),
                trunk_dihedral_scattering=(np.zeros(131584 * len(trunks), np.float32) if dihedral is None
                                           else dihedral),
                dihedral_ground_table=ground_t, lut_info=info, mueller_lut=mueller, cosine_cdf=cosine,
                azimuth_cdf=azimuth)
    args.update(override)
    return vk.run_microwave_wavefront(**args)


def rays_along(direction, targets, distance=20.0, seeds=None):
    d = np.float32(direction) / np.linalg.norm(direction)
    targets = np.float32(targets)
    origins = np.concatenate([targets - distance * d, np.zeros((len(targets), 1), np.float32)], axis=1)
    if seeds is not None:
        origins[:, 3] = seeds
    return origins.astype(np.float32), np.tile(np.float32([*d, 0]), (len(targets), 1))


OBLIQUE = (0.6, 0.0, -0.8)  # cosine 0.8, a node of the response tables


@pytest.mark.parametrize("tau, omega, t_veg", [(0.0, 0.0, 300.0), (0.3, 0.1, 300.0), (1.2, 0.05, 300.0),
                                               (0.3, 0.1, 240.0)])   # a winter canopy
def test_vegetation_layer_follows_the_zero_order_model(vora, hooks, vk_scene, tau, omega, t_veg):
    vk = build(vk_scene, [plate(50, 0.0, 0), plate(50, 2.0, 1)], materials=2)
    origins, directions = rays_along(OBLIQUE, [[x, 0.0, 0.0] for x in (-3.0, 0.0, 4.0)])
    t_soil, air, atm = 290.0, 280.0, 0.05
    out = run_scene(vk, vora, origins, directions, [soil_vector()], vegetation=[(tau, omega, t_veg)],
                    material_map=(0, 1), air_temperature=air, atmosphere_tau=atm)
    t = np.exp(-tau / 0.8)
    layer = (1 - omega) * (1 - t) * t_veg
    sky = air * (1 - np.exp(-atm / 0.8))
    for column, gamma in enumerate(soil_gamma(hooks, 0.8)):
        expected = layer + t * ((1 - gamma) * t_soil + gamma * (layer + t * sky))
        np.testing.assert_allclose(out[:, column], expected, rtol=2e-4)
    np.testing.assert_array_equal(out[:, 2], 3.0)  # layer, soil, layer


def test_active_vegetation_layer_adds_its_volume_backscatter(vora, vk_scene):
    vk = build(vk_scene, [plate(50, 0.0, 0), plate(50, 2.0, 1)], materials=2)
    origins, directions = nadir_rays(3)
    tau, omega = 0.4, 0.3
    block = [[0.9, 0.2], [0.1, 0.8]]  # (I_v, I_h) rows
    lut = mt.uniform_lut(3, 4, 8, block)
    out = run_scene(vk, vora, origins, directions, [soil_vector()], vegetation=[(tau, omega, 300.0)], luts=[lut],
                    material_map=(0, 1), active_mode=True, max_depth=1)
    soil = vora._evaluate_microwave_soil(FREQUENCY, soil_vector(), np.float32([1.0]), True)[0]
    t2 = np.exp(-2 * tau)
    volume = omega * (1 - t2) / 2 * np.float32([block[1][1], block[1][0], block[0][1], block[0][0]])
    np.testing.assert_allclose(out, np.tile(volume + t2 * soil, (3, 1)), rtol=1e-5)


def test_scattering_tables_keep_an_isothermal_scene_at_its_temperature(vora, vk_scene):
    # Soil, layers, trunk and sky at 290 K: whatever the paths, 290 K in both polarisations.
    trunk = np.float32([0.15, 8.0, 0.5, 290.0, 0, 0, 1])
    vk = build(vk_scene, [plate(50, 0.0, 0), plate(50, 2.0, 1), plate(50, 5.0, 1), prism(0.15, 8.0, 2)])
    n = 256
    rng = np.random.default_rng(3)
    d = rng.normal(size=(n, 3)).astype(np.float32)
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    origins = np.concatenate([rng.uniform(-1, 1, (n, 2)), rng.uniform(0.5, 7, (n, 1)),
                              np.arange(n)[:, None]], axis=1).astype(np.float32)
    luts = [mt.uniform_lut(5, 6, 4, [[0.7, 0.3], [0.3, 0.7]]), mt.uniform_lut(3, 4, 4, [[0.6, 0.4], [0.4, 0.6]])]
    out = run_scene(vk, vora, origins, np.concatenate([d, np.zeros((n, 1), np.float32)], axis=1),
                    [soil_vector()], vegetation=[(0.8, 0.6, 290.0)], trunks=[trunk], luts=luts,
                    air_temperature=290.0, atmosphere_tau=1e4, max_depth=8)
    np.testing.assert_allclose(out[:, :2], 290.0, rtol=1e-4)
    assert out[:, 2].max() > 3  # paths went through several surfaces


def test_scattering_follows_the_cosine_distribution(vora, vk_scene):
    # An opaque, purely scattering layer over nothing: rays scattered down see the
    # air temperature, rays scattered up an empty sky; the chance of down is the
    # mass of the downward cosine bins.
    vk = build(vk_scene, [plate(50, 0.0, 0)], materials=1)
    m, _, cdf_dphi = mt.uniform_lut(1, 4, 6, [[0.5, 0.5], [0.5, 0.5]])
    cdf_cts = np.float32([[0.4, 0.7, 0.9, 1.0]])  # bins over [-1, 1]: 0.7 of the mass downward
    n = 20000
    origins, directions = rays_along((0.3, 0.1, -1.0), np.zeros((n, 3)), distance=5.0, seeds=np.arange(n))
    args = dict(vegetation=[(50.0, 1.0, 300.0)], luts=[(m, cdf_cts, cdf_dphi)], material_map=(0,),
                soil_count=0, air_temperature=200.0, atmosphere_tau=1e-9)
    out = run_scene(vk, vora, origins, directions, [], **args)
    mean, error = out[:, 0].mean(), out[:, 0].std() / np.sqrt(n)
    assert abs(mean - 0.7 * 200.0) < 4 * error
    np.testing.assert_array_equal(out, run_scene(vk, vora, origins, directions, [], **args))


def test_passive_trunk_emits_and_reflects(vora, vk_scene):
    trunk = np.float32([0.15, 8.0, 0.45, 295.0, 0, 0, 1])
    vk = build(vk_scene, [prism(0.15, 8.0, 1)], materials=2)
    origins, directions = rays_along((1.0, 0.0, 0.0), [[-0.15 * np.cos(np.pi / 16), y, 3.0] for y in (-0.02, 0.02)])
    out = run_scene(vk, vora, origins, directions, [soil_vector()], trunks=[trunk], material_map=(0, 1),
                    air_temperature=270.0)
    bark = vora._evaluate_microwave_trunk(FREQUENCY, trunk, np.float32([1.0]))[0]
    # The mirror ray leaves horizontally and meets air-temperature surroundings.
    np.testing.assert_allclose(out[:, :2], np.tile(bark[:2] + bark[2:] * 270.0, (2, 1)), rtol=1e-5)


@pytest.mark.parametrize("layer_tau, layer_height", [(0.0, 6.0), (0.35, 6.0), (0.35, 1.5)])
def test_trunk_ground_double_bounce_matches_the_host_evaluator(vora, vk_scene, layer_tau, layer_height):
    # A layer above the trunk hit attenuates the way in, one below it the way to the ground.
    trunk = mt_trunk = np.float32([0.15, 8.0, 0.5, 293.0, 0, 0, 1])
    reference = soil_vector(moisture=0.3)
    reference[10] = 0.0
    scene_soil = soil_vector(moisture=0.15)
    scene_soil[10] = 0.004
    k, j = 192, 0  # incidence cosine 0.75, azimuth 0: nodes of the trunk table
    nodes = [(a, b) for a in (k - 1, k, k + 1) for b in (255, 0, 1)]
    dihedral = mt.trunk_dihedral(vora, FREQUENCY, mt_trunk, reference, nodes)
    d, g = mt.dihedral_directions([k], [j])
    parts = [plate(50, 0.0, 0), prism(0.15, 8.0, 2)] + ([plate(50, layer_height, 1)] if layer_tau else [])
    vk = build(vk_scene, parts)
    origins, directions = rays_along(d[0], [[-0.15 * np.cos(np.pi / 16), y, 3.0] for y in (-0.02, 0.0, 0.02)])
    out = run_scene(vk, vora, origins, directions, [scene_soil], vegetation=[(layer_tau, 0.0, 300.0)],
                    trunks=[trunk], dihedral=dihedral, active_mode=True, max_depth=1)
    expected = vora._evaluate_microwave_trunk_ground(FREQUENCY, scene_soil, trunk[:7], d, g,
                                                     np.float32([[0, 0, 1]]))[0]
    two_way = np.exp(-2 * layer_tau / 0.75)
    np.testing.assert_allclose(out[:, [0, 3]], np.tile(expected * two_way, (3, 1)), rtol=2e-4)
    np.testing.assert_array_equal(out[:, 1:3], 0.0)


def test_active_ray_goes_on_from_the_soil_with_the_smooth_reflectivity(vora, hooks, vk_scene):
    # Soil below a layer: the mirror ray meets the layer from below and adds its
    # backscatter times the two-way smooth reflectivity and transmissivities.
    vk = build(vk_scene, [plate(50, 0.0, 0), plate(50, 2.0, 1)], materials=2)
    origins, directions = rays_along(OBLIQUE, [[0.0, 0.0, 0.0]])
    block = [[1.0, 0.0], [0.0, 1.0]]
    tau, omega = 0.3, 0.4
    lut = mt.uniform_lut(3, 4, 4, block)
    one, two = (run_scene(vk, vora, origins, directions, [soil_vector()], vegetation=[(tau, omega, 300.0)],
                          luts=[lut], material_map=(0, 1), active_mode=True, max_depth=depth) for depth in (1, 2))
    t2 = np.exp(-2 * tau / 0.8)
    volume = omega * 0.8 * (1 - t2) / 2
    g_h, g_v = soil_gamma(hooks, 0.8)
    np.testing.assert_allclose(two[0] - one[0], t2 * volume * np.float32([g_h ** 2, 0, 0, g_v ** 2]),
                               rtol=2e-4, atol=1e-9)


def test_repetitive_scene_tiles_the_plate(vora, hooks, vk_scene):
    vk = build(vk_scene, [(np.float32([[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]]),
                           np.int32([[0, 1, 2], [0, 2, 3]]), 0)], materials=1, repetitive=(40, 10.0, 10.0))
    origins, directions = rays_along(OBLIQUE, [[-200.0, 5.0, 0.0], [333.0, -71.0, 0.0]])
    out = run_scene(vk, vora, origins, directions, [soil_vector()], material_map=(0,))
    sky = 280.0 * (1 - np.exp(-0.05 / 0.8))
    for column, gamma in enumerate(soil_gamma(hooks, 0.8)):
        np.testing.assert_allclose(out[:, column], (1 - gamma) * 290.0 + gamma * sky, rtol=2e-4)


@pytest.mark.parametrize("override", [
    dict(soil_count=0, passive_soil_table=np.float32([]), active_soil_table=np.float32([]),
         smooth_soil_table=np.float32([]), dihedral_ground_table=np.float32([]), material_map=np.int32([-1])),
    dict(vegetation_count=0, trunk_count=0),
])
def test_empty_kinds_are_accepted(vora, vk_scene, override):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(2)
    assert run(vk, vora, origins, directions, **override).shape == (2, 4)


T = 1  # one trunk, one vegetation record


def trunk_args(**changes):
    args = dict(vegetation_count=1, trunk_count=T, vegetation_parameters=np.float32([0, 0, 290, 0, 0, 0, 0, 0]),
                trunk_parameters=np.zeros(8 * T, np.float32), trunk_response_table=np.zeros(4 * R * T, np.float32),
                trunk_dihedral_scattering=np.zeros(131584 * T, np.float32), lut_info=np.zeros(16, np.uint32))
    args.update(changes)
    return args


@pytest.mark.parametrize("changes", [
    dict(vegetation_parameters=np.zeros(7, np.float32)),
    dict(trunk_parameters=np.zeros(16, np.float32)),
    dict(trunk_response_table=np.zeros(4 * R * T - 1, np.float32)),
    dict(trunk_dihedral_scattering=np.zeros(257 * 511, np.float32)),
    dict(lut_info=np.zeros(8, np.uint32)),
])
def test_refused_vegetation_and_trunk_sizes(vora, vk_scene, changes):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(2)
    assert run(vk, vora, origins, directions, **trunk_args()).shape == (2, 4)
    with pytest.raises(ValueError, match="Vulkan microwave vegetation/trunk data has invalid sizes"):
        run(vk, vora, origins, directions, **trunk_args(**changes))


LAYER = (0.3, 0.1, 300.0)   # nadir optical depth, single-scattering albedo, temperature (K)


@pytest.mark.parametrize("active", [False, True])
@pytest.mark.parametrize("override, layer, message", [
    (dict(air_temperature=20.0), LAYER, "air_temperature must be between 150 K and 400 K (got 20)"),   # Celsius
    (dict(air_temperature=float("inf")), LAYER, "air_temperature must be between 150 K and 400 K (got inf)"),
    (dict(air_temperature=float("nan")), LAYER, "air_temperature must be between 150 K and 400 K (got nan)"),
    (dict(air_temperature=149.99998), LAYER, "air_temperature must be between 150 K and 400 K (got 149.99998)"),
    (dict(atmosphere_tau=-0.5), LAYER,
     "atmosphere_tau (nadir optical depth of the atmosphere) must be at least 0 (got -0.5)"),
    (dict(atmosphere_tau=float("nan")), LAYER,
     "atmosphere_tau (nadir optical depth of the atmosphere) must be at least 0 (got nan)"),
    ({}, (float("nan"), 0.1, 300.0), "vegetation_parameters record 0 [0] nadir optical depth must be at least 0 "
                                     "(got nan)"),
    ({}, (-0.5, 0.1, 300.0), "vegetation_parameters record 0 [0] nadir optical depth must be at least 0 (got -0.5)"),
    ({}, (0.3, 1.3, 300.0), "vegetation_parameters record 0 [1] single-scattering albedo must be within [0, 1] "
                            "(got 1.3)"),
    ({}, (0.3, 0.1, 25.0), "vegetation_parameters record 0 [2] temperature must be between 150 K and 400 K (got 25)"),
])
def test_values_in_the_wrong_unit_are_refused_naming_the_argument(vora, vk_scene, active, override, layer, message):
    vk = build(vk_scene, [plate(50, 0.0, 0), plate(50, 2.0, 1)], materials=2)
    origins, directions = nadir_rays(2)
    call = lambda layer: run_scene(vk, vora, origins, directions, [soil_vector()], vegetation=[layer],
                                   material_map=(0, 1), active_mode=active, max_depth=1, **override)
    if active and layer[2] == 25.0:
        # Only an emitting layer reads its temperature: the backscatter is the one of a layer in range.
        np.testing.assert_array_equal(call(layer), call(LAYER))
        return
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(layer)


def test_material_map_must_cover_the_largest_material(vora, vk_scene):
    vk = build(vk_scene, [plate(50, 0.0, 3)], materials=4)
    origins, directions = nadir_rays(1)
    with pytest.raises(ValueError, match="material map does not cover scene materials"):
        run(vk, vora, origins, directions, material_map=np.int32([0, 0, 0]))
    assert run(vk, vora, origins, directions, material_map=np.int32([0, 0, 0, 0])).shape == (1, 4)


def test_more_than_65535_groups_use_a_two_dimensional_grid(vora, hooks, vk_scene):
    vk = ground(vk_scene)
    n = 65536 * 64 + 5
    origins = np.zeros((n, 4), np.float32)
    origins[:, 2] = 10.0
    directions = np.zeros((n, 4), np.float32)
    directions[:, 2] = -1.0
    out = run(vk, vora, origins, directions, max_depth=1)
    gamma = soil_gamma(hooks, 1.0)[0]
    expected = (1 - gamma) * 290.0 + gamma * 280.0
    np.testing.assert_allclose(out[[0, n // 2, n - 1], 0], expected, rtol=2e-4)
    assert np.all(out[:, 2] == 1.0)


# ---- lut_info descriptors and material map entries -----------------------

def one_layer_lut(**word_changes):
    """lut_info, mueller_lut, cosine_cdf, azimuth_cdf of one vegetation table, with words of its record changed."""
    info, mueller, cosine, azimuth = mt.lut_arrays([mt.uniform_lut(3, 4, 8, [[0.9, 0.2], [0.1, 0.8]])])
    for word, value in word_changes.items():
        info[int(word[1:])] = value
    return dict(lut_info=info, mueller_lut=mueller, cosine_cdf=cosine, azimuth_cdf=azimuth)


def layer_over_soil(vora, vk, origins, directions, **luts):
    return run_scene(vk, vora, origins, directions, [soil_vector()], vegetation=[(0.4, 0.3, 300.0)],
                     material_map=(0, 1), active_mode=True, max_depth=1, **luts)


LUT_MESSAGE = r"^Vulkan microwave lut_info describes a table outside mueller_lut, cosine_cdf or azimuth_cdf$"


@pytest.mark.parametrize("luts, message", [
    (one_layer_lut(w1=4), LUT_MESSAGE),                   # n_cti past the Mueller table
    (one_layer_lut(w2=5), LUT_MESSAGE),                   # n_cts past every table
    (one_layer_lut(w3=9), LUT_MESSAGE),                   # n_dphi past the Mueller and azimuth tables
    (one_layer_lut(w0=16), LUT_MESSAGE),                  # Mueller offset
    (one_layer_lut(w4=1), LUT_MESSAGE),                   # cosine-CDF offset
    (one_layer_lut(w5=1), LUT_MESSAGE),                   # azimuth-CDF offset
    (one_layer_lut(w0=0xFFFFFFFF), LUT_MESSAGE),
    (one_layer_lut(w1=0xFFFFFFFF, w2=0xFFFFFFFF, w3=0xFFFFFFFF), LUT_MESSAGE),  # extents whose product wraps
    (one_layer_lut(w1=0x40000000, w2=4, w3=4), LUT_MESSAGE),                 # 16 x extents wrap 32 bits
    (dict(one_layer_lut(), mueller_lut=one_layer_lut()["mueller_lut"][:-1]), LUT_MESSAGE),
    (dict(one_layer_lut(), cosine_cdf=np.float32([])), LUT_MESSAGE),
    (dict(one_layer_lut(), azimuth_cdf=np.float32([])), LUT_MESSAGE),
    (one_layer_lut(w3=0), "^Vulkan microwave lut_info extents n_cti, n_cts and n_dphi must be all 0 "),
    (one_layer_lut(w1=0, w2=0), "^Vulkan microwave lut_info extents n_cti, n_cts and n_dphi must be all 0 "),
])
def test_lut_records_outside_the_tables_are_refused(vora, vk_scene, luts, message):
    vk = build(vk_scene, [plate(50, 0.0, 0), plate(50, 2.0, 1)], materials=2)
    origins, directions = nadir_rays(3)
    with pytest.raises(ValueError, match=message):
        layer_over_soil(vora, vk, origins, directions, **luts)


def test_lut_records_inside_the_tables_and_empty_records_are_read(vora, vk_scene):
    vk = build(vk_scene, [plate(50, 0.0, 0), plate(50, 2.0, 1)], materials=2)
    origins, directions = nadir_rays(3)
    with_table = layer_over_soil(vora, vk, origins, directions, **one_layer_lut())
    # The volume backscatter of the table's block (see the active layer test above).
    t2 = np.exp(-2 * 0.4)
    soil = vora._evaluate_microwave_soil(FREQUENCY, soil_vector(), np.float32([1.0]), True)[0]
    volume = 0.3 * (1 - t2) / 2 * np.float32([0.8, 0.1, 0.2, 0.9])
    np.testing.assert_allclose(with_table, np.tile(volume + t2 * soil, (3, 1)), rtol=1e-5)
    # An all-zero record has no table, whatever the table buffers hold.
    without = layer_over_soil(vora, vk, origins, directions, **one_layer_lut(w0=0, w1=0, w2=0, w3=0))
    np.testing.assert_allclose(without, np.tile(t2 * soil, (3, 1)), rtol=1e-5)
    # A record that ends exactly at the end of the tables is inside them.
    luts = one_layer_lut()
    luts = dict(lut_info=luts["lut_info"], mueller_lut=np.concatenate([np.zeros(16, np.float32), luts["mueller_lut"]]),
                cosine_cdf=np.concatenate([np.zeros(1, np.float32), luts["cosine_cdf"]]),
                azimuth_cdf=np.concatenate([np.zeros(1, np.float32), luts["azimuth_cdf"]]))
    luts["lut_info"] = luts["lut_info"].copy()
    luts["lut_info"][[0, 4, 5]] = [16, 1, 1]
    np.testing.assert_allclose(layer_over_soil(vora, vk, origins, directions, **luts), with_table, rtol=1e-6)


MAP_MESSAGE = (r"^Vulkan microwave material map entries must be -1 or a microwave material index below "
               r"soil_count \+ vegetation_count \+ trunk_count$")


@pytest.mark.parametrize("material_map", [[1], [-2], [0, 1], [0, 2**31 - 1], [-2**31]])
def test_material_map_entries_outside_the_microwave_materials_are_refused(vora, vk_scene, material_map):
    vk = ground(vk_scene)  # one soil, one scene material
    origins, directions = nadir_rays(2)
    with pytest.raises(ValueError, match=MAP_MESSAGE):
        run(vk, vora, origins, directions, material_map=np.int32(material_map))


def test_material_map_minus_one_is_a_black_body_at_air_temperature(vora, vk_scene):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(2)
    out = run(vk, vora, origins, directions, material_map=np.int32([-1]), air=250.0)
    np.testing.assert_allclose(out[:, :2], 250.0, rtol=1e-6)
    # Entries of the materials that no triangle uses are checked as well; -1 and indices pass.
    assert run(vk, vora, origins, directions, material_map=np.int32([0, -1, 0])).shape == (2, 4)


@pytest.mark.parametrize("height", [30.0, 0.5])
def test_a_soil_tile_under_a_speck_seen_obliquely(vora, hooks, vk_scene, height):
    """Smooth soil on a 1 m tile under a 1 cm speck of the same soil `height` up, count 8, rays 41 degrees off the
    nadir (cosine 0.75) from 20 m away: every ray crosses the faces it needs to reach the soil (26 from 30 m) and
    sees the soil's emission and the sky it reflects (a count of faces once ended them at the air temperature)."""
    soil = np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    speck = soil * np.float32([0.01, 0.01, 0.0]) + np.float32([0.5, 0.5, height])
    square = np.int32([[0, 1, 2], [0, 2, 3]])
    vk = build(vk_scene, [(soil, square, 0), (speck, square, 0)], materials=1, repetitive=(8, 1.0, 1.0))
    mu = 0.75
    targets = [[(i + 0.5) / 8, (j + 0.3) / 8, 0.0] for i in range(8) for j in range(8)]
    origins, directions = rays_along((math.sqrt(1 - mu * mu), 0.0, -mu), targets, distance=(height + 20.0) / mu)
    out = run_scene(vk, vora, origins, directions, [soil_vector()], material_map=(0,))
    sky = 280.0 * (1 - np.exp(-0.05 / mu))
    for column, gamma in enumerate(soil_gamma(hooks, mu)):
        np.testing.assert_allclose(out[:, column], (1 - gamma) * 290.0 + gamma * sky, rtol=2e-4)


@pytest.mark.parametrize("side", [1.0, -1.0])
def test_a_wall_in_a_tile_face_reads_as_the_wall_just_inside(vora, vulkan_context, trace_shader, side):
    """A soil wall 1 m tall across a 1 m tile of soil, count 8, rays 37 degrees off the nadir (cosine 0.8) across
    the wall from either side: the wall lying in the face x = 0 gives what the wall 1 mm inside gives (a ray that
    came in through the face once started 1e-4 m past it and missed the wall lying there, reading bare soil)."""
    square = np.int32([[0, 1, 2], [0, 2, 3]])
    soil = np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    targets = [[(i + 0.5) / 8, (j + 0.3) / 8, 0.0] for i in range(8) for j in range(8)]
    origins, directions = rays_along((side * 0.6, 0.0, -0.8), targets, distance=25.0)
    means = []
    for x in (0.0, 0.001):
        wall = np.float32([[x, 0, 0], [x, 1, 0], [x, 1, 1], [x, 0, 1]])
        vk = build(vora.VulkanSceneManager(vulkan_context, trace_shader), [(soil, square, 0), (wall, square, 0)],
                   materials=1, repetitive=(8, 1.0, 1.0))
        means.append(run_scene(vk, vora, origins, directions, [soil_vector()], material_map=(0,))[:, :2].mean(axis=0))
    np.testing.assert_allclose(means[0], means[1], atol=0.5)

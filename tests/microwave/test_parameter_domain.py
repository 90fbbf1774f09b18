"""Parameter values outside the microwave models' domain are refused, naming the field, by every evaluator that
reads them; values on the edge of the domain are evaluated."""
import math
import re
import types

import numpy as np
import pytest

COSINES = np.float32([1.0, 0.5])
UP = np.float32([[0.0, 0.0, 1.0]])
TO_TRUNK = np.float32([[0.6, 0.0, -0.8]])
TO_GROUND = np.float32([[0.6, 0.0, -0.8]])


def soil_calls(vora, soil, trunk):
    return [lambda: vora._evaluate_microwave_soil(1.4e9, soil, COSINES),
            lambda: vora._evaluate_microwave_soil(1.4e9, soil, COSINES, True),
            lambda: vora._evaluate_microwave_soil_reflectivity(1.4e9, soil, COSINES, True),
            lambda: vora._evaluate_microwave_trunk_ground(1.4e9, soil, trunk, TO_TRUNK, TO_GROUND, UP)]


def trunk_calls(vora, soil, trunk):
    return [lambda: vora._evaluate_microwave_trunk(1.4e9, trunk, COSINES),
            lambda: vora._evaluate_microwave_trunk_ground(1.4e9, soil, trunk, TO_TRUNK, TO_GROUND, UP)]


@pytest.mark.parametrize("soil_fields, trunk_fields, message", [
    (dict(sand=-0.1), {}, "soil parameters [0] sand fraction must be within [0, 1] (got -0.1)"),
    (dict(sand=1.2, clay=0.0), {}, "soil parameters [0] sand fraction must be within [0, 1] (got 1.2)"),
    (dict(clay=1.5), {}, "soil parameters [1] clay fraction must be within [0, 1] (got 1.5)"),
    (dict(sand=0.7, clay=0.4), {}, "soil parameters sand + clay fractions must not exceed 1 (got 0.7 + 0.4)"),
    (dict(moisture=-0.05), {}, "soil parameters [2] volumetric moisture must be within [0, 1) (got -0.05)"),
    (dict(moisture=1.0), {}, "soil parameters [2] volumetric moisture must be within [0, 1) (got 1)"),
    (dict(mixing=1.5), {}, "soil parameters [6] polarisation mixing Q must be within [0, 1] (got 1.5)"),
    (dict(surface=0.0), {}, "soil parameters [7] surface temperature must be between 150 K and 400 K (got 0)"),
    (dict(deep=-20.0), {}, "soil parameters [8] deep temperature must be between 150 K and 400 K (got -20)"),
    ({}, dict(moisture=-0.1), "trunk parameters [2] wood moisture must be within [0, 2] (got -0.1)"),
    ({}, dict(moisture=2.5), "trunk parameters [2] wood moisture must be within [0, 2] (got 2.5)"),
    ({}, dict(temperature=0.0), "trunk parameters [3] temperature must be between 150 K and 400 K (got 0)"),
])
def test_values_outside_the_domain_are_refused_with_their_field(vora, ref, soil_fields, trunk_fields, message):
    soil, trunk = ref.soil(**soil_fields), ref.trunk(**trunk_fields)
    calls = soil_calls(vora, soil, trunk) if soil_fields else trunk_calls(vora, soil, trunk)
    if "deep" in soil_fields:
        calls = calls[:2]   # the emission and the semi-empirical backscatter read it; the reflectivities do not
    for call in calls:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            call()


def test_all_zero_soil_is_refused(vora):
    # No soil temperature: nothing to emit, which used to come out as a brightness temperature near 0 K.
    with pytest.raises(ValueError, match=re.escape("surface temperature must be between 150 K and 400 K (got 0)")):
        vora._evaluate_microwave_soil(1.4e9, np.zeros(12, np.float32), COSINES)


@pytest.mark.parametrize("soil_fields, trunk_fields", [
    (dict(sand=0.6, clay=0.4), {}),         # no silt
    (dict(sand=0.0, clay=0.0), {}),         # pure silt
    (dict(moisture=0.0), {}),               # dry soil
    (dict(mixing=1.0, moisture=0.45), {}),
    ({}, dict(moisture=0.0)),               # dry wood
    ({}, dict(moisture=2.0)),               # all free water
])
def test_values_on_the_edge_of_the_domain_are_evaluated(vora, ref, soil_fields, trunk_fields):
    soil, trunk = ref.soil(**soil_fields), ref.trunk(**trunk_fields)
    for call in soil_calls(vora, soil, trunk) + trunk_calls(vora, soil, trunk):
        assert np.isfinite(call()).all()


# ---- values in the wrong unit, refused alike by the evaluators and the OptiX renders ---------------------------

# The README's loam (sand, clay, moisture, H, N_V, N_H, Q, surface and deep temperature, model, rms height, unused).
README_SOIL = np.float32([0.40, 0.20, 0.25, 0.3, 2.0, 0.0, 0.1, 295.0, 290.0, 1, 0.01, 0.0])
LAYER = np.float32([0.3, 0.1, 300.0, 0, 0, 0])
BARK = np.float32([0.2, 5.0, 0.6, 295.0, 0.0, 0.0, 1.0])
FREQUENCY_RANGE = "frequency must be a positive, finite number of Hz, at least 3e8 Hz (0.3 GHz)"
TEMPERATURE_RANGE = "must be between 150 K and 400 K"

# (table, column, value, message after the table's name); table "frequency" sets the frequency.
WRONG_UNITS = [
    ("soil", 7, 20.0, f"[7] surface temperature {TEMPERATURE_RANGE} (got 20)"),        # Celsius
    ("soil", 7, 68.0, f"[7] surface temperature {TEMPERATURE_RANGE} (got 68)"),        # Fahrenheit
    ("soil", 7, 531.0, f"[7] surface temperature {TEMPERATURE_RANGE} (got 531)"),      # Rankine
    ("soil", 8, 20.0, f"[8] deep temperature {TEMPERATURE_RANGE} (got 20)"),
    ("soil", 8, -253.0, f"[8] deep temperature {TEMPERATURE_RANGE} (got -253)"),
    ("soil", 3, -0.3, "[3] roughness H must be at least 0 (got -0.3)"),
    ("trunk", 3, 20.0, f"[3] temperature {TEMPERATURE_RANGE} (got 20)"),
    ("trunk", 3, 401.0, f"[3] temperature {TEMPERATURE_RANGE} (got 401)"),
    ("trunk", 3, 149.99998, f"[3] temperature {TEMPERATURE_RANGE} (got 149.99998)"),     # next to the bound
    ("soil", 7, 400.00003, f"[7] surface temperature {TEMPERATURE_RANGE} (got 400.00003)"),
    ("vegetation", 2, 25.0, f"[2] temperature {TEMPERATURE_RANGE} (got 25)"),
    ("vegetation", 0, -0.5, "[0] nadir optical depth must be at least 0 (got -0.5)"),
    ("frequency", None, 1.4, f"{FREQUENCY_RANGE} (got 1.4)"),                          # GHz
    ("frequency", None, 36.5, f"{FREQUENCY_RANGE} (got 36.5)"),                        # GHz
    ("frequency", None, 1400.0, f"{FREQUENCY_RANGE} (got 1400)"),                      # MHz
    ("frequency", None, 1.0e8, f"{FREQUENCY_RANGE} (got 1e+08)"),
    ("frequency", None, float("inf"), f"{FREQUENCY_RANGE} (got inf)"),
]
NAN = float("nan")
# A NaN in a bounded field, refused as any value outside its bounds.
NAN_FIELDS = [
    ("soil", 0, NAN, "[0] sand fraction must be within [0, 1] (got nan)"),
    ("soil", 2, NAN, "[2] volumetric moisture must be within [0, 1) (got nan)"),
    ("soil", 3, NAN, "[3] roughness H must be at least 0 (got nan)"),
    ("soil", 6, NAN, "[6] polarisation mixing Q must be within [0, 1] (got nan)"),
    ("soil", 7, NAN, f"[7] surface temperature {TEMPERATURE_RANGE} (got nan)"),
    ("trunk", 2, NAN, "[2] wood moisture must be within [0, 2] (got nan)"),
    ("trunk", 3, NAN, f"[3] temperature {TEMPERATURE_RANGE} (got nan)"),
    ("vegetation", 0, NAN, "[0] nadir optical depth must be at least 0 (got nan)"),
    ("vegetation", 1, NAN, "[1] single-scattering albedo must be within [0, 1] (got nan)"),
]
# Only an emitting layer reads its temperature: the active render takes the layer as it is.
PASSIVE_ONLY = {("vegetation", 2)}


def changed(table, column, value):
    soil, trunk, layer = README_SOIL.copy(), BARK.copy(), LAYER.copy()
    changed_row = {"soil": soil, "trunk": trunk, "vegetation": layer}.get(table)
    if changed_row is not None:
        changed_row[column] = value
    frequency = value if table == "frequency" else 1.4e9
    return frequency, soil, trunk, layer


def evaluator_calls(vora, table, frequency, soil, trunk):
    """The evaluators that read the table (no evaluator reads a vegetation row), each with the name it gives the
    table."""
    soil_calls = [lambda: vora._evaluate_microwave_soil(frequency, soil, COSINES),
                  lambda: vora._evaluate_microwave_soil(frequency, soil, COSINES, True),
                  lambda: vora._evaluate_microwave_soil_reflectivity(frequency, soil, COSINES, True)]
    trunk_calls = [lambda: vora._evaluate_microwave_trunk(frequency, trunk, COSINES)]
    ground = lambda: vora._evaluate_microwave_trunk_ground(frequency, soil, trunk, TO_TRUNK, TO_GROUND, UP)
    return {"soil": [(c, "soil parameters ") for c in soil_calls + [ground]],
            "trunk": [(c, "trunk parameters ") for c in trunk_calls + [ground]],
            "frequency": [(c, "") for c in soil_calls + trunk_calls + [ground]]}[table]


@pytest.mark.parametrize("table, column, value, message",
                         [case for case in WRONG_UNITS + NAN_FIELDS if case[0] != "vegetation"])
def test_values_in_the_wrong_unit_are_refused_by_the_evaluators(vora, table, column, value, message):
    frequency, soil, trunk, _ = changed(table, column, value)
    calls = evaluator_calls(vora, table, frequency, soil, trunk)
    if (table, column) == ("soil", 8):
        # The reflectivities read the surface temperature only: they compute as with the deep one in range.
        _, in_range, _, _ = changed(table, column, README_SOIL[8])
        for read, unread in zip(calls[2:], evaluator_calls(vora, table, frequency, in_range, trunk)[2:]):
            np.testing.assert_array_equal(read[0](), unread[0]())
        calls = calls[:2]
    for call, name in calls:
        with pytest.raises(ValueError, match="^" + re.escape(name + message) + "$"):
            call()


@pytest.mark.parametrize("cosine", [40.0, -40.0, 1.5, float("nan")])
def test_angles_passed_as_cosines_are_refused(vora, cosine):
    cosines = np.float32([1.0, cosine])
    message = f"cosines [1] incidence cosine must be within [-1, 1], not an angle (got {cosine:g})"
    for call in (lambda: vora._evaluate_microwave_soil(1.4e9, README_SOIL, cosines),
                 lambda: vora._evaluate_microwave_soil(1.4e9, README_SOIL, cosines, True),
                 lambda: vora._evaluate_microwave_soil_reflectivity(1.4e9, README_SOIL, cosines),
                 lambda: vora._evaluate_microwave_trunk(1.4e9, BARK, cosines)):
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            call()


@pytest.fixture(scope="module")
def optix(vora, ptx_dir):
    context = vora.OptiXContext()
    simulator = vora.Simulator(context, str(ptx_dir))
    # The README's scene: a ground plane under a nadir sensor of 8 x 8 pixels; optical material 0.
    scene = vora.SceneManager(context)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.3]))
    ground = vora.make_ground_plane(50.0, 50.0, 0, 10.0)
    scene.add_instance(scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"],
                                      scene.add_material(0, 0)), 0.0, 0.0, 0.0)
    camera = np.eye(4, dtype=np.float32)
    camera[2, 3] = 100.0
    scene.set_sensor(0, 8, 8, 10.0, 10.0, camera.reshape(16))
    scene.build()
    return types.SimpleNamespace(context=context, simulator=simulator, scene=scene)


def render(optix, active, frequency, soil, trunk=None, layer=None, spp=16):
    tables = dict(mw_soil_params=soil.reshape(1, -1), material_map=np.int32([0]))
    if trunk is not None:
        tables["mw_trunk_params"] = trunk.reshape(1, -1)
    if layer is not None:
        tables["mw_veg_params"] = layer.reshape(1, -1)
    if active:
        return optix.simulator.simulate_active_microwave(optix.scene, frequency=frequency, n_channels=4, spp=spp,
                                                         atm_tau=0.005, **tables)
    return optix.simulator.simulate_microwave(optix.scene, frequency=frequency, n_channels=2, spp=spp,
                                              air_temperature=290.0, atm_tau=0.01, **tables)


@pytest.mark.parametrize("active", [False, True])
@pytest.mark.parametrize("table, column, value, message", WRONG_UNITS + NAN_FIELDS)
def test_values_in_the_wrong_unit_are_refused_by_the_optix_renders(optix, active, table, column, value, message):
    frequency, soil, trunk, layer = changed(table, column, value)
    name = {"soil": "mw_soil_params row 0 ", "trunk": "mw_trunk_params row 0 ", "vegetation": "mw_veg_params row 0 ",
            "frequency": ""}[table]
    if active and (table, column) in PASSIVE_ONLY:
        assert np.isfinite(render(optix, active, frequency, soil, trunk, layer, spp=1)).all()
        return
    with pytest.raises(ValueError, match="^" + re.escape(name + message) + "$"):
        render(optix, active, frequency, soil, trunk, layer, spp=1)


def test_the_readme_soil_gives_its_values(vora, optix):
    mu = np.float32([math.cos(math.radians(40.0))])
    tb_h, tb_v, _, _ = vora._evaluate_microwave_soil(1.4e9, README_SOIL, mu)[0]
    hh, hv, _, vv = vora._evaluate_microwave_soil(5.3e9, README_SOIL, mu, active=True)[0]
    decibels = [10.0 * math.log10(s) for s in (hh, hv, vv)]
    assert [tb_h, tb_v] + decibels == pytest.approx([206.5, 232.6, -11.4, -20.7, -10.1], abs=0.05)
    tb = render(optix, False, 1.4e9, README_SOIL)
    sigma0 = render(optix, True, 5.3e9, README_SOIL)
    assert np.isfinite(tb).all() and np.isfinite(sigma0).all()
    assert tb.mean(axis=(0, 1)) == pytest.approx([224.58, 224.58], abs=0.01)
    assert sigma0[..., 3].mean() == pytest.approx(0.2441, abs=1e-4)
    # At nadir: the soil's emission plus the sky it reflects, and its backscatter attenuated twice (closed forms).
    _, _, r_h, _ = vora._evaluate_microwave_soil(1.4e9, README_SOIL, np.float32([1.0]))[0]
    t = math.exp(-0.01)
    sky = 2.725 * t + 290.0 * (1.0 - t)
    nadir_tb = vora._evaluate_microwave_soil(1.4e9, README_SOIL, np.float32([1.0]))[0, 0]
    assert tb[..., 0].mean() == pytest.approx(nadir_tb + r_h * sky, rel=1e-4)
    nadir_vv = vora._evaluate_microwave_soil(5.3e9, README_SOIL, np.float32([1.0]), active=True)[0, 3]
    assert sigma0[..., 3].mean() == pytest.approx(nadir_vv * math.exp(-2 * 0.005), rel=1e-4)


@pytest.mark.parametrize("table, column, value", [
    ("soil", 7, 250.0), ("soil", 8, 330.0), ("soil", 3, 0.0), ("trunk", 3, 250.0), ("vegetation", 2, 330.0),
    ("frequency", None, 3.0e8), ("frequency", None, 4.35e8), ("frequency", None, 1.8e10),
    # Real surfaces the water fits extrapolate to: frozen soil (computed as wet), a desert at noon, a winter canopy
    # and trunk; and the radiometer bands above 18 GHz.
    ("soil", 7, 260.0), ("soil", 7, 340.0), ("soil", 7, 350.0), ("soil", 8, 400.0), ("trunk", 3, 150.0), ("trunk", 3, 240.0),
    ("trunk", 3, 400.0), ("vegetation", 2, 150.0), ("vegetation", 2, 240.0), ("vegetation", 2, 400.0),
    ("frequency", None, 1.87e10), ("frequency", None, 2.0e10), ("frequency", None, 3.65e10),
    ("frequency", None, 8.9e10),
])
def test_values_on_the_edge_of_the_ranges_are_evaluated_and_rendered(vora, optix, table, column, value):
    frequency, soil, trunk, layer = changed(table, column, value)
    for call, _ in evaluator_calls(vora, "frequency", frequency, soil, trunk):
        assert np.isfinite(call()).all()
    for active in (False, True):
        assert np.isfinite(render(optix, active, frequency, soil, trunk, layer, spp=1)).all()


# ---- values the models compute ----------------------------------------------------------------------------------

# Hallikainen's 18 GHz coefficients a0 a1 a2 b0 b1 b2 c0 c1 c2 of eps' and of eps'' (sand and clay in percent).
HALLIKAINEN_18_GHZ = ([1.912, 0.007, 0.021, 29.123, -0.19, -0.545, 6.96, 0.822, 1.195],
                      [-0.071, 0.0, 0.003, 6.938, 0.029, -0.128, 29.945, 0.275, 0.377])


def hallikainen_18_ghz(sand, clay, mv):
    s, c = 100.0 * sand, 100.0 * clay
    real, loss = ((a0 + a1 * s + a2 * c) + (b0 + b1 * s + b2 * c) * mv + (c0 + c1 * s + c2 * c) * mv * mv
                  for a0, a1, a2, b0, b1, b2, c0, c1, c2 in HALLIKAINEN_18_GHZ)
    return complex(real, -max(loss, 0.0))


@pytest.mark.parametrize("ghz", [18.0, 18.7, 20.0, 23.8, 36.5, 89.0])
def test_the_table_model_keeps_its_18_ghz_coefficients_above_18_ghz(vora, ref, ghz):
    soil = README_SOIL.copy()
    soil[9] = 2
    mu = np.float32([1.0, 0.5])
    reflectivity = vora._evaluate_microwave_soil_reflectivity(ghz * 1e9, soil, mu, True)
    eps = hallikainen_18_ghz(*soil[:3].astype(float))
    expected = [ref.fresnel(float(m), eps) for m in mu]
    np.testing.assert_allclose(reflectivity, expected, rtol=2e-5)
    # 18e9 Hz is 17.999999 GHz in float: interpolated to within a rounding step of the 18 GHz set.
    np.testing.assert_allclose(reflectivity, vora._evaluate_microwave_soil_reflectivity(18e9, soil, mu, True),
                               rtol=1e-6)
    if ghz > 18.0:
        np.testing.assert_array_equal(reflectivity, vora._evaluate_microwave_soil_reflectivity(20e9, soil, mu, True))


def effective_temperature(surface, deep, mv):
    weight = min((min(mv / 0.3, 10.0)) ** 0.3, 1.0)
    return deep + (surface - deep) * weight


@pytest.mark.parametrize("frequency, surface, deep", [
    (1.4e9, 340.0, 320.0),      # desert soil at noon
    (1.4e9, 260.0, 265.0),      # frozen soil, computed as wet soil
    (1.87e10, 295.0, 290.0), (3.65e10, 295.0, 290.0), (8.9e10, 295.0, 290.0),
])
def test_soil_emission_beyond_the_old_ranges_is_the_smooth_soil_closed_form(vora, ref, hooks, frequency, surface,
                                                                            deep):
    soil = ref.soil(surface=surface, deep=deep)     # smooth (H = 0), no polarisation mixing
    mu = np.float32([1.0, 0.6])
    kelvin = effective_temperature(surface, deep, float(soil[2]))
    real, loss = hooks.soil_permittivity(1, frequency, *soil[:3].astype(float), kelvin)
    rows = vora._evaluate_microwave_soil(frequency, soil, mu)
    for row, m in zip(rows, mu):
        g_h, g_v = ref.fresnel(float(m), complex(real, -loss))
        np.testing.assert_allclose(row, [(1 - g_h) * kelvin, (1 - g_v) * kelvin, g_h, g_v], rtol=1e-4)


def sky(air, tau):
    t = math.exp(-tau)
    return 2.725 * t + air * (1.0 - t)


@pytest.mark.parametrize("frequency, surface", [(1.4e9, 340.0), (1.87e10, 295.0), (3.65e10, 295.0),
                                                (8.9e10, 295.0)])
def test_optix_renders_beyond_the_old_ranges_give_the_evaluators_nadir_values(vora, optix, frequency, surface):
    soil = README_SOIL.copy()
    soil[7] = surface
    nadir = np.float32([1.0])
    tb_h, _, r_h, _ = vora._evaluate_microwave_soil(frequency, soil, nadir)[0]
    tb = render(optix, False, frequency, soil, spp=4)
    assert tb[..., 0].mean() == pytest.approx(tb_h + r_h * sky(290.0, 0.01), rel=1e-4)
    vv = vora._evaluate_microwave_soil(frequency, soil, nadir, active=True)[0, 3]
    assert render(optix, True, frequency, soil, spp=4)[..., 3].mean() == pytest.approx(vv * math.exp(-0.01), rel=1e-4)


@pytest.fixture(scope="module")
def canopy(vora, optix):
    """The README's ground (optical material 0) under a vegetation sheet 5 m up (optical material 1)."""
    scene = vora.SceneManager(optix.context)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.3, 0.3]))
    sheet = vora.make_ground_plane(50.0, 50.0, 0, 10.0)
    for material, height in ((0, 0.0), (1, 5.0)):
        mesh = scene.add_mesh(sheet["vertices"], sheet["normals"], sheet["indices"], scene.add_material(material, 0))
        scene.add_instance(mesh, 0.0, 0.0, height)
    camera = np.eye(4, dtype=np.float32)
    camera[2, 3] = 100.0
    scene.set_sensor(0, 4, 4, 10.0, 10.0, camera.reshape(16))
    scene.build()
    return scene


@pytest.mark.parametrize("kelvin", [240.0, 300.0])
def test_a_winter_canopy_emits_at_its_temperature(vora, optix, canopy, kelvin):
    tau, omega, air, atm = 0.4, 0.1, 280.0, 0.02
    layer = np.float32([[tau, omega, kelvin, 0, 0, 0]])
    tb = optix.simulator.simulate_microwave(canopy, frequency=1.4e9, n_channels=2, spp=4, air_temperature=air,
                                            atm_tau=atm, mw_soil_params=README_SOIL.reshape(1, -1),
                                            mw_veg_params=layer, material_map=np.int32([0, 1]))
    tb_h, tb_v, r_h, r_v = vora._evaluate_microwave_soil(1.4e9, README_SOIL, np.float32([1.0]))[0]
    # Down through the layer, the soil's emission and reflection, up through the layer again.
    t = math.exp(-tau)
    emitted = (1.0 - omega) * (1.0 - t) * kelvin
    expected = [emitted * (1 + t * r) + t * b + t * t * r * sky(air, atm) for b, r in ((tb_h, r_h), (tb_v, r_v))]
    np.testing.assert_allclose(tb.mean(axis=(0, 1)), expected, rtol=1e-4)


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_a_cosine_rounded_above_one_gives_the_values_at_one(vora, sign):
    above = np.nextafter(np.float32(1.0), np.float32(2.0))
    assert above > 1.0
    at_one, rounded = np.float32([sign]), np.float32([sign * above])
    for call in (lambda c: vora._evaluate_microwave_soil(1.4e9, README_SOIL, c),
                 lambda c: vora._evaluate_microwave_soil(5.3e9, README_SOIL, c, True),
                 lambda c: vora._evaluate_microwave_soil_reflectivity(1.4e9, README_SOIL, c),
                 lambda c: vora._evaluate_microwave_trunk(1.4e9, BARK, c)):
        np.testing.assert_array_equal(call(rounded), call(at_one))
    # Four rounding steps are taken as 1 too; a magnitude that no rounding reaches is refused.
    four_steps = np.float32(1.0) + 4 * np.finfo(np.float32).eps
    np.testing.assert_array_equal(vora._evaluate_microwave_soil(1.4e9, README_SOIL, np.float32([four_steps])),
                                  vora._evaluate_microwave_soil(1.4e9, README_SOIL, np.float32([1.0])))
    with pytest.raises(ValueError, match=re.escape("cosines [0] incidence cosine must be within [-1, 1], not an angle "
                                                   "(got 1.0001)")):
        vora._evaluate_microwave_soil(1.4e9, README_SOIL, np.float32([1.0001]))


@pytest.mark.parametrize("code, evaluate", [
    (0, lambda v, soil: v._evaluate_microwave_soil(5.3e9, soil, COSINES, True)),
    (2, lambda v, soil: v._evaluate_microwave_soil(5.3e9, soil, COSINES, True)),
    (0, lambda v, soil: v._evaluate_microwave_soil_reflectivity(1.4e9, soil, COSINES)),
    (2, lambda v, soil: v._evaluate_microwave_soil_reflectivity(1.4e9, soil, COSINES, True)),
    (0, lambda v, soil: v._evaluate_microwave_trunk_ground(1.4e9, soil, BARK, TO_TRUNK, TO_GROUND, UP)),
    (2, lambda v, soil: v._evaluate_microwave_trunk_ground(1.4e9, soil, BARK, TO_TRUNK, TO_GROUND, UP)),
])
def test_models_that_read_no_soil_temperature_take_any(vora, code, evaluate):
    soil = README_SOIL.copy()
    soil[9] = code
    unset = soil.copy()
    unset[7:9] = 0.0
    np.testing.assert_array_equal(evaluate(vora, unset), evaluate(vora, soil))
    # The emission reads them whatever the model.
    with pytest.raises(ValueError, match=re.escape("soil parameters [7] surface temperature must be between 150 K and "
                                                   "400 K (got 0)")):
        vora._evaluate_microwave_soil(1.4e9, unset, COSINES)


@pytest.mark.parametrize("index, value, message", [
    (0, -0.2, "[0] radius must be at least 0 m (got -0.2)"),
    (0, float("nan"), "[0] radius must be at least 0 m (got nan)"),
    (1, float("nan"), "[1] length must be at least 0 m (got nan)"),
    (1, -5.0, "[1] length must be at least 0 m (got -5)"),
])
def test_a_trunk_size_outside_its_domain_is_refused_where_the_bounce_reads_it(vora, index, value, message):
    negative, positive = BARK.copy(), BARK.copy()
    negative[index] = value
    with pytest.raises(ValueError, match="^" + re.escape("trunk parameters " + message) + "$"):
        vora._evaluate_microwave_trunk_ground(1.4e9, README_SOIL, negative, TO_TRUNK, TO_GROUND, UP)
    # A trunk of no radius scatters nothing; the bark's emission reads no radius or length.
    zero = BARK.copy()
    zero[0] = 0.0
    np.testing.assert_array_equal(
        vora._evaluate_microwave_trunk_ground(1.4e9, README_SOIL, zero, TO_TRUNK, TO_GROUND, UP), [[0.0, 0.0]])
    np.testing.assert_array_equal(vora._evaluate_microwave_trunk(1.4e9, negative, COSINES),
                                  vora._evaluate_microwave_trunk(1.4e9, positive, COSINES))


@pytest.mark.parametrize("radius, length, shown", [(1e30, 5.0, ("1e+30", "5")), (3e38, 5.0, ("3e+38", "5")),
                                                   (0.2, 3e38, ("0.2", "3e+38"))])
def test_a_trunk_size_that_makes_the_bounce_not_finite_is_refused_naming_it(vora, radius, length, shown):
    """A trunk far thicker than its cylinder series reaches at the frequency (1e30 m gave NaN rows), or a length
    beyond the float range, is refused naming radius and length; a thick trunk within reach computes."""
    trunk = BARK.copy()
    trunk[:2] = radius, length
    message = (f"trunk parameters [0] radius ({shown[0]} m) and [1] length ({shown[1]} m) make "
               "the trunk-ground power non-finite at frequency 1.4e+09 Hz (the cylinder series reaches a radius of "
               "about ")
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        vora._evaluate_microwave_trunk_ground(1.4e9, README_SOIL, trunk, TO_TRUNK, TO_GROUND, UP)
    trunk[:2] = 30.0, 5.0
    assert np.isfinite(vora._evaluate_microwave_trunk_ground(1.4e9, README_SOIL, trunk, TO_TRUNK, TO_GROUND, UP)).all()


def test_cold_soil_where_the_water_fit_is_not_finite_is_refused_naming_frequency_and_temperature(vora, optix):
    # The semi-empirical fit of liquid water has no finite loss far below the melting point at L band.
    soil = README_SOIL.copy()
    soil[7:9] = 200.0
    message = ("the soil models are not finite at frequency 1.4e+09 Hz with surface temperature 200 K and deep "
               "temperature 200 K (their water fits hold for liquid water)")
    for call in (lambda: vora._evaluate_microwave_soil(1.4e9, soil, COSINES),
                 lambda: vora._evaluate_microwave_soil(1.4e9, soil, COSINES, True),
                 lambda: vora._evaluate_microwave_soil_reflectivity(1.4e9, soil, COSINES),
                 lambda: vora._evaluate_microwave_trunk_ground(1.4e9, soil, BARK, TO_TRUNK, TO_GROUND, UP)):
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            call()
    # The bounce takes the soil at its surface temperature: a cold surface over warm depths is refused too.
    surface = README_SOIL.copy()
    surface[7] = 200.0
    warm_depths = message.replace("deep temperature 200 K", "deep temperature 290 K")
    with pytest.raises(ValueError, match="^" + re.escape(warm_depths) + "$"):
        vora._evaluate_microwave_trunk_ground(1.4e9, surface, BARK, TO_TRUNK, TO_GROUND, UP)
    for active in (False, True):
        with pytest.raises(ValueError, match="^" + re.escape("mw_soil_params row 0: " + message) + "$"):
            render(optix, active, 1.4e9, soil, spp=1)

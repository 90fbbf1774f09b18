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
    (dict(surface=0.0), {}, "soil parameters [7] surface temperature must be between 250 K and 330 K (got 0)"),
    (dict(deep=-20.0), {}, "soil parameters [8] deep temperature must be between 250 K and 330 K (got -20)"),
    ({}, dict(moisture=-0.1), "trunk parameters [2] wood moisture must be within [0, 2] (got -0.1)"),
    ({}, dict(moisture=2.5), "trunk parameters [2] wood moisture must be within [0, 2] (got 2.5)"),
    ({}, dict(temperature=0.0), "trunk parameters [3] temperature must be between 250 K and 330 K (got 0)"),
])
def test_values_outside_the_domain_are_refused_with_their_field(vora, ref, soil_fields, trunk_fields, message):
    soil, trunk = ref.soil(**soil_fields), ref.trunk(**trunk_fields)
    calls = soil_calls(vora, soil, trunk) if soil_fields else trunk_calls(vora, soil, trunk)
    for call in calls:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            call()


def test_all_zero_soil_is_refused(vora):
    # No soil temperature: nothing to emit, which used to come out as a brightness temperature near 0 K.
    with pytest.raises(ValueError, match=re.escape("surface temperature must be between 250 K and 330 K (got 0)")):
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
FREQUENCY_RANGE = "frequency must be a positive, finite number of Hz between 3e8 Hz and 1.8e10 Hz (0.3 to 18 GHz)"
TEMPERATURE_RANGE = "must be between 250 K and 330 K"

# (table, column, value, message after the table's name); table "frequency" sets the frequency.
WRONG_UNITS = [
    ("soil", 7, 20.0, f"[7] surface temperature {TEMPERATURE_RANGE} (got 20)"),        # Celsius
    ("soil", 7, 200.0, f"[7] surface temperature {TEMPERATURE_RANGE} (got 200)"),      # frozen
    ("soil", 7, 68.0, f"[7] surface temperature {TEMPERATURE_RANGE} (got 68)"),        # Fahrenheit
    ("soil", 7, 350.0, f"[7] surface temperature {TEMPERATURE_RANGE} (got 350)"),
    ("soil", 8, 20.0, f"[8] deep temperature {TEMPERATURE_RANGE} (got 20)"),
    ("soil", 3, -0.3, "[3] roughness H must be at least 0 (got -0.3)"),
    ("trunk", 3, 20.0, f"[3] temperature {TEMPERATURE_RANGE} (got 20)"),
    ("trunk", 3, 400.0, f"[3] temperature {TEMPERATURE_RANGE} (got 400)"),
    ("vegetation", 2, 25.0, f"[2] temperature {TEMPERATURE_RANGE} (got 25)"),
    ("frequency", None, 1.4, f"{FREQUENCY_RANGE} (got 1.4)"),                          # GHz
    ("frequency", None, 1400.0, f"{FREQUENCY_RANGE} (got 1400)"),                      # MHz
    ("frequency", None, 1.0e8, f"{FREQUENCY_RANGE} (got 1e+08)"),
    ("frequency", None, 3.65e10, f"{FREQUENCY_RANGE} (got 3.65e+10)"),
]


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


@pytest.mark.parametrize("table, column, value, message", [case for case in WRONG_UNITS if case[0] != "vegetation"])
def test_values_in_the_wrong_unit_are_refused_by_the_evaluators(vora, table, column, value, message):
    frequency, soil, trunk, _ = changed(table, column, value)
    for call, name in evaluator_calls(vora, table, frequency, soil, trunk):
        with pytest.raises(ValueError, match="^" + re.escape(name + message) + "$"):
            call()


@pytest.mark.parametrize("cosine", [40.0, -40.0, 1.5])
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
@pytest.mark.parametrize("table, column, value, message", WRONG_UNITS)
def test_values_in_the_wrong_unit_are_refused_by_the_optix_renders(optix, active, table, column, value, message):
    frequency, soil, trunk, layer = changed(table, column, value)
    name = {"soil": "mw_soil_params row 0 ", "trunk": "mw_trunk_params row 0 ", "vegetation": "mw_veg_params row 0 ",
            "frequency": ""}[table]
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
])
def test_values_on_the_edge_of_the_ranges_are_evaluated_and_rendered(vora, optix, table, column, value):
    frequency, soil, trunk, layer = changed(table, column, value)
    for call, _ in evaluator_calls(vora, "frequency", frequency, soil, trunk):
        assert np.isfinite(call()).all()
    for active in (False, True):
        assert np.isfinite(render(optix, active, frequency, soil, trunk, layer, spp=1)).all()

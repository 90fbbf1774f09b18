import numpy as np
import pytest

PAYLOAD_KEYS = ["temperature", "absorbed_shortwave_top", "absorbed_shortwave_bottom", "absorbed_shortwave",
                "absorbed_longwave_top", "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave",
                "net_radiation", "sensible_heat", "latent_heat", "ground_heat", "active_mask", "element_converged",
                "iterations", "converged", "final_max_temperature_change", "history"]


def energy_request(**overrides):
    """Three materials over five primitives."""
    request = dict(
        primitive_material_ids=np.array([2, 0, 1, 0, 2], dtype=np.int32),
        material_active=np.array([1, 0, 1], dtype=np.uint8),
        material_initial_temperature=np.array([290.0, 280.0, 300.0]),
        material_emissivity=np.array([0.95, 0.9, 1.0]),
        material_sidedness=np.array([1.0, 2.0, 1.5]),
        material_sensible_derivative=np.array([10.0, 20.0, 30.0]),
        material_latent_coefficient=np.array([0.01, 0.02, 0.03]),
        material_ground_heat=np.array([-5.0, 0.0, 5.0]),
        material_sw_albedo=np.array([0.1, 0.2, 0.3]),
        absorbed_shortwave_top=np.zeros(0), absorbed_shortwave_bottom=np.zeros(0), precomputed_shortwave=False,
        air_temperature=293.0, vapor_pressure=1200.0, sky_lw_radiance=110.0, sw_direct=800.0,
        sw_diffuse_radiance=30.0, sun_dir_x=0.2, sun_dir_y=0.0, sun_dir_z=0.9, n_samples=8, max_iterations=3,
        convergence_tolerance=0.01, damping=0.5, newton_max_iterations=40, newton_tolerance=1e-3)
    request.update(overrides)
    return request


def test_material_tables_expand_through_the_primitive_ids(hooks):
    view = hooks.energy_balance_view(energy_request())
    ids = [2, 0, 1, 0, 2]
    assert view["n_elements"] == 5
    assert view["active"].tolist() == [[1, 0, 1][i] for i in ids]
    assert view["initial_temperature"].tolist() == [[290.0, 280.0, 300.0][i] for i in ids]
    assert view["sidedness"].tolist() == [[1.0, 2.0, 1.5][i] for i in ids]
    assert view["ground_heat"].tolist() == [[-5.0, 0.0, 5.0][i] for i in ids]
    assert view["sw_albedo"].tolist() == pytest.approx([[0.1, 0.2, 0.3][i] for i in ids])
    assert view["sun_dir"] == pytest.approx((0.2, 0.0, 0.9))
    assert (view["precomputed_shortwave"], view["n_samples"], view["newton_max_iterations"]) == (False, 8, 40)


def test_payload_layout_and_history(hooks):
    result = hooks.execute_energy_balance_process_echo(energy_request())
    payload = result["payload"]
    assert list(result) == ["payload", "_execution"]
    assert list(payload) == PAYLOAD_KEYS
    assert payload["temperature"].tolist() == [300.0, 290.0, 280.0, 290.0, 300.0]
    assert payload["active_mask"].dtype == np.uint8 and payload["element_converged"].dtype == np.uint8
    assert type(payload["iterations"]) is int and type(payload["converged"]) is bool
    assert payload["history"] == [{"iteration": 1, "max_dT": 1.0}, {"iteration": 2, "max_dT": 0.5},
                                  {"iteration": 3, "max_dT": 0.25}]
    assert payload["final_max_temperature_change"] == payload["history"][-1]["max_dT"]
    assert result["_execution"] == {"backend": "embree", "workflow": "energy_balance_process",
                                    "executor": "embree.cpu.energy_balance_process", "native": True}


def with_material(key, index, value, **overrides):
    request = energy_request(**overrides)
    array = np.array(request[key])
    array[index] = value
    request[key] = array
    return request


BASE = energy_request()
PRE = energy_request(precomputed_shortwave=True, absorbed_shortwave_top=np.full(5, 100.0),
                     absorbed_shortwave_bottom=np.full(5, 20.0))

SCALAR = "energy balance scalar is outside its domain"
ELEMENT = "energy balance element is outside its domain"
REFUSALS = [
    ("empty activity", {**BASE, "material_active": np.zeros(0)},
     "energy-balance material tables must be nonempty rank one arrays: material_active must be a nonempty rank one "
     "array, not of shape (0,)"),
    ("ids rank two", {**BASE, "primitive_material_ids": np.zeros((5, 1))},
     "energy-balance material tables must be nonempty rank one arrays: primitive_material_ids must be a rank one "
     "array, not of shape (5, 1)"),
    ("table rank two", {**BASE, "material_emissivity": np.ones((3, 1))}, "material_emissivity must be rank one"),
    ("table length", {**BASE, "material_emissivity": np.ones(4)},
     "energy-balance material tables must have equal length: material_emissivity must hold 3 values, not 4"),
    ("activity length", {**BASE, "material_active": np.ones(2)},
     "energy-balance material tables must have equal length: material_active must hold 3 values, not 2"),
    ("id -1", with_material("primitive_material_ids", 3, -1), "primitive material id is outside material tables"),
    ("id m", with_material("primitive_material_ids", 0, 3), "primitive material id is outside material tables"),
    ("shortwave rank", {**BASE, "absorbed_shortwave_top": np.zeros((5, 1))}, "absorbed_shortwave_top must be rank one"),
    ("no elements", {**BASE, "primitive_material_ids": np.zeros(0)}, "energy balance n_elements must be positive"),
    ("temperature finite", with_material("material_initial_temperature", 1, np.nan),
     "initial_temperature contains a non-finite value"),
    ("precomputed length", {**PRE, "absorbed_shortwave_top": np.ones(4)},
     "absorbed_shortwave_top buffer length mismatch"),
    ("precomputed finite", with_material("absorbed_shortwave_bottom", 4, np.inf, **{
        k: PRE[k] for k in ("precomputed_shortwave", "absorbed_shortwave_top", "absorbed_shortwave_bottom")}),
     "absorbed_shortwave_bottom contains a non-finite value"),
    ("air nan", {**BASE, "air_temperature": float("nan")}, "energy balance scalar must be finite"),
    ("damping zero", {**BASE, "damping": 0.0}, f"{SCALAR}: damping must be within (0, 1], not 0"),
    ("damping above one", {**BASE, "damping": 1.5}, f"{SCALAR}: damping must be within (0, 1], not 1.5"),
    ("zero sun", {**BASE, "sun_dir_x": 0.0, "sun_dir_z": 0.0},
     f"{SCALAR}: the length of (sun_dir_x, sun_dir_y, sun_dir_z) must be above 1e-6, not 0"),
    ("samples", {**BASE, "n_samples": 0}, f"{SCALAR}: n_samples must be at least 1, not 0"),
    ("used emissivity", with_material("material_emissivity", 1, 1.5),
     f"{ELEMENT}: material_emissivity must be within [0, 1] (a fraction, not percent), not 1.5 (element 2)"),
    ("used activity", with_material("material_active", 2, 2),
     f"{ELEMENT}: material_active must be 0 or 1, not 2 (element 0)"),
    ("sidedness low", with_material("material_sidedness", 0, 0.5),
     f"{ELEMENT}: material_sidedness must be within [1, 2] (emitting faces), not 0.5 (element 1)"),
    ("sidedness high", with_material("material_sidedness", 0, 2.5),
     f"{ELEMENT}: material_sidedness must be within [1, 2] (emitting faces), not 2.5 (element 1)"),
    ("negative precomputed", with_material("absorbed_shortwave_top", 2, -1.0, **{
        k: PRE[k] for k in ("precomputed_shortwave", "absorbed_shortwave_top", "absorbed_shortwave_bottom")}),
     f"{ELEMENT}: absorbed_shortwave_top must be at least 0 (W m-2), not -1 (element 2)"),
]


@pytest.mark.parametrize("name,request_dict,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_requests(hooks, name, request_dict, message):
    with pytest.raises(ValueError) as raised:
        hooks.execute_energy_balance_process_echo(request_dict)
    assert str(raised.value) == message


@pytest.mark.parametrize("name,request_dict,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_each_backend_refuses_the_same_requests(leaf_backend, name, request_dict, message):
    with pytest.raises(ValueError) as raised:
        leaf_backend.execute_energy_balance_process(request_dict)
    assert str(raised.value) == message


@pytest.mark.parametrize("request_dict", [
    {**BASE, "damping": 1.0},
    with_material("material_sidedness", 0, 2.0),
    # A material no primitive uses is not validated.
    {**BASE, "primitive_material_ids": np.array([0, 2, 2, 0, 2], dtype=np.int32),
     "material_emissivity": np.array([0.9, 1.5, 0.9])},
    # Without precomputed shortwave the shortwave arrays are only read.
    {**BASE, "absorbed_shortwave_top": np.full(2, np.nan)},
    {**BASE, "material_ground_heat": np.array([-1e6, 0.0, 1e6])},
])
def test_accepted_requests(hooks, request_dict):
    hooks.execute_energy_balance_process_echo(request_dict)


def test_shortwave_keys_are_required_even_when_unused(hooks):
    request = dict(BASE)
    del request["absorbed_shortwave_top"]
    with pytest.raises(KeyError):
        hooks.execute_energy_balance_process_echo(request)

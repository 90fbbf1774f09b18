import numpy as np
import pytest

PAYLOAD_KEYS = ["temperature", "an", "gs", "ci", "phi_f", "apar", "temperature_sunlit", "temperature_shaded",
                "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "absorbed_longwave_top",
                "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave", "net_radiation", "sensible_heat",
                "latent_heat", "active_mask", "element_converged", "iterations", "converged",
                "final_max_temperature_change"]
PART_KEYS = ["sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"]


def dynamic_request(n=3, conditional=False, **overrides):
    request = dict(
        active=np.ones(n, dtype=np.uint8), fluorescent=np.ones(n, dtype=np.uint8), apar=np.full(n, 800.0),
        absorbed_shortwave=np.full(n, 300.0), initial_temperature=np.full(n, 295.0), emissivity=np.full(n, 0.97),
        sidedness=np.full(n, 2.0), leaf_width=np.full(n, 0.05), stomata_sides=np.ones(n), vcmax25=np.full(n, 60.0),
        jmax25=np.full(n, 110.0), rd25=np.ones(n), ball_berry_slope=np.full(n, 9.0),
        ball_berry_intercept=np.full(n, 0.01), quantum_yield=np.full(n, 0.5))
    if conditional:
        request.update(sunlit_fraction=np.full(n, 0.5), apar_sunlit=np.full(n, 1200.0), apar_shaded=np.full(n, 300.0),
                       shortwave_sunlit=np.full(n, 450.0), shortwave_shaded=np.full(n, 150.0))
    else:
        request.update({key: np.zeros(0) for key in PART_KEYS})
    request.update(conditional=conditional, co2=400.0, relative_humidity=0.6, air_temperature=296.0,
                   vapor_pressure=1400.0, pressure=101.325, wind=1.0, sky_lw_radiance=100.0, n_samples=16,
                   max_iterations=4, convergence_tolerance=0.01, damping=1.0, physiology_max_iterations=100,
                   physiology_tolerance=1e-3)
    request.update(overrides)
    return request


def test_unconditional_payload_has_empty_part_arrays(hooks):
    result = hooks.execute_photosynthesis_process_dynamic_echo(dynamic_request())
    payload = result["payload"]
    assert list(payload) == PAYLOAD_KEYS
    for key in PART_KEYS[:3] + ["temperature_sunlit", "temperature_shaded", "an_sunlit", "an_shaded"]:
        assert payload[key].shape == (0,)
    assert payload["temperature"].tolist() == [295.0] * 3
    assert payload["emitted_longwave"].dtype == np.float32
    assert payload["active_mask"].dtype == np.uint8 and payload["element_converged"].dtype == np.uint8
    assert type(payload["iterations"]) is int and payload["iterations"] == 4
    assert type(payload["converged"]) is bool
    assert type(payload["final_max_temperature_change"]) is float
    assert payload["final_max_temperature_change"] == pytest.approx(0.005)
    assert result["_execution"] == {"backend": "embree", "workflow": "photosynthesis_process_dynamic",
                                    "executor": "embree.cpu.photosynthesis_process_dynamic", "native": True}


def test_conditional_payload_echoes_the_parts(hooks):
    payload = hooks.execute_photosynthesis_process_dynamic_echo(dynamic_request(conditional=True))["payload"]
    assert payload["sunlit_fraction"].tolist() == [0.5] * 3
    assert payload["apar_shaded"].tolist() == [300.0] * 3
    assert payload["temperature_sunlit"].tolist() == payload["temperature"].tolist()


@pytest.mark.parametrize("value,conditional", [(True, True), (False, False), (None, False), (0, False), (2, True),
                                               (np.bool_(True), True)])
def test_conditional_takes_the_truth_value(hooks, value, conditional):
    request = dynamic_request(conditional=True)
    request["conditional"] = value
    payload = hooks.execute_photosynthesis_process_dynamic_echo(request)["payload"]
    assert payload["sunlit_fraction"].shape == ((3,) if conditional else (0,))


def set_at(request, key, index, value):
    array = np.array(request[key])
    array[index] = value
    return {**request, key: array}


BASE = dynamic_request()
COND = dynamic_request(conditional=True)

REFUSALS = [
    ("no elements", {**BASE, "active": np.zeros(0, dtype=np.uint8)},
     "dynamic photosynthesis n_elements must be positive"),
    ("rank one", {**BASE, "sunlit_fraction": np.zeros((1, 1))}, "sunlit_fraction must be rank one"),
    ("fluorescent length", {**BASE, "fluorescent": np.ones(2)}, "fluorescent buffer length mismatch"),
    ("emissivity length before scalars", {**BASE, "emissivity": np.ones(2), "damping": 0.0},
     "emissivity buffer length mismatch"),
    ("arrays one at a time", {**set_at(BASE, "apar", 0, np.nan), "vcmax25": np.ones(2)},
     "apar contains a non-finite value"),
    ("conditional length", {**COND, "apar_shaded": np.ones(2)}, "apar_shaded buffer length mismatch"),
    ("conditional finite", set_at(COND, "shortwave_sunlit", 1, np.nan), "shortwave_sunlit contains a non-finite value"),
    ("damping nan", {**BASE, "damping": float("nan")}, "dynamic photosynthesis scalar must be finite"),
    ("sky infinite", {**BASE, "sky_lw_radiance": float("inf")}, "dynamic photosynthesis scalar must be finite"),
    ("damping zero", {**BASE, "damping": 0.0}, "dynamic photosynthesis scalar is outside its domain"),
    ("damping above one", {**BASE, "damping": 1.5}, "dynamic photosynthesis scalar is outside its domain"),
    ("pressure zero", {**BASE, "pressure": 0.0}, "dynamic photosynthesis scalar is outside its domain: pressure must "
     "be within [10, 200] (kPa, not Pa, hPa or MPa), not 0"),
    ("samples zero", {**BASE, "n_samples": 0}, "dynamic photosynthesis scalar is outside its domain"),
    ("physiology iterations", {**BASE, "physiology_max_iterations": 0},
     "dynamic photosynthesis scalar is outside its domain"),
    ("sidedness below one", set_at(BASE, "sidedness", 1, 0.5), "dynamic photosynthesis element is outside its domain"),
    ("active flag", set_at(BASE, "active", 2, 2), "dynamic photosynthesis element is outside its domain"),
    ("emissivity zero", set_at(BASE, "emissivity", 0, 0.0), "dynamic photosynthesis element is outside its domain"),
    ("emissivity above one", set_at(BASE, "emissivity", 0, 1.01),
     "dynamic photosynthesis element is outside its domain"),
    ("first element decides", set_at(set_at(COND, "sunlit_fraction", 0, 1.2), "sidedness", 1, 3.0),
     "conditional photosynthesis input is outside its domain"),
    ("element rule before part rule", set_at(set_at(COND, "sunlit_fraction", 0, 1.2), "sidedness", 0, 3.0),
     "dynamic photosynthesis element is outside its domain"),
]


@pytest.mark.parametrize("name,request_dict,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_requests(hooks, name, request_dict, message):
    with pytest.raises(ValueError) as raised:
        hooks.execute_photosynthesis_process_dynamic_echo(request_dict)
    assert str(raised.value) == message


@pytest.mark.parametrize("name,request_dict,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_each_backend_refuses_the_same_requests(leaf_backend, name, request_dict, message):
    with pytest.raises(ValueError) as raised:
        leaf_backend.execute_photosynthesis_process_dynamic(request_dict)
    assert str(raised.value) == message


@pytest.mark.parametrize("request_dict", [
    {**BASE, "damping": 1.0},
    {**BASE, "vapor_pressure": 0.0, "wind": 0.0, "sky_lw_radiance": 0.0},
    set_at(BASE, "sidedness", 0, 1.5),
    set_at(BASE, "emissivity", 0, 1.0),
    # Without the conditional split the part arrays are not looked at.
    {**BASE, "apar_shaded": np.full(7, np.nan)},
])
def test_accepted_requests(hooks, request_dict):
    hooks.execute_photosynthesis_process_dynamic_echo(request_dict)


@pytest.mark.parametrize("key,error", [("sunlit_fraction", KeyError), ("pressure", KeyError),
                                       ("conditional", KeyError)])
def test_every_key_is_required(hooks, key, error):
    request = dict(BASE)
    del request[key]
    with pytest.raises(error):
        hooks.execute_photosynthesis_process_dynamic_echo(request)


def test_scalar_cast_error(hooks):
    with pytest.raises(RuntimeError):
        hooks.execute_photosynthesis_process_dynamic_echo({**BASE, "n_samples": 1.5})

import numpy as np
import pytest

T25 = 298.15
KEYS = ["temperature", "an", "gs", "phi_f", "apar", "temperature_sunlit", "temperature_shaded", "sunlit_fraction",
        "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "active_mask", "converged"]


def static_request(n=3, wavelengths=(450.0, 550.0, 650.0, 850.0), **overrides):
    b = len(wavelengths)
    request = dict(
        absorbed_top=np.full((n, b), 20.0), absorbed_bottom=np.full((n, b), 5.0), absorbed_direct=np.full((n, b), 15.0),
        wavelengths=np.array(wavelengths), sunlit_fraction=np.full(n, 0.4), material_ids=np.zeros(n, dtype=np.int32),
        material_active=np.array([1, 1, 0], dtype=np.uint8), material_fluorescent=np.array([1, 0, 1], dtype=np.uint8),
        temperature_sunlit=np.full(n, 303.15), temperature_shaded=np.full(n, 297.15),
        vcmax25=np.array([60.0, 45.0, 60.0]), jmax25=np.array([110.0, 90.0, 110.0]), rd25=np.array([1.0, 0.8, 1.0]),
        ball_berry_slope=np.array([9.0, 8.0, 9.0]), ball_berry_intercept=np.array([0.01, 0.02, 0.01]),
        quantum_yield=np.array([0.5, 0.5, 0.5]), co2=400.0, relative_humidity=0.6, max_iterations=200, tolerance=1e-3)
    request.update(overrides)
    return request


def test_one_band_photon_conversion(cpu, hooks, ref):
    request = static_request(n=1, wavelengths=(550.0,), absorbed_top=[[100.0]], absorbed_bottom=[[0.0]],
                             absorbed_direct=[[0.0]], sunlit_fraction=[0.0])
    payload = cpu.execute_photosynthesis_process_static(request)["payload"]
    assert payload["apar"][0] == pytest.approx(100.0 * ref.par_photons_per_joule(550.0), rel=1e-5)
    assert payload["apar"][0] == pytest.approx(459.764, abs=1e-3)


def test_par_band_edges_count_inclusively(cpu, hooks, ref):
    wavelengths = (399.9, 400.0, 700.0, 700.1)
    request = static_request(n=1, wavelengths=wavelengths, absorbed_top=[[1.0] * 4], absorbed_bottom=[[0.0] * 4],
                             absorbed_direct=[[0.0] * 4], sunlit_fraction=[0.0])
    apar = cpu.execute_photosynthesis_process_static(request)["payload"]["apar"][0]
    assert apar == pytest.approx(ref.par_photons_per_joule(400.0) + ref.par_photons_per_joule(700.0), rel=1e-5)


@pytest.mark.parametrize("fraction,direct", [(0.4, 15.0), (1.0, 15.0), (0.0, 15.0), (0.9, 60.0)])
def test_sunlit_and_shaded_parts(cpu, hooks, ref, fraction, direct):
    request = static_request(n=1, sunlit_fraction=[fraction], absorbed_direct=np.full((1, 4), direct))
    payload = cpu.execute_photosynthesis_process_static(request)["payload"]
    par_bands = [ref.par_photons_per_joule(w) for w in (450.0, 550.0, 650.0)]
    apar = sum(25.0 * c for c in par_bands)
    apar_direct = sum(direct * c for c in par_bands)
    shaded = max(apar - fraction * apar_direct, 0.0)
    assert payload["apar"][0] == pytest.approx(apar, rel=1e-5)
    assert payload["apar_shaded"][0] == pytest.approx(shaded, rel=1e-5, abs=1e-3)
    assert payload["apar_sunlit"][0] == pytest.approx(apar_direct + shaded, rel=1e-5)
    an_sun, gs_sun, _ = ref.leaf_photosynthesis(303.15, apar_direct + shaded, 400.0, 0.6, 60.0, 110.0, 1.0, 9.0, 0.01)
    an_sh, gs_sh, _ = ref.leaf_photosynthesis(297.15, shaded, 400.0, 0.6, 60.0, 110.0, 1.0, 9.0, 0.01)
    assert payload["an_sunlit"][0] == pytest.approx(an_sun, rel=5e-4)
    assert payload["an_shaded"][0] == pytest.approx(an_sh, rel=5e-4)
    assert payload["an"][0] == pytest.approx(fraction * an_sun + (1 - fraction) * an_sh, rel=5e-4)
    assert payload["gs"][0] == pytest.approx(fraction * gs_sun + (1 - fraction) * gs_sh, rel=5e-4)
    assert payload["temperature"][0] == pytest.approx(fraction * 303.15 + (1 - fraction) * 297.15, rel=1e-6)
    phi_sun = hooks.fluorescence_yield(0.5, payload["apar_sunlit"][0], payload["an_sunlit"][0], 110.0)
    phi_sh = hooks.fluorescence_yield(0.5, payload["apar_shaded"][0], payload["an_shaded"][0], 110.0)
    assert payload["phi_f"][0] == pytest.approx(fraction * phi_sun + (1 - fraction) * phi_sh, rel=1e-5)
    assert (payload["active_mask"][0], payload["converged"][0]) == (1, 1)


def test_inactive_and_non_fluorescent_elements(cpu, hooks):
    # Element 0: no material; element 1: material 2 is inactive; element 2: material 1 is not fluorescent.
    request = static_request(material_ids=np.array([-1, 2, 1], dtype=np.int32),
                             sunlit_fraction=np.array([0.25, 0.5, 0.75]))
    payload = cpu.execute_photosynthesis_process_static(request)["payload"]
    for i in (0, 1):
        assert payload["temperature"][i] == pytest.approx((1 - request["sunlit_fraction"][i]) * 297.15
                                                          + request["sunlit_fraction"][i] * 303.15)
        for key in ("an", "gs", "phi_f", "apar", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded",
                    "active_mask", "converged"):
            assert payload[key][i] == 0, key
    assert list(payload["temperature_sunlit"]) == [np.float32(303.15)] * 3
    assert list(payload["temperature_shaded"]) == [np.float32(297.15)] * 3
    assert list(payload["sunlit_fraction"]) == [0.25, 0.5, 0.75]
    assert payload["active_mask"][2] == 1 and payload["an"][2] > 0
    assert payload["phi_f"][2] == 0.0


def test_payload_layout_and_conversions(cpu, hooks):
    # float64 identifiers are truncated by the cast; [n, 1] fractions count by elements.
    request = static_request(material_ids=np.array([0.9, 1.2, 0.0]), sunlit_fraction=np.full((3, 1), 0.4))
    result = cpu.execute_photosynthesis_process_static(request)
    assert list(result["payload"]) == KEYS
    for key, value in result["payload"].items():
        assert value.shape == (3,)
        assert value.dtype == (np.uint8 if key in ("active_mask", "converged") else np.float32)
    assert result["payload"]["active_mask"].tolist() == [1, 1, 1]
    assert result["payload"]["phi_f"][1] == 0.0  # material 1, not fluorescent
    assert result["_execution"] == {"backend": "embree", "workflow": "photosynthesis_process_static",
                                    "executor": "embree.cpu.photosynthesis_process_static", "native": True}


def replaced(key, index, value, **overrides):
    request = static_request(**overrides)
    array = np.array(request[key])
    array.flat[index] = value
    request[key] = array
    return request


BASE = static_request()
SCALAR = "photosynthesis scalar input is outside its physical domain"
ELEMENT = "photosynthesis element input is outside its domain"
KELVIN = "must be at least 150 K (a temperature in kelvin, not degrees Celsius)"

REFUSALS = [
    ("bottom shape", {**BASE, "absorbed_bottom": np.zeros((3, 5))},
     "absorbed spectra must share shape [element, band]: absorbed_bottom must have the shape (3, 4) of absorbed_top, "
     "not (3, 5)"),
    ("direct transposed", {**BASE, "absorbed_direct": np.zeros((4, 3))},
     "absorbed spectra must share shape [element, band]: absorbed_direct must have the shape (3, 4) of absorbed_top, "
     "not (4, 3)"),
    ("top rank one", {**BASE, "absorbed_top": np.zeros(12)},
     "absorbed spectra must share shape [element, band]: absorbed_top must be rank two, not of shape (12,)"),
    ("no elements", {**BASE, **{k: np.zeros((0, 4)) for k in ("absorbed_top", "absorbed_bottom", "absorbed_direct")}},
     "photosynthesis n_elements must be positive"),
    ("no bands", {**BASE, **{k: np.zeros((3, 0)) for k in ("absorbed_top", "absorbed_bottom", "absorbed_direct")}},
     "photosynthesis n_bands must be positive"),
    ("no materials", {**BASE, "material_active": np.zeros(0)}, "photosynthesis n_materials must be positive"),
    ("wavelength count", {**BASE, "wavelengths": np.zeros(3)}, "wavelengths buffer length mismatch"),
    ("sunlit temperature count", {**BASE, "temperature_sunlit": np.full(4, 300.0)},
     "element_temperature buffer length mismatch"),
    ("shaded temperature count", {**BASE, "temperature_shaded": np.full(2, 300.0)},
     "element_temperature_shaded buffer length mismatch"),
    ("fluorescent count", {**BASE, "material_fluorescent": np.ones(2)}, "material_fluorescent buffer length mismatch"),
    ("tables one at a time", {**replaced("vcmax25", 0, np.nan), "jmax25": np.ones(2)},
     "vcmax25 contains a non-finite value"),
    ("table length", {**BASE, "rd25": np.ones(4)}, "rd25 buffer length mismatch"),
    ("spectrum finite", replaced("absorbed_direct", 7, np.inf), "absorbed_direct contains a non-finite value"),
    ("wavelength finite", replaced("wavelengths", 0, np.nan), "wavelengths contains a non-finite value"),
    ("sunlit temperature finite", replaced("temperature_sunlit", 1, np.nan),
     "temperature_sunlit contains a non-finite value"),
    ("shaded temperature finite", replaced("temperature_shaded", 2, np.inf),
     "temperature_shaded contains a non-finite value"),
    ("humidity", {**BASE, "relative_humidity": 1.01},
     f"{SCALAR}: relative_humidity must be within [0, 1] (a fraction, not percent), not 1.01"),
    ("co2", {**BASE, "co2": 0.0}, f"{SCALAR}: co2 must be at least 1 (µmol mol-1, not a mole fraction), not 0"),
    ("iterations", {**BASE, "max_iterations": 0}, f"{SCALAR}: max_iterations must be at least 1, not 0"),
    ("tolerance", {**BASE, "tolerance": float("inf")}, f"{SCALAR}: tolerance must be above 0, not inf"),
    ("negative spectrum", replaced("absorbed_bottom", 3, -1.0), "photosynthesis absorbed spectra cannot be negative"),
    ("material id too large", replaced("material_ids", 1, 3),
     f"{ELEMENT}: material_ids must lie within [-1, 2], not 3 (element 1)"),
    ("material id below -1", replaced("material_ids", 1, -2),
     f"{ELEMENT}: material_ids must lie within [-1, 2], not -2 (element 1)"),
    ("sunlit fraction", replaced("sunlit_fraction", 2, 1.2),
     f"{ELEMENT}: sunlit_fraction must be within [0, 1], not 1.2 (element 2)"),
    ("zero temperature", replaced("temperature_shaded", 0, 0.0),
     f"{ELEMENT}: temperature_shaded {KELVIN}, not 0 (element 0)"),
    ("celsius temperature", replaced("temperature_sunlit", 1, 25.0),
     f"{ELEMENT}: temperature_sunlit {KELVIN}, not 25 (element 1)"),
    ("active flag", replaced("material_active", 0, 2), "photosynthesis material input is outside its domain"),
    ("quantum yield", replaced("quantum_yield", 1, 1.5), "photosynthesis material input is outside its domain"),
    ("negative slope", replaced("ball_berry_slope", 2, -1.0), "photosynthesis material input is outside its domain"),
]


@pytest.mark.parametrize("name,request_dict,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_requests(leaf_backend, hooks, name, request_dict, message):
    with pytest.raises(ValueError) as raised:
        leaf_backend.execute_photosynthesis_process_static(request_dict)
    assert str(raised.value) == message


@pytest.mark.parametrize("key,value,error", [
    ("co2", "high", RuntimeError), ("max_iterations", 3.5, RuntimeError), ("quantum_yield", None, KeyError)])
def test_missing_keys_and_bad_scalars(cpu, hooks, key, value, error):
    request = dict(BASE)
    if value is None:
        del request[key]
    else:
        request[key] = value
    with pytest.raises(error):
        cpu.execute_photosynthesis_process_static(request)


@pytest.mark.parametrize("humidity", [0.0, 1.0])
def test_humidity_bounds_are_accepted(cpu, hooks, humidity):
    cpu.execute_photosynthesis_process_static({**BASE, "relative_humidity": humidity})

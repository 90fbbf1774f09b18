"""The dynamic photosynthesis process on CPU scenes, against the textbook leaf
(leaf_reference.py) and the view factor of a leaf over a warm soil."""

import math

import numpy as np
import pytest
from scipy import optimize

SIGMA = 5.6703744e-8
LEAF = dict(vcmax25=60.0, jmax25=110.0, rd25=1.0, m=9.0, g0=0.01)
AIR = dict(co2=400.0, relative_humidity=0.6, air_temperature=296.0, vapor_pressure=1400.0, pressure=101.325,
           wind=1.0)
PART_KEYS = ["sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"]


def dynamic_request(n, conditional=False, **arrays):
    """Leaves with the LEAF parameters; per-element overrides given as lists, scalars as values."""
    values = dict(active=[1] * n, fluorescent=[1] * n, apar=[1000.0] * n, absorbed_shortwave=[400.0] * n,
                  initial_temperature=[295.0] * n, emissivity=[0.97] * n, sidedness=[2.0] * n,
                  leaf_width=[0.05] * n, stomata_sides=[1.0] * n, vcmax25=[LEAF["vcmax25"]] * n,
                  jmax25=[LEAF["jmax25"]] * n, rd25=[LEAF["rd25"]] * n, ball_berry_slope=[LEAF["m"]] * n,
                  ball_berry_intercept=[LEAF["g0"]] * n, quantum_yield=[0.5] * n)
    if conditional:
        values.update(sunlit_fraction=[0.4] * n, apar_sunlit=[1500.0] * n, apar_shaded=[200.0] * n,
                      shortwave_sunlit=[600.0] * n, shortwave_shaded=[150.0] * n)
    else:
        values.update({key: [] for key in PART_KEYS})
    scalars = dict(AIR, sky_lw_radiance=100.0 / math.pi, n_samples=16, max_iterations=40,
                   convergence_tolerance=1e-3, damping=1.0, physiology_max_iterations=100,
                   physiology_tolerance=1e-4)
    for key, value in arrays.items():
        (values if key in values else scalars)[key] = value
    request = {key: np.asarray(value, np.uint8 if key in ("active", "fluorescent") else np.float64)
               for key, value in values.items()}
    request.update(conditional=conditional, **scalars)
    return request


def reference_leaf_temperature(ref, absorbed, apar):
    def residual(t):
        return ref.leaf_energy_residual(t, absorbed, apar, 0.97, 2.0, 1.0, 0.05, AIR["wind"], AIR["pressure"],
                                        AIR["air_temperature"], AIR["vapor_pressure"], AIR["co2"],
                                        AIR["relative_humidity"], *LEAF.values())
    return optimize.brentq(residual, 250.0, 340.0)


def test_cpu_leaf_functions_are_registered_in_order(vora):
    names = ["solve_physiology_cpu", "execute_photosynthesis_process_static_cpu",
             "execute_photosynthesis_process_dynamic_cpu", "execute_energy_balance_process_cpu",
             "finalize_sif_process_cpu", "assemble_sif_source_cpu"]
    registered = [name for name in vars(vora) if name in names]
    assert registered == names


@pytest.mark.parametrize("apar", [0.0, 1000.0])
def test_isolated_leaf_settles_at_its_textbook_temperature(vora, scene_of, shapes, ref, apar):
    """All longwave escapes: each face absorbs 0.97 pi L_sky. A dark leaf respires: An = -Rd(T)."""
    scene = scene_of(shapes.triangle)
    payload = vora.execute_photosynthesis_process_dynamic_cpu(scene, dynamic_request(1, apar=[apar]))["payload"]
    absorbed_longwave = 2 * 0.97 * 100.0
    assert payload["absorbed_longwave"][0] == pytest.approx(absorbed_longwave, rel=1e-5)
    t = payload["temperature"][0]
    assert t == pytest.approx(reference_leaf_temperature(ref, 400.0 + absorbed_longwave, apar), abs=5e-3)
    an, _, ci = ref.leaf_photosynthesis(t, apar, AIR["co2"], AIR["relative_humidity"], *LEAF.values())
    if apar == 0.0:
        rd = ref.rates(t, LEAF["vcmax25"], LEAF["jmax25"], LEAF["rd25"])["rd"]
        assert an == pytest.approx(-rd)
    assert payload["an"][0] == pytest.approx(an, rel=1e-3, abs=1e-4)
    assert payload["ci"][0] == pytest.approx(ci, rel=1e-3)
    rn, h, le = payload["net_radiation"][0], payload["sensible_heat"][0], payload["latent_heat"][0]
    assert rn - h - le == pytest.approx(0.0, abs=0.1)
    assert payload["emitted_longwave"][0] == pytest.approx(2 * 0.97 * SIGMA * t**4, rel=1e-5)
    assert payload["converged"] and payload["element_converged"].tolist() == [1]


@pytest.mark.parametrize("conditional", [False, True])
def test_leaf_over_warm_soil(vora, scene_of, shapes, ref, conditional):
    """A small two-sided leaf 1 m over an inactive soil square at 310 K: the leaf's lower face absorbs the
    soil's emission over the view factor; the soil keeps its temperature and reports no physiology."""
    half_soil, height, soil_t, soil_eps, n_samples = 4.0, 1.0, 310.0, 0.95, 20000
    scene = scene_of(shapes.square((0, 0, height), 0.05), shapes.square((0, 0, 0), half_soil))
    request = dynamic_request(4, conditional=conditional, active=[1, 1, 0, 0], initial_temperature=[295.0] * 2 +
                              [soil_t] * 2, emissivity=[0.97] * 2 + [soil_eps] * 2, sidedness=[2.0] * 2 + [1.0] * 2,
                              n_samples=n_samples, convergence_tolerance=0.05)
    payload = vora.execute_photosynthesis_process_dynamic_cpu(scene, request)["payload"]

    sky = 100.0
    f = ref.patch_to_square_view_factor(half_soil, height)
    soil = soil_eps * SIGMA * soil_t**4
    bottom = 0.97 * (f * soil + (1 - f) * sky)
    spread = 0.97 * (soil - sky) * math.sqrt(f * (1 - f) / n_samples)
    np.testing.assert_allclose(payload["absorbed_longwave_bottom"][:2], bottom, atol=5 * spread)
    # Single-precision sums of many samples.
    np.testing.assert_allclose(payload["absorbed_longwave_top"][:2], 0.97 * sky, rtol=1e-3)

    t = payload["temperature"]
    assert t[2:].tolist() == [soil_t, soil_t]
    np.testing.assert_allclose(payload["emitted_longwave"], [2 * 0.97 * SIGMA * t[0]**4, 2 * 0.97 * SIGMA * t[1]**4,
                                                             soil, soil], rtol=1e-5)
    if not conditional:
        for key in ["an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat"]:
            assert payload[key][2:].tolist() == [0.0, 0.0], key
    assert payload["element_converged"].tolist() == [1, 1, 0, 0]
    assert payload["converged"]

    if conditional:
        assert payload["temperature_sunlit"].tolist() == t.tolist() == payload["temperature_shaded"].tolist()
        # The inactive soil is weighted too, from part solves at its own temperature.
        for i in range(4):
            sunlit, _, _ = ref.leaf_photosynthesis(t[i], 1500.0, AIR["co2"], AIR["relative_humidity"], *LEAF.values())
            shaded, _, _ = ref.leaf_photosynthesis(t[i], 200.0, AIR["co2"], AIR["relative_humidity"], *LEAF.values())
            assert payload["an_sunlit"][i] == pytest.approx(sunlit, rel=1e-3)
            assert payload["an_shaded"][i] == pytest.approx(shaded, rel=1e-3)
            assert payload["an"][i] == pytest.approx(0.4 * sunlit + 0.6 * shaded, rel=1e-3)
            assert payload["an"][i] == pytest.approx(0.4 * payload["an_sunlit"][i] + 0.6 * payload["an_shaded"][i],
                                                     rel=1e-5)
    else:
        # The leaf's temperature balances the longwave it was reported to absorb.
        for i in range(2):
            absorbed = 400.0 + payload["absorbed_longwave"][i]
            assert t[i] == pytest.approx(reference_leaf_temperature(ref, absorbed, 1000.0), abs=0.05)

    assert scene.get_primitive_emissivities().tolist() == pytest.approx([0.97, 0.97, soil_eps, soil_eps])
    assert scene.get_primitive_temperatures().tolist() == t.tolist()


def energy_request(n, **overrides):
    request = dict(primitive_material_ids=np.zeros(n, np.int32), material_active=np.uint8([1]),
                   material_initial_temperature=[290.0], material_emissivity=[0.9], material_sidedness=[1.0],
                   material_sensible_derivative=[10.0], material_latent_coefficient=[0.0],
                   material_ground_heat=[0.0], material_sw_albedo=[0.0], absorbed_shortwave_top=np.full(n, 300.0),
                   absorbed_shortwave_bottom=np.zeros(n), precomputed_shortwave=True, air_temperature=293.0,
                   vapor_pressure=1000.0, sky_lw_radiance=90.0, sw_direct=0.0, sw_diffuse_radiance=0.0,
                   sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, n_samples=16, max_iterations=10,
                   convergence_tolerance=0.01, damping=1.0, newton_max_iterations=50, newton_tolerance=1e-4)
    request.update(overrides)
    return request


DYNAMIC_COUNT = "dynamic photosynthesis element count must match the scene"
ENERGY_COUNT = "energy balance element count must match the scene"
PER_TRIANGLE = "must hold one value per triangle of the scene"
REFUSALS = [
    ("dynamic, one element short", "dynamic", lambda: dynamic_request(3), ValueError,
     f"{DYNAMIC_COUNT}: active {PER_TRIANGLE} (4), not 3"),
    ("dynamic, one element over", "dynamic", lambda: dynamic_request(5), ValueError,
     f"{DYNAMIC_COUNT}: active {PER_TRIANGLE} (4), not 5"),
    ("dynamic, emissivity 0", "dynamic", lambda: dynamic_request(4, emissivity=[0.97, 0.97, 0.0, 0.97]), ValueError,
     "dynamic photosynthesis element is outside its domain"),
    ("energy, one element short", "energy", lambda: energy_request(3), ValueError,
     f"{ENERGY_COUNT}: primitive_material_ids {PER_TRIANGLE} (4), not 3"),
    ("energy, one element over", "energy", lambda: energy_request(5), ValueError,
     f"{ENERGY_COUNT}: primitive_material_ids {PER_TRIANGLE} (4), not 5"),
    ("energy, damping 0", "energy", lambda: energy_request(4, damping=0.0), ValueError,
     "energy balance scalar is outside its domain: damping must be within (0, 1], not 0"),
    ("dynamic, unbuilt scene", "dynamic", lambda: dynamic_request(4), RuntimeError,
     "Embree: build the scene before energy-balance transport"),
    ("energy, unbuilt scene", "energy", lambda: energy_request(4), RuntimeError,
     "Embree: build the scene before energy-balance transport"),
]


@pytest.mark.parametrize("name,process,make_request,error,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_requests_leave_the_scene_as_it_was(vora, scene_of, shapes, name, process, make_request, error,
                                                    message):
    scene = scene_of(shapes.square((0, 0, 0), 0.5), shapes.square((0, 0, 1), 0.5, up=False),
                     build="unbuilt" not in name)
    temperatures, emissivities = [281.0, 282.0, 283.0, 284.0], [0.5, 0.6, 0.7, 0.8]
    scene.set_primitive_temperatures(temperatures)
    scene.set_primitive_emissivities(emissivities)
    run = {"dynamic": vora.execute_photosynthesis_process_dynamic_cpu,
           "energy": vora.execute_energy_balance_process_cpu}[process]
    with pytest.raises(error) as caught:
        run(scene, make_request())
    assert str(caught.value) == message
    assert scene.get_primitive_temperatures().tolist() == temperatures
    assert scene.get_primitive_emissivities().tolist() == pytest.approx(emissivities)

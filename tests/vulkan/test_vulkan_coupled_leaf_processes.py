"""Coupled leaf processes on the Vulkan device against the CPU processes.

The scene is one flat unit square (two coplanar triangles) under an isotropic
sky: every longwave sample of either face sees the sky alone, so the incident
longwave is exact on both backends and the coupling loops see the same
numbers up to float rounding. Temperatures therefore agree to 1e-3 K (a
tenth of the loop's tolerance), fluxes to 0.05 W m-2, physiology as in
test_vulkan_leaf_processes.py; iteration counts and flags are equal.
"""
import math

import numpy as np
import pytest

SIGMA = 5.6703744e-8
SQUARE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
ATOL = {"temperature": 1e-3, "temperature_sunlit": 1e-3, "temperature_shaded": 1e-3, "an": 2e-4, "an_sunlit": 2e-4,
        "an_shaded": 2e-4, "gs": 2e-5, "ci": 2e-3, "phi_f": 1e-5, "final_max_temperature_change": 1e-3,
        "history": 1e-3}


@pytest.fixture
def scenes(vora, vk_scene):
    cpu = vora.EmbreeSceneManager()
    cpu.add_mesh(SQUARE, np.zeros((0, 3), np.float32), TRIANGLES)
    cpu.add_instance(0)
    cpu.build()
    vk_scene.add_mesh(SQUARE, np.zeros((0, 3), np.float32), TRIANGLES, 0)
    vk_scene.add_instance(0, 0.0, 0.0, 0.0)
    vk_scene.build()
    return cpu, vk_scene


def assert_match(cpu, device):
    assert list(device["payload"]) == list(cpu["payload"])
    for key, want in cpu["payload"].items():
        got = device["payload"][key]
        if isinstance(want, np.ndarray) and want.dtype == np.float32:
            np.testing.assert_allclose(got, want, rtol=2e-5, atol=ATOL.get(key, 0.05), err_msg=key)
        elif isinstance(want, float):
            assert got == pytest.approx(want, rel=2e-5, abs=ATOL.get(key, 0.05)), key
        else:
            np.testing.assert_array_equal(got, want, err_msg=key)


def energy_request(active=(1, 1), sidedness=(2.0, 1.0), shortwave=(500.0, 300.0), **scalars):
    n = 2
    tables = dict(active=list(active), initial_temperature=[290.0, 300.0], emissivity=[0.97, 0.9],
                  sidedness=list(sidedness), sensible_derivative=[20.0, 10.0], latent_coefficient=[0.01, 0.02],
                  ground_heat=[0.0, 15.0], sw_albedo=[0.2, 0.2])
    request = {"material_" + k: np.asarray(v, np.float64) for k, v in tables.items()}
    request["material_active"] = np.asarray(active, np.uint8)
    request["primitive_material_ids"] = np.arange(n, dtype=np.int32)
    values = dict(air_temperature=293.0, vapor_pressure=1000.0, sky_lw_radiance=100.0 / math.pi, sw_direct=0.0,
                  sw_diffuse_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, n_samples=4,
                  max_iterations=60, convergence_tolerance=1e-3, damping=1.0, newton_max_iterations=60,
                  newton_tolerance=1e-4)
    values.update(scalars)
    request.update(absorbed_shortwave_top=np.asarray(shortwave, np.float64),
                   absorbed_shortwave_bottom=np.asarray([50.0, 50.0]), precomputed_shortwave=True, **values)
    return request


@pytest.mark.parametrize("request_dict", [
    energy_request(),
    energy_request(shortwave=(1100.0, 900.0), air_temperature=310.0),            # hot
    energy_request(shortwave=(0.0, 20.0), air_temperature=265.0, sky_lw_radiance=60.0 / math.pi),  # cold, dark
    energy_request(active=(1, 0)),                                                # inactive element
    energy_request(damping=0.5),
    energy_request(max_iterations=1),
], ids=["ordinary", "hot", "cold", "inactive", "damped", "one_iteration"])
def test_energy_balance_process_matches_the_cpu(vora, scenes, request_dict):
    cpu_scene, device_scene = scenes
    cpu = vora.execute_energy_balance_process_cpu(cpu_scene, request_dict)
    device = vora.execute_energy_balance_process_vulkan(device_scene, request_dict)
    assert device["_execution"]["executor"] == "vulkan.slang.energy_balance_process"
    assert_match(cpu, device)
    np.testing.assert_allclose(device_scene.get_primitive_temperatures(), device["payload"]["temperature"])
    np.testing.assert_allclose(device_scene.get_primitive_emissivities(), [0.97, 0.9], rtol=1e-6)


def leaf_request(conditional=False, active=(1, 1), **scalars):
    n = 2
    values = dict(active=list(active), fluorescent=[1, 0], apar=[1000.0, 300.0], absorbed_shortwave=[400.0, 150.0],
                  initial_temperature=[295.0, 290.0], emissivity=[0.97, 0.95], sidedness=[2.0, 1.0],
                  leaf_width=[0.05, 0.03], stomata_sides=[1.0, 2.0], vcmax25=[60.0, 45.0], jmax25=[110.0, 90.0],
                  rd25=[1.0, 0.8], ball_berry_slope=[9.0, 8.0], ball_berry_intercept=[0.01, 0.02],
                  quantum_yield=[0.5, 0.5])
    parts = ["sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"]
    if conditional:
        values.update(sunlit_fraction=[0.4, 0.7], apar_sunlit=[1500.0, 600.0], apar_shaded=[200.0, 100.0],
                      shortwave_sunlit=[600.0, 300.0], shortwave_shaded=[150.0, 50.0])
    else:
        values.update({k: [] for k in parts})
    settings = dict(co2=400.0, relative_humidity=0.6, air_temperature=296.0, vapor_pressure=1400.0, pressure=101.325,
                    wind=1.0, sky_lw_radiance=100.0 / math.pi, n_samples=4, max_iterations=40,
                    convergence_tolerance=1e-3, damping=1.0, physiology_max_iterations=100, physiology_tolerance=1e-4)
    settings.update(scalars)
    request = {k: np.asarray(v, np.uint8 if k in ("active", "fluorescent") else np.float64) for k, v in values.items()}
    request.update(conditional=conditional, **settings)
    return request


@pytest.mark.parametrize("request_dict", [
    leaf_request(),
    leaf_request(conditional=True),
    leaf_request(co2=150.0),                                         # CO2-limited
    leaf_request(air_temperature=312.0, vapor_pressure=3000.0),      # hot
    leaf_request(air_temperature=270.0, vapor_pressure=300.0),       # cold
    leaf_request(active=(1, 0), conditional=True),
    leaf_request(max_iterations=1, damping=0.5),
], ids=["ordinary", "conditional", "co2_limited", "hot", "cold", "inactive", "one_damped_iteration"])
def test_dynamic_photosynthesis_matches_the_cpu(vora, scenes, request_dict):
    cpu_scene, device_scene = scenes
    cpu = vora.execute_photosynthesis_process_dynamic_cpu(cpu_scene, request_dict)
    device = vora.execute_photosynthesis_process_dynamic_vulkan(device_scene, request_dict)
    assert device["_execution"]["executor"] == "vulkan.slang.photosynthesis_process_dynamic"
    assert_match(cpu, device)
    if request_dict["active"][1] == 0:
        payload = device["payload"]
        assert payload["an"][1] == 0 and payload["element_converged"][1] == 0
        assert payload["temperature"][1] == np.float32(290.0)


def three_elements(make_request):
    """A request one element longer than the two-triangle scene."""
    def make():
        request = make_request()
        for key, value in list(request.items()):
            if isinstance(value, np.ndarray) and value.shape == (2,):
                request[key] = np.resize(value, 3)
        return request
    return make


@pytest.mark.parametrize("process,make_request,build,error,message", [
    ("execute_energy_balance_process_vulkan", energy_request, False, RuntimeError, "build"),
    ("execute_photosynthesis_process_dynamic_vulkan", leaf_request, False, RuntimeError, "build"),
    ("execute_energy_balance_process_vulkan", three_elements(energy_request), True, ValueError,
     "^energy balance element count must match the scene$"),
    ("execute_photosynthesis_process_dynamic_vulkan", three_elements(leaf_request), True, ValueError,
     "^dynamic photosynthesis element count must match the scene$"),
], ids=["energy_unbuilt", "dynamic_unbuilt", "energy_count", "dynamic_count"])
def test_failed_processes_leave_the_scene_state_as_it_was(vora, vk_scene, process, make_request, build, error,
                                                          message):
    vk_scene.add_mesh(SQUARE, np.zeros((0, 3), np.float32), TRIANGLES, 0)
    vk_scene.add_instance(0, 0.0, 0.0, 0.0)
    if build:
        vk_scene.build()
    vk_scene.set_primitive_emissivities(np.array([0.5, 0.6], np.float32))
    vk_scene.set_primitive_temperatures(np.array([280.0, 281.0], np.float32))
    # Unbuilt, the first transport fails after the request passed every check.
    with pytest.raises(error, match=message):
        getattr(vora, process)(vk_scene, make_request())
    np.testing.assert_array_equal(vk_scene.get_primitive_emissivities(), np.float32([0.5, 0.6]))
    np.testing.assert_array_equal(vk_scene.get_primitive_temperatures(), np.float32([280.0, 281.0]))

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

from coupled_process_requests import (SQUARE, TRIANGLES, assert_flags_agree, assert_match, assert_part_means,
                                      energy_request, flag_cases, leaf_request, run_pair)

SIGMA = 5.6703744e-8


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
    if request_dict["conditional"]:
        assert_part_means(device["payload"])
    if request_dict["active"][1] == 0:
        payload = device["payload"]
        assert payload["element_converged"][1] == 0
        assert payload["temperature"][1] == np.float32(290.0)


@pytest.mark.parametrize("request_dict", flag_cases())
def test_converged_flags_match_the_cpu_at_any_tolerance(vora, scenes, request_dict):
    cpu_scene, device_scene = scenes
    cpu, device = run_pair(request_dict, lambda name, r: getattr(vora, f"execute_{name}_cpu")(cpu_scene, r),
                           lambda name, r: getattr(vora, f"execute_{name}_vulkan")(device_scene, r))
    assert_flags_agree(cpu, device)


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
     r"^energy balance element count must match the scene: primitive_material_ids must hold one value per triangle "
     r"of the scene \(2\), not 3$"),
    ("execute_photosynthesis_process_dynamic_vulkan", three_elements(leaf_request), True, ValueError,
     r"^dynamic photosynthesis element count must match the scene: active must hold one value per triangle of the "
     r"scene \(2\), not 3$"),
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

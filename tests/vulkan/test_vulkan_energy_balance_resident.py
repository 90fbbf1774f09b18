"""Scene energy balance with device-resident outputs and thermal state.

A plate inside a closed box sees only the box walls, so every longwave sample
of the plate carries the walls' emission eps sigma T^4 / pi and both faces
receive exactly eps sigma T^4, whatever the sample count."""

import numpy as np
import pytest

SIGMA = 5.670374419e-8
NO_NORMALS = np.zeros((0, 3), np.float32)

# A closed cube of side 2 around the origin: 12 triangles.
BOX_VERTICES = np.float32([[x, y, z] for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)])
BOX_TRIANGLES = np.int32([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                          [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
# A small plate in the middle of the box: 2 triangles, after the box's 12.
PLATE_VERTICES = np.float32([[-0.25, -0.25, 0], [0.25, -0.25, 0], [0.25, 0.25, 0], [-0.25, 0.25, 0]])
PLATE_TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])
BOX, PLATE = slice(0, 12), slice(12, 14)
N = 14


@pytest.fixture
def boxed_plate(vk_scene):
    for vertices, triangles in ((BOX_VERTICES, BOX_TRIANGLES), (PLATE_VERTICES, PLATE_TRIANGLES)):
        vk_scene.add_instance(vk_scene.add_mesh(vertices, NO_NORMALS, triangles, 0), 0.0, 0.0, 0.0)
    vk_scene.build()
    return vk_scene


def thermal(box_temperature, box_emissivity, plate_temperature=250.0, plate_emissivity=0.5):
    t = np.full(N, box_temperature, np.float32)
    e = np.full(N, box_emissivity, np.float32)
    t[PLATE], e[PLATE] = plate_temperature, plate_emissivity
    return t, e


def wall_flux(temperature, emissivity):
    return emissivity * SIGMA * temperature ** 4


@pytest.mark.parametrize("n_samples", [1, 5, 37])
@pytest.mark.parametrize("two_sided", [True, False])
def test_resident_outputs_equal_the_downloaded_ones(hooks, boxed_plate, n_samples, two_sided):
    t, e = thermal(300.0, 0.9)
    boxed_plate.set_primitive_temperatures(t)
    boxed_plate.set_primitive_emissivities(e)
    top, bottom = boxed_plate.run_energy_balance_gpu(1, n_samples, 0.0, 0.0, 50.0, 0.0, 0.0, 1.0, two_sided)
    out = hooks.vulkan_energy_balance_resident(boxed_plate, 1, n_samples, 0.0, 50.0, two_sided)
    np.testing.assert_allclose(top[PLATE], [wall_flux(300.0, 0.9)] * 2, rtol=1e-5)
    np.testing.assert_array_equal(out["top"], top)
    if two_sided:
        np.testing.assert_allclose(bottom[PLATE], [wall_flux(300.0, 0.9)] * 2, rtol=1e-5)
        np.testing.assert_array_equal(out["bottom"], bottom)
    else:
        assert bottom.size == 0
    # The bound thermal buffers hold the scene's state.
    np.testing.assert_array_equal(out["temperatures"], t)
    np.testing.assert_array_equal(out["emissivities"], e)
    assert not out["bound_given_buffers"]


def test_resident_thermal_buffers_replace_the_scene_state(hooks, boxed_plate):
    boxed_plate.set_primitive_temperatures(np.full(N, 280.0, np.float32))
    t, e = thermal(320.0, 0.8)
    out = hooks.vulkan_energy_balance_resident(boxed_plate, 1, 6, 0.0, 50.0, True, temperatures=t, emissivities=e)
    assert out["bound_given_buffers"]
    np.testing.assert_allclose(out["top"][PLATE], [wall_flux(320.0, 0.8)] * 2, rtol=1e-5)
    np.testing.assert_allclose(out["bottom"][PLATE], [wall_flux(320.0, 0.8)] * 2, rtol=1e-5)
    # The scene's own state is untouched and the next uploading call reads it.
    top, _ = boxed_plate.run_energy_balance_gpu(1, 6, 0.0, 0.0, 50.0, 0.0, 0.0, 1.0, True)
    np.testing.assert_allclose(top[PLATE], [wall_flux(280.0, 0.97)] * 2, rtol=1e-5)


def test_skipped_thermal_upload_reads_the_previous_state(hooks, boxed_plate):
    boxed_plate.set_primitive_temperatures(thermal(300.0, 0.9)[0])
    boxed_plate.set_primitive_emissivities(thermal(300.0, 0.9)[1])
    hooks.vulkan_energy_balance_resident(boxed_plate, 1, 4, 0.0, 50.0, True)
    boxed_plate.set_primitive_temperatures(thermal(350.0, 0.6)[0])
    boxed_plate.set_primitive_emissivities(thermal(350.0, 0.6)[1])
    kept = hooks.vulkan_energy_balance_resident(boxed_plate, 1, 4, 0.0, 50.0, True, upload_thermal_state=False)
    np.testing.assert_allclose(kept["top"][PLATE], [wall_flux(300.0, 0.9)] * 2, rtol=1e-5)
    np.testing.assert_array_equal(kept["temperatures"], thermal(300.0, 0.9)[0])
    fresh = hooks.vulkan_energy_balance_resident(boxed_plate, 1, 4, 0.0, 50.0, True)
    np.testing.assert_allclose(fresh["top"][PLATE], [wall_flux(350.0, 0.6)] * 2, rtol=1e-5)


def test_first_call_without_thermal_upload_still_reads_the_scene(hooks, boxed_plate):
    # No earlier call left a thermal state on the device: the scene's is uploaded.
    boxed_plate.set_primitive_temperatures(np.full(N, 310.0, np.float32))
    out = hooks.vulkan_energy_balance_resident(boxed_plate, 1, 3, 0.0, 50.0, True, upload_thermal_state=False)
    np.testing.assert_allclose(out["top"][PLATE], [wall_flux(310.0, 0.97)] * 2, rtol=1e-5)


@pytest.mark.parametrize("temperatures, emissivities, expected", [
    (None, None, 0.0),  # 0 K everywhere: nothing is emitted
    (310.0, None, wall_flux(310.0, 0.97)),  # default emissivity 0.97
    (None, 0.5, 0.0),
])
def test_default_thermal_state(boxed_plate, temperatures, emissivities, expected):
    if temperatures is not None:
        boxed_plate.set_primitive_temperatures(np.full(N, temperatures, np.float32))
    if emissivities is not None:
        boxed_plate.set_primitive_emissivities(np.full(N, emissivities, np.float32))
    top, bottom = boxed_plate.run_energy_balance_gpu(1, 4, 0.0, 0.0, 50.0, 0.0, 0.0, 1.0, True)
    np.testing.assert_allclose(top[PLATE], [expected] * 2, rtol=1e-5)
    np.testing.assert_allclose(bottom[PLATE], [expected] * 2, rtol=1e-5)


@pytest.mark.parametrize("short, message", [
    ("temperatures", "Vulkan resident primitive temperature buffer is too small"),
    ("emissivities", "Vulkan resident primitive emissivity buffer is too small"),
])
def test_small_resident_thermal_buffers_are_refused(hooks, boxed_plate, short, message):
    given = dict(temperatures=[300.0] * N, emissivities=[0.9] * N)
    given[short] = given[short][:N - 1]
    with pytest.raises(ValueError, match=message):
        hooks.vulkan_energy_balance_resident(boxed_plate, 1, 4, 0.0, 50.0, True, **given)

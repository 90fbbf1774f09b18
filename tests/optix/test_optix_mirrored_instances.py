"""A leaf placed by mirrors, rotations and non-uniform scales shows the CPU's
front normal in the getters, the energy balance and the renderer."""
import numpy as np
import pytest

from mirrored_leaf import PLACEMENTS, QUARTER_TURN, front_normal, image_mean, leaf_scene, zenith_sun_on_the_leaf


@pytest.fixture
def scenes(vora, context):
    def make(name, turn=np.eye(3)):
        return leaf_scene(vora.EmbreeSceneManager(), name), leaf_scene(vora.SceneManager(context), name, turn)
    return make


@pytest.mark.parametrize("name", PLACEMENTS)
def test_primitive_normals_are_the_cpu_front_normals(scenes, name):
    cpu, gpu = scenes(name)
    expected = cpu.get_primitive_normals()
    np.testing.assert_allclose(expected[2:], np.tile(front_normal(name), (2, 1)), atol=1e-6)
    np.testing.assert_allclose(gpu.get_primitive_normals(), expected, atol=1e-6)
    np.testing.assert_allclose(gpu.get_primitive_areas(), cpu.get_primitive_areas(), rtol=1e-6)


@pytest.mark.parametrize("name", PLACEMENTS)
def test_zenith_sun_lights_the_side_the_front_faces(simulator, scenes, name):
    _, gpu = scenes(name)
    e = 1000.0
    top, bottom = zenith_sun_on_the_leaf(name, e)
    single = simulator.run_energy_balance(gpu, 0, 16, e, 0.0, 0.0, 0.0, 0.0, 1.0, True)
    multi = simulator.run_energy_balance_multiband(gpu, 1, n_samples=16, sun_irradiance=np.float32([e]),
                                                   sun_dir_z=1.0)
    for got_top, got_bottom in (single, multi["payload"][:2]):
        np.testing.assert_allclose(np.ravel(got_top)[2:], [top, top], rtol=1e-5, atol=1e-3)
        np.testing.assert_allclose(np.ravel(got_bottom)[2:], [bottom, bottom], rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("name", PLACEMENTS)
def test_backward_image_agrees_with_the_cpu(vora, simulator, scenes, name):
    cpu, gpu = scenes(name)
    a = vora.simulate_cpu(cpu, 64, 8, None, ("radiance", "standard_error"))
    b = simulator.simulate(gpu, spp=64, outputs=["standard_error"])
    assert a["payload"].mean() > 0.01
    bound = 4 * np.sqrt(a["standard_error"] ** 2 + b["standard_error"] ** 2) + 1e-6
    assert (np.abs(a["payload"] - b["payload"]) <= bound).all()


@pytest.mark.parametrize("name", PLACEMENTS)
def test_quarter_turned_image_agrees_with_the_cpu(vora, simulator, scenes, name):
    """Independent random streams: the device renders the scene turned a quarter turn."""
    cpu, gpu = scenes(name, QUARTER_TURN)
    a = vora.simulate_cpu(cpu, 64, 8, None, ("radiance", "standard_error"))
    b = simulator.simulate(gpu, spp=64, outputs=["standard_error"])
    (mean_a, se_a), (mean_b, se_b) = (image_mean(r["payload"], r["standard_error"]) for r in (a, b))
    assert abs(mean_a - mean_b) <= 4 * np.hypot(se_a, se_b)

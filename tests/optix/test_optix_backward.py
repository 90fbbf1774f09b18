"""Backward rendering on the OptiX backend: closed forms and agreement with the CPU backend."""

import math
import struct

import numpy as np
import pytest
import sun_disk


@pytest.mark.parametrize("rho, irradiance, theta, bands, sun_length", [
    (0.3, 1.0, 0.0, 1, 1.0),
    (0.5, 2.0, 30.0, 2, 1.0),
    ([0.1, 0.4, 0.8], [1.0, 1.5, 0.5], 60.0, 3, 1.0),
    (0.4, 1.0, 45.0, 1, 3.0),
])
def test_a_lambertian_plane_reflects_rho_e_cos_over_pi(vora, context, simulator, scenes, rho, irradiance, theta,
                                                       bands, sun_length):
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, rho, irradiance, theta, bands, sun_length=sun_length)
    image = simulator.simulate(scene, spp=4)["payload"]
    expected = np.float32(rho) * np.float32(irradiance) * math.cos(math.radians(theta)) / math.pi
    assert image.shape == (4, 4, bands)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=2e-6)


@pytest.mark.parametrize("zenith", [0.0, 30.0, 65.0])
def test_a_camera_facing_the_sun_sees_its_irradiance_over_its_solid_angle(vora, context, simulator, zenith):
    scene = vora.SceneManager(context)
    expected = sun_disk.facing_the_sun(scene, zenith)
    image = simulator.simulate(scene, spp=4, max_depth=2)["payload"]
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-6)


@pytest.mark.parametrize("bands", [1, 3, 17, 128])
def test_a_canopy_renders_as_on_the_cpu(vora, context, simulator, scenes, bands):
    gpu = scenes.canopy(vora.SceneManager(context), bands)
    gpu.build()
    cpu = scenes.canopy(vora.EmbreeSceneManager(), bands)
    cpu.build()
    ours = simulator.simulate(gpu, spp=24, outputs=["standard_error"])
    reference = vora.simulate_cpu(cpu, spp=24, outputs=["standard_error"])
    a, b = ours["payload"], reference["payload"]
    assert a.shape == b.shape == (6, 6, bands)
    assert b.mean() > 0.01
    combined = np.sqrt(ours["standard_error"] ** 2 + reference["standard_error"] ** 2)
    assert np.all(np.abs(a - b) <= 4 * combined + 1e-5 * np.abs(b) + 1e-7)
    np.testing.assert_allclose(ours["standard_error"], reference["standard_error"], rtol=1e-3, atol=1e-6)


def test_optional_products_match_the_cpu(vora, context, simulator, scenes):
    gpu = scenes.canopy(vora.SceneManager(context), 2)
    gpu.build()
    cpu = scenes.canopy(vora.EmbreeSceneManager(), 2)
    cpu.build()
    outputs = ["event_aov", "scattering_order"]
    ours = simulator.simulate(gpu, spp=8, outputs=outputs, max_output_order=2)
    reference = vora.simulate_cpu(cpu, spp=8, outputs=outputs, max_output_order=2)
    assert list(ours) == ["payload", "event_aov", "scattering_order", "_execution"]
    assert ours["scattering_order"].shape == (4, 6, 6, 2)
    np.testing.assert_allclose(ours["scattering_order"], reference["scattering_order"], rtol=1e-4, atol=1e-7)
    for component in ("surface", "medium", "environment", "emission"):
        np.testing.assert_allclose(ours["event_aov"][component], reference["event_aov"][component], rtol=1e-4,
                                   atol=1e-7)
    assert ours["_execution"]["executor"] == "optix.cuda.optical_backward"


def test_progress_is_reported_per_chunk_of_sixteen(vora, context, simulator, scenes):
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    calls = []
    result = simulator.simulate(scene, 20, 4, lambda done, total, ms: calls.append((done, total)),
                                ["standard_error"])
    assert calls == [(16, 20), (20, 20)]
    single = simulator.simulate(scene, spp=1, outputs=["standard_error"])
    assert not single["standard_error"].any()
    assert result["standard_error"].shape == (4, 4, 1)


@pytest.mark.parametrize("spp", [0, -3])
def test_no_samples_is_refused(vora, context, simulator, scenes, spp):
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    with pytest.raises(ValueError, match="^spp must be positive$"):
        simulator.simulate(scene, spp=spp)


@pytest.mark.parametrize("width, height", [(0, 4), (4, 0)])
def test_an_empty_image_is_refused(vora, context, simulator, scenes, width, height):
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    scene.set_sensor(0, width, height, 1.0, 1.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    with pytest.raises(ValueError, match="^sensor width and height must be positive$"):
        simulator.simulate(scene)


def test_refusals_before_any_launch(vora, context, simulator, scenes):
    scene = vora.SceneManager(context)
    with pytest.raises(RuntimeError, match=r"^Scene not built. Call scene.build\(\) first.$"):
        simulator.simulate(scene)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    with pytest.raises(ValueError, match=r"^unknown optical output name: Radiance \(known names: radiance, "
                                         r"standard_error, event_aov, scattering_order\)$"):
        simulator.simulate(scene, outputs=["Radiance"])
    with pytest.raises(ValueError, match="^max_output_order must be non-negative$"):
        simulator.simulate(scene, outputs=["scattering_order"], max_output_order=-1)


def test_launch_failures_carry_their_label(vora, context, simulator, scenes, gpu_host):
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    gpu_host.gpu_inject_failure("optixLaunch", 7050)
    with pytest.raises(RuntimeError, match=r"^OptiX: launch \(7050\)$"):
        simulator.simulate(scene)
    assert simulator.simulate(scene, spp=2)["payload"].mean() > 0


@pytest.mark.parametrize("mode", ["thermal", "sif_only"])
def test_emission_modes_render_as_on_the_cpu(vora, context, simulator, scenes, mode):
    bands = 3
    rng = np.random.default_rng(5)
    gpu = scenes.canopy(vora.SceneManager(context), bands)
    cpu = scenes.canopy(vora.EmbreeSceneManager(), bands)
    for scene in (gpu, cpu):
        if mode == "thermal":
            scene.set_thermal_mode(True, [9000.0, 10000.0, 11000.0])
        else:
            scene.set_sif_only_mode(True)
        scene.build()
    n = gpu.n_primitives()
    assert n == cpu.n_primitives() > 0
    values = rng.uniform(280.0, 320.0, n) if mode == "thermal" else rng.uniform(0.0, 0.05, bands * n)
    for scene in (gpu, cpu):
        if mode == "thermal":
            scene.set_primitive_temperatures(np.float32(values))
        else:
            scene.set_primitive_sif_spectra(np.float32(values), bands)
    ours = simulator.simulate(gpu, spp=8, outputs=["event_aov"])
    reference = vora.simulate_cpu(cpu, spp=8, outputs=["event_aov"])
    assert ours["event_aov"]["emission"].mean() > 0
    np.testing.assert_allclose(ours["payload"], reference["payload"], rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(ours["event_aov"]["emission"], reference["event_aov"]["emission"], rtol=1e-4,
                               atol=1e-7)


@pytest.mark.parametrize("table", ["temperatures", "sif_spectra", "sif_bands"])
def test_per_primitive_tables_that_no_longer_fit_the_scene_are_left_out(vora, context, simulator, scenes, table):
    """A per-primitive table set before more primitives were added, or SIF spectra with fewer bands
    than the scene record's SIF band count, is not read (it would be read past its end): the image is
    the CPU's, which uses such a table neither."""
    bands = 3
    images = []
    for scene in (scenes.canopy(vora.SceneManager(context), bands), scenes.canopy(vora.EmbreeSceneManager(), bands)):
        if table == "temperatures":
            scene.set_thermal_mode(True, [9000.0, 10000.0, 11000.0])
        else:
            scene.set_sif_only_mode(True)
        scene.build()
        n = scene.n_primitives()
        if table == "temperatures":
            scene.set_primitive_temperatures(np.full(n, 330.0, np.float32))
        elif table == "sif_spectra":
            scene.set_primitive_sif_spectra(np.full(bands * n, 0.05, np.float32), bands)
        else:
            scene.set_primitive_sif_spectra(np.full((bands - 1) * n, 0.05, np.float32), bands - 1)
            scene.set_instance_sif_spectra(np.zeros(bands * scene.num_instances(), np.float32), bands)
        if table != "sif_bands":
            scene.add_instance(0, 100.0, 100.0, 0.0)
        scene.build()
        run = simulator.simulate if isinstance(scene, vora.SceneManager) else vora.simulate_cpu
        images.append(run(scene, spp=4, max_depth=4)["payload"])
    np.testing.assert_allclose(images[0], images[1], rtol=1e-4, atol=1e-7)


def test_renders_that_would_read_outside_their_tables_are_refused(vora, context, simulator, scenes):
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0, bands=2)
    scene.upload_spectral_params(np.float32([0.3, 0.3, 1.0]))
    with pytest.raises(IndexError, match="^sun spectral parameters lie outside the spectral array$"):
        simulator.simulate(scene)
    scene.upload_spectral_params(np.float32([0.3, 0.3, 1.0, 1.0]))
    scene.set_thermal_mode(True, [10000.0])
    scene.build()
    with pytest.raises(ValueError, match="^thermal mode needs one wavelength per band: 1 wavelengths for 2 bands$"):
        simulator.simulate(scene)


def test_launch_blocks_of_a_backward_render(vora, context, hooks, scenes, ptx_dir):
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0, bands=2, pixels=5)
    blocks = hooks.optix_backward_launch_blocks(context, scene, str(ptx_dir), 20, ["radiance"], 3)
    assert len(blocks) == 2 and all(len(b) == 1528 for b in blocks)
    scene_record = hooks.optix_scene_data(scene)
    for block, (offset, samples) in zip(blocks, [(0, 16), (16, 4)]):
        assert block[64:720] == scene_record
        assert block[8:40] == bytes(32)
        assert struct.unpack_from("<Ii4I", block, 40) == (0, 3, 5, 5, 0, 5)
        assert struct.unpack_from("<ii", block, 736) == (25, 2)
        assert struct.unpack_from("<5i", block, 768) == (5, 3, 20, offset, samples)
        assert struct.unpack_from("<I", block, 800) == (offset,)
        assert block[808:] == bytes(720)
    with_orders = hooks.optix_backward_launch_blocks(context, scene, str(ptx_dir), 1, ["scattering_order"], 3)[0]
    assert struct.unpack_from("<Ii", with_orders, 40) == (5, 3)
    assert struct.unpack_from("<Q", with_orders, 32)[0] != 0


@pytest.mark.parametrize("width, height, tiles", [(8192, 600, [(0, 512), (512, 88)]), (1, 10, [(0, 10)])])
def test_launches_cover_at_most_4194304_paths(vora, context, hooks, scenes, ptx_dir, width, height, tiles):
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    scene.set_sensor(0, width, height, 1.0, 1.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    blocks = hooks.optix_backward_launch_blocks(context, scene, str(ptx_dir), 1, [], 0)
    assert [struct.unpack_from("<ii", b, 56) for b in blocks] == tiles
    assert {struct.unpack_from("<i", b, 736)[0] for b in blocks} == {tiles[0][1] * width}


@pytest.mark.parametrize("scale", [1e-30, 1e-19])
def test_an_instance_scaled_to_almost_nothing_is_left_out_as_on_the_cpu(vora, context, simulator, scenes, scale):
    """Embree cannot map rays into an instance whose inverse transform overflows
    its ray range (a build with assertions aborts the process): such an
    instance takes no part in the traversal on either backend."""
    def render(scene, extra):
        scenes.lambertian_plane(scene, 0.4, 1.0, 30.0)
        if extra:
            scene.add_instance_xform(0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, scale, 1.0]))
            scene.build()
        return scene

    plain = simulator.simulate(render(vora.SceneManager(context), False), spp=8)["payload"]
    with_tiny = simulator.simulate(render(vora.SceneManager(context), True), spp=8)["payload"]
    cpu = vora.simulate_cpu(render(vora.EmbreeSceneManager(), True), spp=8)["payload"]
    np.testing.assert_array_equal(with_tiny, plain)
    np.testing.assert_allclose(with_tiny, cpu, rtol=1e-5)

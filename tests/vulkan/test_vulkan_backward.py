import math

import numpy as np
import pytest
import sun_disk

DIFFUSE, THIN_LEAF = 0, 13
UP = np.tile(np.float32([0, 0, 1]), (4, 1))
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])


def square(half, z=0.0, cx=0.0, cy=0.0):
    return np.float32([[cx - half, cy - half, z], [cx + half, cy - half, z], [cx + half, cy + half, z],
                       [cx - half, cy + half, z]])


def sun_direction(zenith_deg, azimuth_deg=0.0):
    t, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.float32([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])


def nadir_camera(scene, size=2.0, pixels=8, height=10.0, center=(0.0, 0.0)):
    cam = np.float32([1, 0, 0, center[0], 0, 1, 0, center[1], 0, 0, 1, height, 0, 0, 0, 1])
    scene.set_sensor(0, pixels, pixels, size, size, cam)


def lambertian_plane(scene, rho, irradiance, zenith):
    bands = len(rho)
    scene.set_num_bands(bands)
    scene.add_material(DIFFUSE, 0)
    scene.set_emitter(0, sun_direction(zenith), bands)
    scene.upload_spectral_params(np.float32(list(rho) + list(irradiance)))
    scene.add_mesh(square(5.0), UP, QUAD, 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.build()
    nadir_camera(scene)


@pytest.mark.parametrize("bands", [3, 70])
def test_lambertian_plane_renders_its_closed_form(vk_scene, bands):
    rho = np.linspace(0.1, 0.6, bands)
    irradiance = np.linspace(1.0, 2.0, bands)
    lambertian_plane(vk_scene, rho, irradiance, 30.0)
    result = vk_scene.simulate_backward(2, 4, ("radiance", "standard_error"))
    image = result["payload"]
    assert image.shape == (8, 8, bands)
    expected = rho * irradiance * math.cos(math.radians(30.0)) / math.pi
    np.testing.assert_allclose(image.reshape(-1, bands), np.broadcast_to(expected, (64, bands)), rtol=1e-5)
    # Every sample sees the same light: no spread.
    assert np.abs(result["standard_error"]).max() < 1e-6
    assert result["_execution"]["backend"] == "vulkan"


@pytest.mark.parametrize("zenith", [0.0, 30.0, 65.0])
def test_a_camera_facing_the_sun_sees_its_irradiance_over_its_solid_angle(vk_scene, zenith):
    expected = sun_disk.facing_the_sun(vk_scene, zenith)
    image = vk_scene.simulate_backward(4, 2)["payload"]
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-6)


@pytest.mark.parametrize("change, error, message", [
    (lambda s: s.set_num_bands(129), ValueError, "at most 128 bands"),
    (lambda s: s.set_num_bands(0), ValueError, "Vulkan: number of bands must be positive"),
    (lambda s: s.set_sensor(2, 8, 8, 1.0, 1.0, np.eye(4, dtype=np.float32).reshape(16)), RuntimeError,
     "orthographic, perspective, pushbroom, and fisheye"),
    (lambda s: s.set_sensor(1, 8, 8, 1.0, 1.0, np.eye(4, dtype=np.float32).reshape(16), 0.0), ValueError,
     "Vulkan: sensor field of view must be positive"),
    (lambda s: s.set_emitter(0, sun_direction(0.0), 10), IndexError,
     "Vulkan: sun spectrum is outside the spectral parameter buffer"),
    (lambda s: s.set_sky(5), IndexError, "Vulkan: sky spectrum is outside the spectral parameter buffer"),
])
def test_refusals_before_any_device_work(vk_scene, change, error, message):
    lambertian_plane(vk_scene, [0.5, 0.5], [1.0, 1.0], 0.0)
    change(vk_scene)
    with pytest.raises(error, match=message):
        vk_scene.simulate_backward(1, 1)


def test_scene_checks(vk_scene):
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before simulating an image"):
        vk_scene.simulate_backward(1, 1)
    lambertian_plane(vk_scene, [0.5], [1.0], 0.0)
    with pytest.raises(ValueError, match="Vulkan: samples per pixel must be positive"):
        vk_scene.simulate_backward(0, 1)
    vk_scene.add_mesh(square(1.0), np.zeros((0, 3), np.float32), QUAD, 0)
    vk_scene.add_instance(1, 0.0, 0.0, 1.0)
    vk_scene.build()
    with pytest.raises(RuntimeError, match="Vulkan optical prototype requires one normal per vertex"):
        vk_scene.simulate_backward(1, 1)


def canopy(scene, bands, leaves=12):
    """A soil plane under scattered thin leaves, lit by sun and sky; every mesh has normals."""
    rng = np.random.default_rng(5)
    scene.set_num_bands(bands)
    wave = np.linspace(0.0, 1.0, bands)
    soil = list(0.15 + 0.2 * wave)
    leaf = list(0.05 + 0.4 * wave) + list(0.04 + 0.3 * wave) + list(0.03 + 0.4 * wave)
    sun = list(1.0 + 0.5 * wave)
    sky = list(0.05 + 0.02 * wave)
    params = soil + leaf + sun + sky
    scene.add_material(DIFFUSE, 0)
    scene.add_material(THIN_LEAF, bands, [0.25, 0.2])
    scene.set_emitter(0, sun_direction(35.0, 20.0), 4 * bands)
    scene.set_sky(5 * bands)
    scene.upload_spectral_params(np.float32(params))
    scene.add_mesh(square(1.0, cx=1.0, cy=1.0), UP, QUAD, 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.add_mesh(square(0.5), UP, QUAD, 1)
    for _ in range(leaves):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        m = np.zeros((3, 4))
        m[:, :3] = q * 0.6
        m[:, 3] = rng.uniform([0.3, 0.3, 0.3], [1.7, 1.7, 1.2])
        scene.add_instance_xform(1, m.astype(np.float32).reshape(12))
    scene.set_repetitive(3, 2.0, 2.0)
    scene.build()
    nadir_camera(scene, size=2.0, pixels=6, center=(1.0, 1.0))


@pytest.mark.parametrize("bands", [3, 20])
def test_canopy_image_agrees_with_the_cpu_renderer(vora, vk_scene, bands):
    cpu = vora.EmbreeSceneManager()
    canopy(cpu, bands)
    canopy(vk_scene, bands)
    outputs = ("radiance", "standard_error")
    a = vora.simulate_cpu(cpu, 96, 6, None, outputs)
    b = vk_scene.simulate_backward(96, 6, outputs + ("event_aov", "scattering_order"), 2)
    bound = 4.0 * np.sqrt(a["standard_error"] ** 2 + b["standard_error"] ** 2) + 1e-6
    assert a["payload"].mean() > 0.01
    assert (np.abs(a["payload"] - b["payload"]) <= bound).all()
    # The event components and the scattering orders each split the radiance.
    events = sum(b["event_aov"].values())
    np.testing.assert_allclose(events, b["payload"], rtol=1e-4, atol=1e-6)
    assert b["event_aov"]["medium"].max() == 0.0 and b["event_aov"]["environment"].max() > 0.0
    assert b["scattering_order"].shape == (4,) + b["payload"].shape
    np.testing.assert_allclose(b["scattering_order"].sum(0), b["payload"], rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("table", ["temperatures", "sif_spectra"])
def test_per_primitive_tables_set_before_more_primitives_are_left_out(vora, vk_scene, table):
    """A per-primitive table that no longer covers every primitive is not read (it would be read
    past its end): the image is the CPU's, which uses such a table neither."""
    images = []
    for scene in (vk_scene, vora.EmbreeSceneManager()):
        canopy(scene, 3, leaves=4)
        n = scene.n_primitives()
        if table == "temperatures":
            scene.set_thermal_mode(True, [9000.0, 10000.0, 11000.0])
            scene.set_primitive_temperatures(np.full(n, 330.0, np.float32))
        else:
            scene.set_sif_only_mode(True)
            scene.set_primitive_sif_spectra(np.full(3 * n, 0.05, np.float32), 3)
        scene.add_instance(0, 100.0, 100.0, 0.0)
        scene.build()
        if isinstance(scene, vora.EmbreeSceneManager):
            images.append(vora.simulate_cpu(scene, 4, 4)["payload"])
        else:
            images.append(scene.simulate_backward(4, 4)["payload"])
    np.testing.assert_allclose(images[0], images[1], rtol=1e-4, atol=1e-6)


def test_a_scene_switched_between_emission_modes_renders_each_modes_image(vora, vk_scene):
    """Each emission mode runs a pipeline of its own: one scene switched from reflected light to thermal, to SIF
    and back renders each mode's image, the CPU's."""
    cpu = vora.EmbreeSceneManager()
    for scene in (vk_scene, cpu):
        canopy(scene, 3, leaves=4)
        n = scene.n_primitives()
        scene.set_primitive_sif_spectra(np.full(3 * n, 0.05, np.float32), 3)
    images = {}
    for mode in ["reflected", "thermal", "sif", "reflected"]:
        pair = []
        for scene in (vk_scene, cpu):
            scene.set_sif_only_mode(mode == "sif")
            scene.set_thermal_mode(mode == "thermal", [9000.0, 10000.0, 11000.0])
            if mode == "thermal":
                scene.set_primitive_temperatures(np.full(scene.n_primitives(), 330.0, np.float32))
            scene.build()
            if scene is cpu:
                pair.append(vora.simulate_cpu(scene, 4, 4)["payload"])
            else:
                pair.append(scene.simulate_backward(4, 4)["payload"])
        np.testing.assert_allclose(pair[0], pair[1], rtol=1e-4, atol=1e-6)
        images.setdefault(mode, pair[0])
    assert not np.allclose(images["reflected"], images["thermal"])
    assert not np.allclose(images["reflected"], images["sif"])


def test_a_scene_switched_between_tiles_and_none_renders_each_image(vora, vk_scene):
    """A scene without tiles runs a pipeline of its own, built without the tile walk: one scene switched from
    tiles to none and back renders each one's image, the CPU's."""
    cpu = vora.EmbreeSceneManager()
    for scene in (vk_scene, cpu):
        canopy(scene, 3, leaves=4)
    images = {}
    for count in [3, 0, 3, 0]:
        pair = []
        for scene in (vk_scene, cpu):
            scene.set_repetitive(count, 2.0, 2.0)
            scene.build()
            pair.append(vora.simulate_cpu(scene, 4, 4)["payload"] if scene is cpu
                        else scene.simulate_backward(4, 4)["payload"])
        np.testing.assert_allclose(pair[0], pair[1], rtol=1e-4, atol=1e-6)
        images.setdefault(count, pair[0])
    assert not np.allclose(images[3], images[0])


def test_brf_of_a_lambertian_plane_is_its_reflectance(vora, vk_scene):
    rho = [0.2, 0.45]
    lambertian_plane(vk_scene, rho, [1.0, 1.5], 25.0)
    vk_scene.set_sensor(0, 8, 8, 4.0, 4.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    directions = np.float32([[0, 0, 1], [0.5, 0, 0.8], [-0.3, 0.4, 0.7], [0.1, -0.6, 0.5]]).reshape(-1)
    seen = []
    result = vk_scene.simulate_brf(directions, 10, 2, lambda done, total, ms: seen.append((done, total)))
    assert seen == [(10, 10)] * 4
    # Radiance is rho E cos / pi; the reduction divides by E cos / pi of the unit tile.
    expected = np.array(rho) * np.array([1.0, 1.5]) * math.cos(math.radians(25.0)) / math.pi * 16.0
    cpu = vora.EmbreeSceneManager()
    lambertian_plane(cpu, rho, [1.0, 1.5], 25.0)
    cpu.set_sensor(0, 8, 8, 4.0, 4.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    reference = vora.simulate_brf_cpu(cpu, directions, 10, 2)
    np.testing.assert_allclose(result["brf"], reference["brf"], rtol=1e-5)
    u_z = np.array([1.0, 0.8 / np.linalg.norm([0.5, 0, 0.8]), 0.7 / np.linalg.norm([-0.3, 0.4, 0.7]),
                    0.5 / np.linalg.norm([0.1, -0.6, 0.5])])
    np.testing.assert_allclose(result["brf"], expected[None, :] * u_z[:, None], rtol=1e-5)
    assert result["_execution"]["executor"] == "vulkan.ray_query.optical_brf"


def test_thermal_plane_emits_planck_radiance(vk_scene):
    # In thermal mode a diffuse material's value is its emissivity; without a
    # sky nothing is reflected, so every pixel sees emissivity x Planck.
    h, c, k = 6.62607015e-34, 2.99792458e8, 1.380649e-23
    wavelengths = np.array([8000.0, 10000.0, 12000.0])
    emissivity = np.array([0.95, 0.9, 0.97])
    temperature = 300.0
    vk_scene.set_num_bands(3)
    vk_scene.add_material(DIFFUSE, 0, [0.0, 0.0, temperature])
    vk_scene.set_emitter(0, sun_direction(0.0), 3)
    vk_scene.upload_spectral_params(np.float32(list(emissivity) + [0.0, 0.0, 0.0]))
    vk_scene.add_mesh(square(5.0), UP, QUAD, 0)
    vk_scene.add_instance(0, 0.0, 0.0, 0.0)
    vk_scene.build()
    nadir_camera(vk_scene, pixels=4)
    vk_scene.set_thermal_mode(True, list(wavelengths))
    image = vk_scene.simulate_backward(2, 3)["payload"]
    lam = wavelengths * 1e-9
    planck = 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * temperature)) * 1e-9
    np.testing.assert_allclose(image.reshape(-1, 3), np.broadcast_to(emissivity * planck, (16, 3)), rtol=1e-4)


def test_primitive_temperatures_set_before_more_instances_are_left_out(vora, vk_scene):
    """Per-primitive temperatures that no longer cover every primitive are not
    read, as on the CPU: the plane emits at its material's temperature."""
    h, c, k = 6.62607015e-34, 2.99792458e8, 1.380649e-23
    images = []
    for scene in (vk_scene, vora.EmbreeSceneManager()):
        scene.set_num_bands(1)
        scene.add_material(DIFFUSE, 0, [0.0, 0.0, 300.0])
        scene.set_emitter(0, sun_direction(0.0), 1)
        scene.upload_spectral_params(np.float32([0.9, 0.0]))
        scene.add_mesh(square(5.0), UP, QUAD, 0)
        scene.add_instance(0, 0.0, 0.0, 0.0)
        scene.set_thermal_mode(True, [10000.0])
        scene.build()
        scene.set_primitive_temperatures(np.full(scene.n_primitives(), 350.0, np.float32))
        scene.add_instance(0, 100.0, 100.0, 0.0)
        scene.build()
        nadir_camera(scene, pixels=4)
        images.append(scene.simulate_backward(2, 3)["payload"] if scene is vk_scene
                      else vora.simulate_cpu(scene, 2, 3)["payload"])
    lam = 10000.0e-9
    planck = 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * 300.0)) * 1e-9
    np.testing.assert_allclose(images[0].reshape(-1), 0.9 * planck, rtol=1e-4)
    np.testing.assert_allclose(images[0], images[1], rtol=1e-4)


def test_canopy_brf_agrees_with_the_cpu_brf(vora, vk_scene):
    cpu = vora.EmbreeSceneManager()
    canopy(cpu, 3)
    canopy(vk_scene, 3)
    raw = np.float32([[0, 0, 1], [0.5, 0, 0.8], [-0.3, 0.4, 0.7], [0.1, -0.6, 0.5]])
    photons = 4 * 1024 * 24
    a = vora.simulate_brf_cpu(cpu, raw.reshape(-1), photons, 6)["brf"]
    b = vk_scene.simulate_brf(raw.reshape(-1), photons, 6)["brf"]
    # The standard error of each BRF from the same views rendered with their
    # standard error (same samples: 24 per pixel).
    top = 10.0  # the canopy's camera height: the largest of the three heights
    for k, d in enumerate(raw):
        u = d / np.linalg.norm(d)
        s = top / u[2]
        cam = np.float32([1, 0, u[0], 1.0 + u[0] * s, 0, 1, u[1], 1.0 + u[1] * s, 0, 0, u[2], top, 0, 0, 0, 1])
        spread = []
        for scene, render in [(cpu, lambda: vora.simulate_cpu(cpu, 24, 6, None, ("radiance", "standard_error"))),
                              (vk_scene, lambda: vk_scene.simulate_backward(24, 6, ("radiance", "standard_error")))]:
            scene.set_sensor(0, 32, 32, 2.0, 2.0, cam)
            image = render()
            spread.append(np.sqrt((image["standard_error"].reshape(-1, 3) ** 2).sum(0)) / 1024 * 4.0 * u[2])
        bound = 4.0 * np.sqrt(spread[0] ** 2 + spread[1] ** 2) + 1e-6
        assert (np.abs(a[k] - b[k]) <= bound).all(), (k, a[k], b[k], bound)
    assert b.min() > 0.0


def test_row_windows_and_sample_batches_cover_every_pixel(vk_scene):
    # 1024 columns, 5 bands (2 band groups), batches of 16 then 1 sample:
    # 4194304 / (1024 x 2 x 16) = 128 rows per submit, so 130 rows take two
    # windows in the first batch and one in the second.
    rho = np.linspace(0.2, 0.6, 5)
    irradiance = np.full(5, 2.0)
    lambertian_plane(vk_scene, rho, irradiance, 0.0)
    cam = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1])
    vk_scene.set_sensor(0, 1024, 130, 8.0, 1.0, cam)
    result = vk_scene.simulate_backward(17, 1, ("radiance", "standard_error"))
    expected = rho * irradiance / math.pi
    image = result["payload"]
    assert image.shape == (130, 1024, 5)
    np.testing.assert_allclose(image.reshape(-1, 5).min(0), expected, rtol=1e-5)
    np.testing.assert_allclose(image.reshape(-1, 5).max(0), expected, rtol=1e-5)
    assert result["standard_error"].max() < 1e-6


@pytest.mark.parametrize("width, height, bands, outputs, order", [
    (100_000, 100_000, 1, ("radiance",), 0),          # the pixels alone
    (2**31 - 1, 2**31 - 1, 2, ("radiance",), 0),      # a pixel count past 64-bit products with the bands
    (16_384, 16_384, 2, ("radiance",), 0),            # pixels x bands
    (32_768, 16_385, 1, ("radiance",), 0),            # the four event planes of an image past 2^29 values
    (1_024, 1_024, 1, ("scattering_order",), 2_046),  # pixels x bands x (max_output_order + 2)
])
def test_images_beyond_device_indexing_are_refused_at_once(vk_scene, width, height, bands, outputs, order):
    # The check and message of the OptiX backward render.
    import time
    lambertian_plane(vk_scene, [0.5] * bands, [1.0] * bands, 0.0)
    vk_scene.set_sensor(0, width, height, 2.0, 2.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    start = time.monotonic()
    with pytest.raises(ValueError, match=r"^backward image exceeds native device indexing$"):
        vk_scene.simulate_backward(1, 1, outputs, order)
    assert time.monotonic() - start < 5.0
    # The scene renders as before with a small sensor.
    nadir_camera(vk_scene)
    assert vk_scene.simulate_backward(1, 1, outputs, 1)["payload"].shape == (8, 8, bands)


def test_largest_scattering_order_planes_within_device_indexing_are_accepted(vk_scene):
    lambertian_plane(vk_scene, [0.5], [1.0], 0.0)
    vk_scene.set_sensor(0, 2, 2, 2.0, 2.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    # 4 pixels x (max_output_order + 2) planes = 2^24 values: within the index range.
    result = vk_scene.simulate_backward(1, 1, ("radiance", "scattering_order"), 2**22 - 2)
    assert result["payload"].shape == (2, 2, 1)

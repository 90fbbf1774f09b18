import math

import numpy as np
import pytest
import sun_disk
from scipy import constants


ALL_OUTPUTS = ["radiance", "standard_error", "event_aov", "scattering_order"]


def planck(wavelength_nm, temperature):
    """Black-body radiance in W m^-2 sr^-1 nm^-1."""
    lam = wavelength_nm * 1e-9
    h, c, k = constants.h, constants.c, constants.k
    return 2 * h * c**2 / lam**5 / math.expm1(h * c / (lam * k * temperature)) * 1e-9


@pytest.mark.parametrize("sun_zenith", [0.0, 35.0, 70.0])
@pytest.mark.parametrize("sky", [None, [0.02, 0.05]])
def test_lambertian_plane(vora, sun_zenith, sky, bs):
    rho, sun = np.array([0.3, 0.6]), np.array([1.5, 0.8])
    scene = bs.lambertian_plane(vora, rho, sun, sun_zenith, sky)
    result = vora.simulate_cpu(scene, 4, 4, outputs=ALL_OUTPUTS, max_output_order=1)
    sky_radiance = np.zeros(2) if sky is None else np.array(sky)
    expected = rho * (sun * math.cos(math.radians(sun_zenith)) / math.pi + sky_radiance)
    image = result["payload"]
    assert image.shape == (8, 8, 2) and image.dtype == np.float32
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=2e-6)
    np.testing.assert_allclose(result["standard_error"], 0.0, atol=1e-6 * expected.max())
    events = result["event_aov"]
    assert list(events) == ["surface", "medium", "environment", "emission"]
    np.testing.assert_allclose(sum(events.values()), image, rtol=1e-6)
    np.testing.assert_allclose(events["environment"], np.broadcast_to(rho * sky_radiance, image.shape), rtol=1e-6)
    assert not events["medium"].any() and not events["emission"].any()
    # Every light reached the camera after exactly one surface hit.
    orders = result["scattering_order"]
    assert orders.shape == (3, 8, 8, 2)
    np.testing.assert_allclose(orders[1], image, rtol=1e-6)
    assert not orders[0].any() and not orders[2].any()


def test_planck_reference_value():
    assert planck(10000.0, 300.0) == pytest.approx(9.924e-3, rel=2e-4)


@pytest.mark.parametrize("per_primitive", [False, True])
def test_thermal_plane_emits_and_reflects_the_sky(vora, per_primitive, bs):
    eps, temperature, sky = 0.9, 300.0, 0.004
    b = bs.SceneBuilder(vora, 2)
    material_temperature = 250.0 if per_primitive else temperature
    b.mesh(bs.quad(100.0), b.material(bs.DIFFUSE, eps, scalars=(0, 0, material_temperature)))
    b.sky(sky)
    bs.nadir_camera(b.scene)
    scene = b.build()
    wavelengths = [10000.0, 12000.0]
    scene.set_thermal_mode(True, wavelengths)
    if per_primitive:
        scene.set_primitive_temperatures(np.full(scene.n_primitives(), temperature, np.float32))
    result = vora.simulate_cpu(scene, 4, 4, outputs=["event_aov"])
    emitted = np.array([eps * planck(w, temperature) for w in wavelengths])
    shape = result["payload"].shape
    np.testing.assert_allclose(result["payload"], np.broadcast_to(emitted + (1 - eps) * sky, shape), rtol=1e-5)
    np.testing.assert_allclose(result["event_aov"]["emission"], np.broadcast_to(emitted, shape), rtol=1e-5)


def test_rpv_without_shape_renders_like_lambertian(vora, bs):
    """k = 1, Theta = 0 and rho_c = 1 leave only rho0: a Lambertian reflectance factor."""
    b = bs.SceneBuilder(vora, 1)
    b.mesh(bs.quad(100.0), b.material(bs.RPV, 0.35, 1.0, 0.0, 1.0))
    b.sun(2.0, bs.unit(40.0))
    b.sky(0.1)
    bs.nadir_camera(b.scene)
    scene = b.build()
    result = vora.simulate_cpu(scene, 4, 4)
    expected = 0.35 * (2.0 * math.cos(math.radians(40.0)) / math.pi + 0.1)
    np.testing.assert_allclose(result["payload"], expected, rtol=1e-5)


@pytest.mark.parametrize("scalars", [(), (0.4, 0.35)])
def test_thin_leaf_over_soil_multiple_scattering(vora, scalars, bs):
    """A leaf layer over soil, both wide: the light bouncing between them sums to a geometric series.
    Without band-averaged scalars the leaf samples its lobes from its spectral values."""
    front, back, trans, soil, sun = 0.4, 0.3, 0.35, 0.5, 1.0
    b = bs.SceneBuilder(vora, 1)
    b.mesh(bs.quad(500.0), b.material(bs.DIFFUSE, soil))
    b.mesh(bs.quad(500.0, z=1.0), b.material(bs.THIN_LEAF, front, back, trans, scalars=scalars))
    b.sun(sun, (0.0, 0.0, 1.0))
    bs.nadir_camera(b.scene, pixels=16, height=5.0)
    scene = b.build()
    result = vora.simulate_cpu(scene, 64, 32, outputs=["standard_error"])
    below = trans * sun / (1 - back * soil)
    expected = (front * sun + trans * soil * below) / math.pi
    mean, se = bs.mean_and_error(result)
    assert abs(mean[0] - expected) < 4 * se[0] + 1e-6
    assert se[0] < 0.01 * expected


@pytest.mark.parametrize("zenith", [0.0, 30.0, 65.0])
def test_a_camera_facing_the_sun_sees_its_irradiance_over_its_solid_angle(vora, zenith):
    scene = vora.EmbreeSceneManager()
    expected = sun_disk.facing_the_sun(scene, zenith)
    image = vora.simulate_cpu(scene, 4, 2)["payload"]
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-6)


def test_looking_at_the_sun_integrates_to_its_irradiance(vora, bs):
    b = bs.SceneBuilder(vora, 1)
    b.mesh(bs.quad(1.0, z=-50.0), b.material(bs.DIFFUSE, 0.5))
    irradiance = 1000.0
    b.sun(irradiance, (0.0, 0.0, 1.0))
    scene = b.build()
    fov_deg, pixels = 1.0, 64
    # Perspective camera at the origin looking straight up.
    scene.set_sensor(1, pixels, pixels, 1.0, 1.0, np.float32([1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1]),
                     fov_deg)
    image = vora.simulate_cpu(scene, 32, 4)["payload"][..., 0].astype(np.float64)
    s = math.tan(math.radians(fov_deg) / 2)
    centres = (np.arange(pixels) + 0.5) / pixels - 0.5
    cx, cy = np.meshgrid(2 * centres * s, 2 * centres * s)
    pixel_solid_angle = (2 * s / pixels) ** 2 / (1 + cx**2 + cy**2) ** 1.5
    assert np.sum(image * pixel_solid_angle) == pytest.approx(irradiance, rel=3e-3)
    # The disk is seen only along the camera ray: a bounce sees no sun.
    assert image[0, 0] == 0.0


@pytest.mark.parametrize("leaf_size,attenuation", [(0.1, 0.5), (0.0, 1.0)])
def test_black_leaf_slab_hot_spot(vora, leaf_size, attenuation, bs):
    """Sun and view both at nadir: with leaves of finite size the sun ray passes through the same
    gaps as the view ray (transmittance exp(-G u H) once), with point leaves it is attenuated again."""
    u, height = 1.2, 1.0
    scene = bs.turbid_slab(vora, u, leaf_size, height)
    mean, se = bs.mean_and_error(vora.simulate_cpu(scene, 64, 8, outputs=["standard_error"]))
    expected = 1.0 / math.pi * math.exp(-attenuation * u * height)
    assert abs(mean[0] - expected) < 4 * se[0]
    assert se[0] < 0.02 * expected


def test_slab_without_leaves_renders_like_bare_soil(vora, bs):
    scene = bs.turbid_slab(vora, 0.0, 0.1, soil=0.7, sky=0.2)
    result = vora.simulate_cpu(scene, 4, 8)
    np.testing.assert_allclose(result["payload"], 0.7 * (1 / math.pi + 0.2), rtol=1e-5)


def test_turbid_leaf_light_is_medium_component(vora, bs):
    scene = bs.turbid_slab(vora, 2.0, 0.05, soil=0.2, leaf=(0.4, 0.4, 0.3))
    result = vora.simulate_cpu(scene, 8, 8, outputs=["event_aov"])
    events = result["event_aov"]
    assert events["medium"].mean() > events["surface"].mean() > 0
    np.testing.assert_allclose(sum(events.values()), result["payload"], rtol=1e-5, atol=1e-7)


def test_sif_only_plane_emits_its_primitive_spectra(vora, bs):
    b = bs.SceneBuilder(vora, 2)
    b.mesh(bs.quad(100.0), b.material(bs.DIFFUSE, 0.5))
    b.sun(1.0, (0.0, 0.0, 1.0))
    b.sky(1.0)
    bs.nadir_camera(b.scene)
    scene = b.build()
    scene.set_sif_only_mode(True)
    scene.set_primitive_sif_spectra(np.float32([0.01, 0.01, 0.03, 0.03]), 2)
    result = vora.simulate_cpu(scene, 2, 4)
    np.testing.assert_allclose(result["payload"][..., 0], 0.01, rtol=1e-6)
    np.testing.assert_allclose(result["payload"][..., 1], 0.03, rtol=1e-6)
    scene.set_primitive_sif_spectra(np.float32([0.01, 0.01]), 1)
    assert not vora.simulate_cpu(scene, 2, 4)["payload"].any()


def test_periodic_tile_repeats_a_small_plane(vora, bs):
    b = bs.SceneBuilder(vora, 1)
    b.mesh(bs.quad(0.5, center=(0.5, 0.5)), b.material(bs.DIFFUSE, 0.4))
    b.sun(1.0, bs.unit(50.0, 20.0))
    scene = b.build()
    scene.set_repetitive(4, 1.0, 1.0)
    bs.nadir_camera(scene, size=3.0, center=(0.5, 0.5))
    expected = 0.4 * math.cos(math.radians(50.0)) / math.pi
    np.testing.assert_allclose(vora.simulate_cpu(scene, 2, 4)["payload"], expected, rtol=1e-5)


def canopy_scene(vora, bs, turbid):
    """Soil, a sphere crown and a thin leaf under sun and sky: paths of many bounces."""
    b = bs.SceneBuilder(vora, 2)
    b.mesh(bs.quad(20.0), b.material(bs.DIFFUSE, [0.2, 0.3]))
    sphere = vora.make_sphere(1.0, np.float32([0.5, 0.0, 1.5]), 2)
    b.scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"],
                     b.material(bs.DIFFUSE, [0.5, 0.6]))
    b.scene.add_instance(1)
    b.meshes += 1
    b.mesh(bs.quad(0.6, z=0.8, center=(-1.0, 0.5)), b.material(bs.THIN_LEAF, [0.4, 0.45], [0.3, 0.3],
                                                                 [0.4, 0.35]))
    leaf = b.material(bs.THIN_LEAF, 0.3, 0.25, 0.3)
    if turbid:
        b.mesh(bs.box((-2.0, -2.0, 0.2), (0.0, 2.0, 1.2)), leaf)
    b.sun([1.0, 0.7], bs.unit(30.0, 40.0))
    b.sky([0.05, 0.1])
    bs.nadir_camera(b.scene, size=5.0, pixels=13)
    scene = b.build()
    if turbid:
        scene.set_optical_turbid_media(np.float32([1.5]), np.int32([1]), np.int32([1]), np.float32([0.05]),
                                       np.int32([-1, -1, -1, 0]))
    return scene


@pytest.mark.parametrize("turbid", [False, True])
@pytest.mark.parametrize("spp", [3, 20])
def test_images_do_not_depend_on_the_worker_count(vora, hooks, bs, turbid, spp):
    scene = canopy_scene(vora, bs, turbid)
    one = hooks.render_backward(scene, spp, 8, threads=1, outputs=ALL_OUTPUTS, max_output_order=2)
    many = hooks.render_backward(scene, spp, 8, threads=5, outputs=ALL_OUTPUTS, max_output_order=2)
    for key in ("payload", "standard_error", "scattering_order"):
        assert np.array_equal(one[key], many[key])
    for name, image in one["event_aov"].items():
        assert np.array_equal(image, many["event_aov"][name])
    assert one["payload"].any()


def sunlit_thermal_canopy(vora, bs):
    """Soil and a sphere crown whose temperatures depend on whether the sun reaches them."""
    b = bs.SceneBuilder(vora, 2)
    b.mesh(bs.quad(20.0), b.material(bs.DIFFUSE, [0.9, 0.92], scalars=(0, 0, 290.0, 310.0, 288.0)))
    sphere = vora.make_sphere(1.0, np.float32([0.5, 0.0, 1.5]), 2)
    b.scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"],
                     b.material(bs.DIFFUSE, [0.95, 0.96], scalars=(0, 0, 295.0, 302.0, 291.0)))
    b.scene.add_instance(1)
    b.meshes += 1
    b.sun([1.0, 0.7], bs.unit(30.0, 40.0))
    b.sky([0.01, 0.01])
    bs.nadir_camera(b.scene, size=5.0, pixels=13)
    scene = b.build()
    scene.set_thermal_mode(True, [10000.0, 12000.0])
    return scene


@pytest.mark.parametrize("scene_name,spp", [("canopy", 64), ("canopy", 70), ("periodic", 64), ("canopy", 5),
                                            ("thermal", 20)])
def test_ray_shortcuts_leave_every_image_unchanged(vora, hooks, bs, scene_name, spp):
    """A pixel's camera rays and first sun rays traced in packets, and sun rays
    answered by the grid, give the images of tracing every ray alone, bit for
    bit: with whole packets (64), with a block whose last passes fill none
    (70), under periodic tiles, with too few passes for any packet (5), and
    where the sun decides surface temperatures."""
    if scene_name == "canopy":
        scene = canopy_scene(vora, bs, False)
    elif scene_name == "thermal":
        scene = sunlit_thermal_canopy(vora, bs)
    else:
        scene = periodic_ground_and_block(vora, bs, False)
        scene.set_repetitive(3, 1.0, 1.0)
    images = [hooks.render_backward(scene, spp, 8, threads=3, outputs=ALL_OUTPUTS, max_output_order=2,
                                    shortcuts=shortcuts) for shortcuts in ("always", "auto", "none")]
    for other in images[1:]:
        for key in ("payload", "standard_error", "scattering_order"):
            assert np.array_equal(images[0][key], other[key])
        for name, image in images[0]["event_aov"].items():
            assert np.array_equal(image, other["event_aov"][name])
    assert images[0]["payload"].any()


@pytest.mark.parametrize("spp", [5, 43])
def test_progress_reports_every_pass(vora, bs, spp):
    scene = bs.lambertian_plane(vora, [0.5], [1.0], 0.0)
    calls = []
    vora.simulate_cpu(scene, spp, 2, lambda *a: calls.append(a))
    assert [c[:2] for c in calls] == [(p, spp) for p in range(1, spp + 1)]
    elapsed = [c[2] for c in calls]
    assert all(isinstance(e, float) for e in elapsed) and elapsed == sorted(elapsed)


class Stop(Exception):
    pass


def test_raising_progress_stops_the_render(vora, hooks, bs):
    scene = canopy_scene(vora, bs, False)

    def progress(done, total, elapsed):
        if done == 2:
            raise Stop

    with pytest.raises(Stop):
        hooks.render_backward(scene, 50, 8, threads=3, progress=progress)
    # The workers are gone and the scene still renders.
    assert vora.simulate_cpu(scene, 1, 2)["payload"].shape == (13, 13, 2)


@pytest.mark.parametrize("workers,rows", [(1, 5), (4, 9), (8, 3)])
def test_worker_failure_reaches_the_caller_after_every_worker_stopped(hooks, workers, rows):
    error, done_at_return, done_later = hooks.run_row_passes(workers, 6, rows, fail_pass=2, fail_row=rows - 1)
    assert error == "row failed"
    assert done_at_return == done_later < 6 * rows
    error, done, _ = hooks.run_row_passes(workers, 6, rows)
    assert error is None and done == 6 * rows


@pytest.mark.parametrize("workers,passes,rows", [(1, 3, 4), (8, 40, 5), (3, 17, 64), (16, 9, 2)])
def test_every_row_traces_every_pass_once_in_order(hooks, workers, passes, rows):
    order, overlapped = hooks.row_pass_order(workers, passes, rows)
    assert order == [list(range(passes))] * rows
    assert not overlapped


def test_workers_waiting_for_a_row_do_not_spin(hooks):
    # One row, eight workers: seven wait for the row's previous block while
    # its body sleeps, and must sleep too.
    wall, cpu = hooks.row_pass_cpu_time(8, 200, 1)
    assert cpu < 0.5 * wall


def test_failure_before_progress_wait_ends(hooks):
    calls = []
    error, _, _ = hooks.run_row_passes(3, 4, 6, fail_pass=1, fail_row=4, progress=lambda *a: calls.append(a))
    assert error == "row failed"
    assert [c[0] for c in calls] in ([1], [])


@pytest.mark.parametrize("spp", [0, -1])
def test_non_positive_spp_is_refused(vora, spp, bs):
    scene = bs.lambertian_plane(vora, [0.5], [1.0], 0.0)
    with pytest.raises(ValueError, match="spp must be positive"):
        vora.simulate_cpu(scene, spp)


def test_unbuilt_scene_is_refused(vora, bs):
    scene = vora.EmbreeSceneManager()
    scene.add_mesh(*bs.quad(1.0)[:1], bs.NO_NORMALS, bs.quad(1.0)[1], 0)
    scene.add_instance(0)
    with pytest.raises(RuntimeError, match="build the scene"):
        vora.simulate_cpu(scene, 1)


def test_spectral_blocks_outside_the_array_are_refused(vora, bs):
    b = bs.SceneBuilder(vora, 2)
    b.mesh(bs.quad(10.0), b.scene.add_material(bs.THIN_LEAF, 0, [0.4, 0.4]))
    b.params = [0.4] * 4  # two of the three leaf parameter blocks
    scene = b.build()
    bs.nadir_camera(scene)
    with pytest.raises(IndexError, match="material 0"):
        vora.simulate_cpu(scene, 1)
    scene.set_sky(3)
    with pytest.raises(IndexError, match="sky"):
        vora.simulate_cpu(scene, 1)


def test_depth_zero_and_the_environment_override(vora, monkeypatch, capfd, bs):
    scene = bs.lambertian_plane(vora, [0.5], [1.0], 0.0, sky=[0.3])
    monkeypatch.delenv("VORA_MAX_DEPTH", raising=False)
    assert not vora.simulate_cpu(scene, 2, 0)["payload"].any()
    monkeypatch.setenv("VORA_MAX_DEPTH", "5")
    image = vora.simulate_cpu(scene, 2, 0)["payload"]
    np.testing.assert_allclose(image, 0.5 * (1 / math.pi + 0.3), rtol=1e-5)
    assert "[CPU bwd] VORA_MAX_DEPTH=5\n" in capfd.readouterr().out


def test_default_outputs_and_result_layout(vora, bs):
    scene = bs.lambertian_plane(vora, [0.5, 0.2, 0.1], [1.0, 1.0, 1.0], 0.0)
    result = vora.simulate_cpu(scene)
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == {"backend": "embree", "workflow": "optical_backward",
                                    "executor": "embree.cpu.optical_backward", "native": True}
    assert list(vora.simulate_cpu(scene, 1, 1, None, [])) == ["payload", "_execution"]
    full = vora.simulate_cpu(scene, 1, 1, None, ALL_OUTPUTS[::-1] + ["radiance"])
    assert list(full) == ["payload", "standard_error", "event_aov", "scattering_order", "_execution"]
    assert full["scattering_order"].shape == (2, 8, 8, 3)
    # One pass has no spread to estimate.
    assert full["standard_error"].shape == (8, 8, 3) and not full["standard_error"].any()


@pytest.mark.parametrize("outputs,order,error,message", [
    (["Radiance"], 0, ValueError, "unknown optical output name: Radiance"),
    ("radiance", 0, ValueError, "unknown optical output name: r"),
    (["scattering_order"], -1, ValueError, "max_output_order must be non-negative"),
    (["scattering_order"], 2147483647, ValueError, "^max_output_order must be at most 2147483645$"),
    (["scattering_order"], 2147483646, ValueError, "^max_output_order must be at most 2147483645$"),
    (["scattering_order"], 2147483645, MemoryError, None),  # 2^31 order planes of the image
    ([1], 0, RuntimeError, None),
    (5, 0, TypeError, None),
])
def test_output_requests_that_are_refused(vora, outputs, order, error, message, bs):
    scene = bs.lambertian_plane(vora, [0.5], [1.0], 0.0)
    with pytest.raises(error, match=message):
        vora.simulate_cpu(scene, 1, 1, None, outputs, order)


def test_negative_order_without_order_images_is_accepted(vora, bs):
    scene = bs.lambertian_plane(vora, [0.5], [1.0], 0.0)
    assert "standard_error" in vora.simulate_cpu(scene, 2, 1, None, ["standard_error"], -1)


def test_isothermal_canopy_is_a_black_body(vora, hooks, bs):
    """Leaves and soil at one temperature under a sky of that temperature's radiance: with
    emissivity one minus albedo everywhere, every pixel sees the black-body radiance. Without
    roulette, whose rare survivors this few passes would misjudge, the paths are deep enough
    for the answer to hold to single precision."""
    temperature, wavelength = 295.0, 11000.0
    black_body = planck(wavelength, temperature)
    leaf = (0.1, 0.1, 0.05)
    scene = bs.turbid_slab(vora, 1.5, 0.05, soil=0.93, leaf=leaf, sky=black_body)
    scene.set_thermal_mode(True, [wavelength])
    soil_and_slab = 2
    scene.set_instance_turbid_thermal_state(np.float32([0, temperature]), np.float32([0, temperature]),
                                            np.float32([0, 0.5]), np.float32([0, 1 - leaf[0] - leaf[2]]))
    scene.set_primitive_temperatures(np.full(scene.n_primitives(), temperature, np.float32))
    assert scene.num_instances() == soil_and_slab
    result = hooks.render_backward(scene, 16, 32, rr_depth=32, outputs=["event_aov"])
    np.testing.assert_allclose(result["payload"], black_body, rtol=2e-6)
    assert result["event_aov"]["emission"].mean() > result["event_aov"]["environment"].mean() > 0


def test_sif_only_leaves_emit_their_instance_spectrum(vora, bs):
    """Black leaves over black soil: a camera ray collides with probability 1 - exp(-G u H) and
    collects the leaf instance's spectrum once."""
    u, height = 0.8, 1.0
    scene = bs.turbid_slab(vora, u, 0.1, height, soil=0.0)
    scene.set_sif_only_mode(True)
    spectrum = 0.02
    scene.set_instance_sif_spectra(np.float32([5.0, spectrum]), 1)
    result = vora.simulate_cpu(scene, 64, 8, outputs=["standard_error", "event_aov"])
    mean, se = bs.mean_and_error(result)
    expected = spectrum * (1 - math.exp(-0.5 * u * height))
    assert abs(mean[0] - expected) < 4 * se[0]
    np.testing.assert_allclose(result["event_aov"]["emission"], result["payload"])


@pytest.mark.parametrize("sky,expected", [("uniform", 0.3), ("directional", 0.7), ("hw", 0.5)])
def test_fisheye_sees_the_first_configured_sky_inside_its_image_circle(vora, bs, sky, expected):
    b = bs.SceneBuilder(vora, 1)
    b.mesh(bs.quad(1.0, z=-50.0), b.material(bs.DIFFUSE, 0.5))
    b.sky(0.3)
    table = b.block(*([0.7] * 512))
    hw = b.block(*([0.0] * 9 + [0.5]))
    scene = b.build()
    if sky == "directional":
        scene.set_directional_sky(table)
    elif sky == "hw":
        scene.set_hw_sky(hw, 0.3, 0.0, 0.95)
    pixels = 16
    # Equidistant fisheye looking straight up.
    scene.set_sensor(4, pixels, pixels, 1.0, 1.0, np.float32([1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1]),
                     170.0, 1)
    image = vora.simulate_cpu(scene, 4, 2)["payload"][..., 0]
    centres = (np.arange(pixels) + 0.5) / pixels - 0.5
    radius = np.hypot(*np.meshgrid(centres, centres))
    np.testing.assert_allclose(image[radius < 0.45], expected, rtol=1e-5)
    assert not image[radius > 0.55].any()


def periodic_ground_and_block(vora, bs, turbid):
    """A tile of soil with a low block (a turbid crown when asked) under sun and sky."""
    b = bs.SceneBuilder(vora, 1)
    b.mesh(bs.quad(0.5, center=(0.5, 0.5)), b.material(bs.DIFFUSE, 0.3))
    leaf = b.material(bs.THIN_LEAF, 0.4, 0.35, 0.4, scalars=(0.4, 0.4))
    b.mesh(bs.box((0.3, 0.3, 0.05), (0.7, 0.7, 0.15)), leaf)
    b.sun(1.0, bs.unit(40.0, 30.0))
    b.sky(0.1)
    bs.nadir_camera(b.scene, size=1.0, pixels=6, center=(0.5, 0.5))
    scene = b.build()
    if turbid:
        scene.set_optical_turbid_media(np.float32([2.0]), np.int32([1]), np.int32([1]), np.float32([0.05]),
                                       np.int32([-1, 0]))
    return scene


@pytest.mark.parametrize("turbid", [False, True])
def test_paths_above_a_periodic_scene_stop_crossing_tiles(vora, hooks, bs, turbid):
    """A ray that leaves the tile above the scene heading up meets nothing in
    any further tile: the render costs no more rays with many repetitions."""
    queries, images = {}, {}
    for repetitions in (5, 100):
        scene = periodic_ground_and_block(vora, bs, turbid)
        scene.set_repetitive(repetitions, 1.0, 1.0)
        before = hooks.ray_query_count()
        images[repetitions] = hooks.render_backward(scene, 8, 8, threads=2)["payload"]
        queries[repetitions] = hooks.ray_query_count() - before
    assert queries[5] > 0
    assert queries[100] < 1.2 * queries[5]
    np.testing.assert_allclose(images[100], images[5], rtol=0.02)

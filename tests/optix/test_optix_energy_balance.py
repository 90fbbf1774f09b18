"""Energy balance on the OptiX backend: closed forms and agreement with the CPU renderer."""

import math

import numpy as np
import pytest

from coupled_process_requests import (SQUARE, TRIANGLES, assert_flags_agree, assert_match, assert_part_means,
                                      energy_request, flag_cases, leaf_request, run_pair)

SIGMA = 5.670374419e-8
CELLS = 8
PLATE = 2 * CELLS * CELLS


def grid_plate(size, cells, z):
    """A size x size plate centred on the origin at height z, cells x cells quads, facing up."""
    xs = np.linspace(-size / 2, size / 2, cells + 1, dtype=np.float32)
    vertices = np.float32([[x, y, z] for y in xs for x in xs])
    triangles = []
    for j in range(cells):
        for i in range(cells):
            a = j * (cells + 1) + i
            triangles += [[a, a + 1, a + cells + 2], [a, a + cells + 2, a + cells + 1]]
    return vertices, np.zeros((0, 3), np.float32), np.int32(triangles)


def build(scene, plates, temperature=0.0):
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5]))
    material = scene.add_material(0, 0, [0.0, 0.0, temperature])
    for vertices, normals, triangles in plates:
        scene.add_instance(scene.add_mesh(vertices, normals, triangles, material))
    scene.build()
    return scene


def sun(zenith):
    t = math.radians(zenith)
    return math.sin(t), 0.0, math.cos(t)


def central(values):
    """Triangles of the middle half of a plate, away from its edges."""
    q = np.asarray(values).reshape(CELLS, CELLS, 2)
    lo, hi = CELLS // 4, CELLS - CELLS // 4
    return q[lo:hi, lo:hi, :].ravel()


def agree(cpu, gpu):
    """Statistically equivalent triangles: the spread over them is each backend's
    standard error; every triangle and the means agree within 4 combined errors."""
    cpu, gpu = np.asarray(cpu, np.float64), np.asarray(gpu, np.float64)
    rounding = 5e-5 * abs(cpu.mean()) + 1e-6
    combined = math.sqrt(cpu.var(ddof=1) + gpu.var(ddof=1))
    assert np.all(np.abs(cpu - gpu) <= 4 * combined + rounding)
    assert abs(cpu.mean() - gpu.mean()) <= 4 * combined / math.sqrt(cpu.size) + rounding


def bare_plate(vora, context):
    """One plate on a scene built without asking for the per-primitive tables."""
    bare = vora.SceneManager(context)
    bare.set_num_bands(1)
    bare.upload_spectral_params(np.float32([0.5]))
    v, n, t = grid_plate(2.0, 1, 0.0)
    bare.add_instance(bare.add_mesh(v, n, t, bare.add_material(0, 0)))
    bare.build()
    return bare


def two_plates(vora, context):
    plates = [grid_plate(16.0, CELLS, 0.0), grid_plate(16.0, CELLS, 1.0)]
    return build(vora.EmbreeSceneManager(), plates), build(vora.SceneManager(context), plates)


@pytest.mark.parametrize("zenith, e, sky", [(0.0, 800.0, 50.0), (35.0, 800.0, 50.0), (70.0, 300.0, 0.0),
                                            (100.0, 500.0, 20.0)])
def test_open_plane_top_is_direct_sun_plus_sky(vora, context, simulator, zenith, e, sky):
    scene = build(vora.SceneManager(context), [grid_plate(2.0, 1, 0.0)])
    top, bottom = simulator.run_energy_balance(scene, 0, 16, e, sky, 0.0, *sun(zenith), True)
    expected = e * max(0.0, math.cos(math.radians(zenith))) + math.pi * sky
    np.testing.assert_allclose(top, [expected, expected], rtol=1e-5, atol=1e-3)
    # The bottom sees the sky below and, past the horizon, the sun.
    below = e * max(0.0, -math.cos(math.radians(zenith))) + math.pi * sky
    np.testing.assert_allclose(bottom, [below, below], rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("zenith, albedo", [(30.0, None), (30.0, 0.4), (60.0, 0.2)])
def test_shortwave_agrees_with_the_cpu_renderer(vora, hooks, context, simulator, zenith, albedo):
    cpu, gpu = two_plates(vora, context)
    albedos = None if albedo is None else np.float32([0.15] * PLATE + [albedo] * PLATE)
    ref_top, ref_bot, _ = hooks.render_energy_balance(cpu, 128, 0, 900.0, 40.0, 0.0, sun(zenith), True, albedos,
                                                      num_threads=1, max_depth=1)
    top, bot = simulator.run_energy_balance(gpu, 0, 128, 900.0, 40.0, 0.0, *sun(zenith), True, albedos)
    assert top.shape == bot.shape == (2 * PLATE,)
    for ref, got in ((ref_top, top), (ref_bot, bot)):
        for plate in (slice(0, PLATE), slice(PLATE, 2 * PLATE)):
            agree(central(ref[plate]), central(got[plate]))
    # The shaded ground under the leaf layer gets no direct sun.
    assert central(top[:PLATE]).mean() < 0.5 * 900.0 * math.cos(math.radians(zenith))


@pytest.mark.parametrize("overrides", ["temperatures", "emissivities", "material"])
def test_longwave_agrees_with_the_cpu_renderer(vora, hooks, context, simulator, overrides):
    plates = [grid_plate(16.0, CELLS, 0.0), grid_plate(16.0, CELLS, 1.0)]
    temperature = 290.0 if overrides == "material" else 0.0
    cpu = build(vora.EmbreeSceneManager(), plates, temperature)
    gpu = build(vora.SceneManager(context), plates, temperature)
    if overrides != "material":
        for s in (cpu, gpu):
            s.set_primitive_temperatures(np.float32([300.0] * PLATE + [280.0] * PLATE))
    if overrides == "emissivities":
        for s in (cpu, gpu):
            s.set_primitive_emissivities(np.float32([0.9] * PLATE + [0.6] * PLATE))
    ref_top, ref_bot, _ = hooks.render_energy_balance(cpu, 128, 1, None, None, 90.0, (0.0, 0.0, 1.0), True,
                                                      num_threads=1, max_depth=1)
    top, bot = simulator.run_energy_balance(gpu, 1, 128, 0.0, 0.0, 90.0, 0.0, 0.0, 1.0, True)
    for ref, got in ((ref_top, top), (ref_bot, bot)):
        for plate in (slice(0, PLATE), slice(PLATE, 2 * PLATE)):
            agree(central(ref[plate]), central(got[plate]))
    # The ground's top sees mostly the leaf layer above it.
    layer = {"temperatures": 0.97 * 280.0 ** 4, "emissivities": 0.6 * 280.0 ** 4, "material": 0.97 * 290.0 ** 4}
    assert central(top[:PLATE]).mean() == pytest.approx(SIGMA * layer[overrides], rel=0.1)


def test_one_sided_runs_and_buffer_reuse(vora, context, simulator):
    small = build(vora.SceneManager(context), [grid_plate(2.0, 1, 0.0)])
    large = build(vora.SceneManager(context), [grid_plate(2.0, 2, 0.0)])
    top, bottom = simulator.run_energy_balance(small, 0, 8, 100.0, 10.0, 0.0, 0.0, 0.0, 1.0, False)
    assert top.shape == (2,) and bottom.shape == (0,)
    # A new primitive count and then the same one again: each run starts from zero.
    for scene, count in ((large, 8), (large, 8), (small, 2)):
        top, bottom = simulator.run_energy_balance(scene, 0, 8, 100.0, 10.0, 0.0, 0.0, 0.0, 1.0, True)
        np.testing.assert_allclose(top, [100.0 + math.pi * 10.0] * count, rtol=1e-5)
        np.testing.assert_allclose(bottom, [math.pi * 10.0] * count, rtol=1e-5)


def test_refused_runs(vora, context, simulator):
    unbuilt = vora.SceneManager(context)
    with pytest.raises(RuntimeError, match="Scene not built"):
        simulator.run_energy_balance(unbuilt)
    scene = build(vora.SceneManager(context), [grid_plate(2.0, 1, 0.0)])
    with pytest.raises(ValueError, match=r"^energy balance input is outside its domain: n_samples must be at least 1, "
                                         r"not 0$"):
        simulator.run_energy_balance(scene, n_samples=0)
    with pytest.raises(RuntimeError, match="sw_albedos must be 1D"):
        simulator.run_energy_balance(scene, sw_albedos=np.zeros((2, 1), np.float32))
    # A scene built without the per-instance lookup tables has nothing to launch over.
    bare = bare_plate(vora, context)
    if not bare.is_populate_primitive_soa():
        with pytest.raises(RuntimeError, match="EB RRT: scene has no geometry"):
            simulator.run_energy_balance(bare)


# Coupled leaf processes. One flat unit square (two coplanar triangles) under
# an isotropic sky: every longwave sample sees the sky alone, so the incident
# longwave is exact on both backends and the coupling loops see the same
# numbers up to float rounding.



def square_scene(scene, built=True):
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    scene.add_mesh(SQUARE, np.zeros((0, 3), np.float32), TRIANGLES, 0)
    scene.add_instance(0)
    if built:
        scene.build()
    return scene


@pytest.mark.parametrize("request_dict", [
    energy_request(),
    energy_request(shortwave=(1100.0, 900.0), air_temperature=310.0),            # hot
    energy_request(shortwave=(0.0, 20.0), air_temperature=265.0, sky_lw_radiance=60.0 / math.pi),  # cold, dark
    energy_request(active=(1, 0)),                                                # inactive element
    energy_request(damping=0.5),
    energy_request(max_iterations=1),
    energy_request(precomputed=False, sw_direct=700.0, sw_diffuse_radiance=30.0, sun_dir_x=0.5, sun_dir_z=0.866),
], ids=["ordinary", "hot", "cold_dark", "inactive", "damped", "one_iteration", "rendered_shortwave"])
def test_energy_balance_process_matches_the_cpu(vora, context, simulator, request_dict):
    cpu_scene, scene = square_scene(vora.EmbreeSceneManager()), square_scene(vora.SceneManager(context))
    cpu = vora.execute_energy_balance_process_cpu(cpu_scene, request_dict)
    device = vora.execute_energy_balance_process_optix(simulator, scene, request_dict)
    assert device["_execution"]["executor"] == "optix.cuda.energy_balance_process"
    assert_match(cpu, device)
    np.testing.assert_allclose(scene.get_primitive_temperatures(), device["payload"]["temperature"])


@pytest.mark.parametrize("request_dict", [
    leaf_request(),                                                  # light-limited second element
    leaf_request(conditional=True),
    leaf_request(co2=150.0),                                         # CO2-limited
    leaf_request(apar=np.zeros(2), absorbed_shortwave=np.zeros(2)),  # dark
    leaf_request(air_temperature=312.0, vapor_pressure=3000.0),      # hot
    leaf_request(air_temperature=270.0, vapor_pressure=300.0),       # cold
    leaf_request(active=(1, 0), conditional=True),
    leaf_request(max_iterations=1, damping=0.5),
], ids=["ordinary", "conditional", "co2_limited", "dark", "hot", "cold", "inactive", "one_damped_iteration"])
def test_dynamic_photosynthesis_matches_the_cpu(vora, context, simulator, request_dict):
    cpu_scene, scene = square_scene(vora.EmbreeSceneManager()), square_scene(vora.SceneManager(context))
    cpu = vora.execute_photosynthesis_process_dynamic_cpu(cpu_scene, request_dict)
    device = vora.execute_photosynthesis_process_dynamic_optix(simulator, scene, request_dict)
    assert device["_execution"]["executor"] == "optix.cuda.photosynthesis_process_dynamic"
    assert_match(cpu, device)
    if request_dict["conditional"]:
        assert_part_means(device["payload"])
    if request_dict["active"][1] == 0:
        payload = device["payload"]
        assert payload["element_converged"][1] == 0
        assert payload["temperature"][1] == np.float32(290.0)


@pytest.mark.parametrize("request_dict", flag_cases())
def test_converged_flags_match_the_cpu_at_any_tolerance(vora, context, simulator, request_dict):
    cpu_scene, scene = square_scene(vora.EmbreeSceneManager()), square_scene(vora.SceneManager(context))
    cpu, device = run_pair(request_dict, lambda name, r: getattr(vora, f"execute_{name}_cpu")(cpu_scene, r),
                           lambda name, r: getattr(vora, f"execute_{name}_optix")(simulator, scene, r))
    assert_flags_agree(cpu, device)


def longwave_of(simulator, scene):
    return simulator.run_energy_balance(scene, 1, 4, 0.0, 0.0, 10.0, 0.0, 0.0, 1.0, True)


@pytest.mark.parametrize("process, make_request, built, inject, error, message", [
    ("execute_energy_balance_process_optix", energy_request, False, None, RuntimeError, "Scene not built"),
    ("execute_photosynthesis_process_dynamic_optix", leaf_request, False, None, RuntimeError, "Scene not built"),
    ("execute_energy_balance_process_optix", energy_request, True, 1, RuntimeError, "launch eb"),
    ("execute_photosynthesis_process_dynamic_optix", leaf_request, True, 1, RuntimeError, "launch eb"),
], ids=["energy_unbuilt", "dynamic_unbuilt", "energy_late", "dynamic_late"])
def test_failed_processes_leave_the_scene_state_as_it_was(vora, context, simulator, gpu_host, process, make_request,
                                                          built, inject, error, message):
    scene = square_scene(vora.SceneManager(context), built)
    scene.set_primitive_emissivities(np.float32([0.5, 0.6]))
    scene.set_primitive_temperatures(np.float32([280.0, 281.0]))
    before = longwave_of(simulator, scene) if built else None
    if inject is not None:
        # Some coupling iterations succeed and write temperatures before a launch fails.
        gpu_host.gpu_inject_failure("optixLaunch", 7050, inject)
    with pytest.raises(error, match=message):
        getattr(vora, process)(simulator, scene, make_request())
    gpu_host.gpu_clear_injected_failures()
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), np.float32([280.0, 281.0]))
    if built:
        for got, want in zip(longwave_of(simulator, scene), before):
            np.testing.assert_array_equal(got, want)


def test_processes_refuse_a_request_that_does_not_fit_the_scene(vora, context, simulator):
    scene = square_scene(vora.SceneManager(context))
    for process, make_request, message in (
            ("execute_energy_balance_process_optix", energy_request,
             "energy balance element count must match the scene: primitive_material_ids"),
            ("execute_photosynthesis_process_dynamic_optix", leaf_request,
             "dynamic photosynthesis element count must match the scene: active")):
        request = make_request()
        for key, value in list(request.items()):
            if isinstance(value, np.ndarray) and value.shape == (2,):
                request[key] = np.resize(value, 3)
        with pytest.raises(ValueError, match=rf"^{message} must hold one value per triangle of the scene \(2\), "
                                             "not 3$"):
            getattr(vora, process)(simulator, scene, request)


# Multiband energy balance.

def multiband(simulator, scene, n_bands, **kwargs):
    result = simulator.run_energy_balance_multiband(scene, n_bands, **kwargs)
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"]["executor"] == "optix.cuda.radiation_field_process"
    return result["payload"]


SUN = np.float32([800.0, 300.0, 50.0])
SKY = np.float32([40.0, 10.0, 2.5])


@pytest.mark.parametrize("zenith", [0.0, 35.0, 100.0])
@pytest.mark.parametrize("sky", ["uniform", "directional"])
def test_multiband_open_plane_closed_form(vora, context, simulator, zenith, sky):
    scene = build(vora.SceneManager(context), [grid_plate(2.0, 1, 0.0)])
    kwargs = dict(sky_diffuse_radiance=SKY) if sky == "uniform" else dict(
        sky_directional_table=np.broadcast_to(SKY[:, None, None], (3, 16, 32)).copy())
    top, bot, sunlit = multiband(simulator, scene, 3, n_samples=16, sun_irradiance=SUN, **kwargs,
                                 **dict(zip(("sun_dir_x", "sun_dir_y", "sun_dir_z"), sun(zenith))))
    assert top.shape == bot.shape == (3, 2) and sunlit.shape == (2,)
    c = math.cos(math.radians(zenith))
    below = math.pi * SKY if sky == "uniform" else 0.0  # the table holds no sky below the horizon
    np.testing.assert_allclose(top, np.repeat((SUN * max(c, 0) + math.pi * SKY)[:, None], 2, 1), rtol=1e-5)
    np.testing.assert_allclose(bot, np.repeat((SUN * max(-c, 0) + below)[:, None], 2, 1), rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(sunlit, [1.0, 1.0], rtol=1e-5)


def test_multiband_one_sided_and_absent_spectra(vora, context, simulator):
    scene = build(vora.SceneManager(context), [grid_plate(2.0, 1, 0.0)])
    top, bot, sunlit = multiband(simulator, scene, 2, n_samples=4, two_sided=False,
                                 sun_irradiance=np.float32([100.0, 200.0]), sun_dir_x=-1.0, sun_dir_z=-0.2)
    assert bot.shape == (0, 0)
    np.testing.assert_array_equal(top, 0)  # no sky given, sun below the top face
    np.testing.assert_array_equal(sunlit, 0)
    # No spectra at all: zeroed spectra, not an error.
    top, bot, _ = multiband(simulator, scene, 2, n_samples=4)
    np.testing.assert_array_equal(top, 0)
    np.testing.assert_array_equal(bot, 0)


def mb_two_plates(vora, context):
    plates = [grid_plate(16.0, CELLS, 0.0), grid_plate(16.0, CELLS, 1.0)]
    return build(vora.EmbreeSceneManager(), plates), build(vora.SceneManager(context), plates)


def mb_optics(kind, bands):
    """Per band and plate: ground then leaf layer, band-major."""
    def per_band(ground, leaf):
        return np.concatenate([np.float32([g] * PLATE + [l] * PLATE) for g, l in zip(ground, leaf)])
    r = np.linspace(0.1, 0.5, bands)
    if kind == "none":
        return {}
    if kind == "albedo":
        return dict(sw_albedos=per_band(r, r[::-1]))
    return dict(sw_reflectance=per_band(r, 0.8 * r), sw_back_reflectance=per_band(r, 0.5 * r),
                sw_transmittance=per_band(0 * r, 0.4 * r[::-1]))


def cpu_multiband(hooks, scene, n_bands, sun_dir_x, sun_dir_y, sun_dir_z, **kwargs):
    """The CPU multiband renderer with one worker: its random streams depend on the worker that
    takes a face, so only a one-worker run is the same draw every time."""
    top, bottom, sunlit = hooks.render_energy_balance_multiband(scene, n_bands, sun=(sun_dir_x, sun_dir_y, sun_dir_z),
                                                                num_threads=1, **kwargs)
    return top.reshape(n_bands, -1), bottom.reshape(n_bands, -1), sunlit


def mb_compare(cpu, gpu, bands):
    for ref, got in zip(cpu[:2], gpu[:2]):
        for b in bands:
            for plate in (slice(0, PLATE), slice(PLATE, 2 * PLATE)):
                agree(central(ref[b, plate]), central(got[b, plate]))
    for plate in (slice(0, PLATE), slice(PLATE, 2 * PLATE)):
        agree(central(cpu[2][plate]), central(gpu[2][plate]))


@pytest.mark.parametrize("optics", ["none", "albedo", "split"])
def test_multiband_agrees_with_the_cpu_renderer(vora, hooks, context, simulator, optics):
    cpu_scene, scene = mb_two_plates(vora, context)
    kwargs = dict(n_samples=128, max_depth=4, sun_irradiance=SUN, sky_diffuse_radiance=SKY,
                  sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.866, **mb_optics(optics, 3))
    cpu = cpu_multiband(hooks, cpu_scene, 3, **kwargs)
    gpu = multiband(simulator, scene, 3, **kwargs)
    mb_compare(cpu, gpu, range(3))
    # The leaf layer shades the middle of the ground and is itself in the sun.
    np.testing.assert_array_equal(central(gpu[2][:PLATE]), 0.0)
    np.testing.assert_allclose(gpu[2][PLATE:], 1.0, rtol=1e-5)


@pytest.mark.parametrize("optics", ["albedo", "split"])
def test_multiband_optics_as_bands_by_triangles_are_the_flattened_arrays(vora, context, simulator, optics):
    # As on the CPU and Vulkan: [bands, triangles] arrays are taken as they are.
    _, scene = mb_two_plates(vora, context)
    kwargs = dict(n_samples=32, max_depth=3, sun_irradiance=SUN, sky_diffuse_radiance=SKY,
                  sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.866)
    flat = mb_optics(optics, 3)
    shaped = {name: values.reshape(3, -1) for name, values in flat.items()}
    for got, want in zip(multiband(simulator, scene, 3, **kwargs, **shaped),
                         multiband(simulator, scene, 3, **kwargs, **flat)):
        np.testing.assert_array_equal(got, want)


def test_multiband_past_64_bands_runs_in_launches(vora, hooks, context, simulator):
    bands = 70
    cpu_scene, scene = mb_two_plates(vora, context)
    sun_spectrum = np.linspace(100.0, 900.0, bands).astype(np.float32)
    sky = np.linspace(5.0, 40.0, bands).astype(np.float32)
    optics = mb_optics("split", bands)
    common = dict(n_samples=64, max_depth=3, sun_dir_x=0.3, sun_dir_y=0.2, sun_dir_z=0.93)
    whole = multiband(simulator, scene, bands, sun_irradiance=sun_spectrum, sky_diffuse_radiance=sky, **common,
                      **optics)
    assert whole[0].shape == whole[1].shape == (bands, 2 * PLATE)
    # Each chunk is the run of its own bands: 64 then 6, stitched at band 64.
    def part(lo, hi):
        sliced = {k: v[lo * 2 * PLATE:hi * 2 * PLATE] for k, v in optics.items()}
        return sliced, dict(sun_irradiance=sun_spectrum[lo:hi], sky_diffuse_radiance=sky[lo:hi], **common)
    for lo, hi in ((0, 64), (64, bands)):
        sliced, spectra = part(lo, hi)
        alone = multiband(simulator, scene, hi - lo, **spectra, **sliced)
        # Equal up to the order of the float additions of the launch threads.
        np.testing.assert_allclose(whole[0][lo:hi], alone[0], rtol=2e-6)
        np.testing.assert_allclose(whole[1][lo:hi], alone[1], rtol=2e-6)
        if lo == 0:
            np.testing.assert_allclose(whole[2], alone[2], rtol=2e-6)
        cpu = cpu_multiband(hooks, cpu_scene, hi - lo, **spectra, **sliced)
        mb_compare(cpu, tuple(a[lo:hi] if a.ndim == 2 else a for a in whole), [0, hi - lo - 1])


def mb_refusal(scene, **kwargs):
    return dict(scene=scene, n_bands=2, n_samples=4, **kwargs)


@pytest.mark.parametrize("kwargs, message", [
    (dict(sun_irradiance=np.float32([1, 2, 3])), "sun_irradiance must be 1D with length n_bands"),
    (dict(sun_irradiance=np.float32(1.0)), "sun_irradiance must be 1D with length n_bands"),
    (dict(sky_diffuse_radiance=np.ones((2, 1), np.float32)), "sky_diffuse_radiance must be 1D with length n_bands"),
    (dict(sky_directional_table=np.ones((2, 32, 16), np.float32)),
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    (dict(sw_reflectance=np.ones(4, np.float32)),
     "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"),
    (dict(sw_transmittance=np.ones(4, np.float32), sw_back_reflectance=np.ones(4, np.float32)),
     "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"),
    (dict(sw_reflectance=np.ones(3, np.float32), sw_back_reflectance=np.ones(3, np.float32),
          sw_transmittance=np.ones(3, np.float32)),
     r"^sw_reflectance must hold n_bands \* n_primitives values$"),
    (dict(sw_albedos=np.ones(3, np.float32)), r"^sw_albedos must hold n_bands \* n_primitives values$"),
    (dict(n_bands=0), "run_energy_balance_multiband: n_bands must be > 0"),
    (dict(n_samples=0), r"^energy balance input is outside its domain: n_samples must be at least 1, not 0$"),
    (dict(max_depth=0), "run_energy_balance_multiband: max_depth must be > 0"),
], ids=["sun_long", "sun_scalar", "sky_2d", "table_shape", "split_one", "split_two", "split_short",
        "albedo_count", "no_bands", "no_samples", "no_depth"])
def test_multiband_refusals(vora, context, simulator, kwargs, message):
    scene = build(vora.SceneManager(context), [grid_plate(2.0, 1, 0.0)])
    call = mb_refusal(scene)
    call.update(kwargs)
    # Values the backends share a check for are ValueErrors, as on the CPU and Vulkan.
    with pytest.raises(ValueError if message.startswith("^") else RuntimeError, match=message):
        simulator.run_energy_balance_multiband(**call)


def test_multiband_refuses_unbuilt_and_unlaunchable_scenes(vora, context, simulator):
    with pytest.raises(RuntimeError, match="Scene not built"):
        simulator.run_energy_balance_multiband(vora.SceneManager(context), 1)
    bare = bare_plate(vora, context)
    if not bare.is_populate_primitive_soa():
        with pytest.raises(RuntimeError, match="EB multiband RRT: scene has no geometry"):
            simulator.run_energy_balance_multiband(bare, 1)


def mb_full_call(scene, n_bands):
    """A multiband call with every optional array, on a one-plate scene (2 primitives)."""
    values = np.full(2 * n_bands, 0.3, np.float32)
    return dict(scene=scene, n_bands=n_bands, n_samples=4, sun_irradiance=np.full(n_bands, 100.0, np.float32),
                sky_diffuse_radiance=np.full(n_bands, 10.0, np.float32),
                sky_directional_table=np.full((n_bands, 16, 32), 5.0, np.float32), sw_albedos=values,
                sw_reflectance=values, sw_back_reflectance=values, sw_transmittance=values)


@pytest.mark.parametrize("call, code, labels", [
    ("cudaMalloc", 2, ["eb_mb top alloc", "eb_mb bot alloc", "eb_mb sun_irr alloc", "eb_mb sky_diff alloc",
                       "eb_mb directional sky alloc", "eb_mb sw_albedos alloc", "eb_mb sw_reflectance alloc",
                       "eb_mb sw_back_reflectance alloc", "eb_mb sw_transmittance alloc"]),
    ("cudaMemset", 1, ["eb_mb top zero", "eb_mb bot zero", "eb_mb sunlit fraction zero"]),
    ("cudaMemcpy", 1, ["eb_mb sun_irr upload", "eb_mb sky_diff upload", "eb_mb directional sky upload",
                       "eb_mb sw_albedos upload", "eb_mb sw_reflectance upload", "eb_mb sw_back_reflectance upload",
                       "eb_mb sw_transmittance upload", "params eb_mb", "download eb_mb top", "download eb_mb bot",
                       "download eb_mb sunlit fraction"]),
    ("optixLaunch", 7050, ["launch eb_mb"]),
])
def test_multiband_failures_carry_their_labels(vora, context, ptx_dir, gpu_host, call, code, labels):
    """Each failing runtime call of a multiband run is reported with its label, and the next run succeeds."""
    simulator = vora.Simulator(context, str(ptx_dir))
    scene = build(vora.SceneManager(context), [grid_plate(2.0, 1, 0.0)])
    expected = multiband(simulator, scene, 3, n_samples=4, sun_irradiance=np.full(3, 100.0, np.float32))
    seen = []
    for skip in range(60):
        # Buffers made for another band count: every buffer of the next run is made again.
        simulator.run_energy_balance_multiband(**mb_full_call(scene, 2))
        gpu_host.gpu_inject_failure(call, code, skip)
        try:
            simulator.run_energy_balance_multiband(**mb_full_call(scene, 3))
        except RuntimeError as failure:
            seen.append(str(failure))
            continue
        finally:
            gpu_host.gpu_clear_injected_failures()
        break
    prefix = "OptiX: " if call.startswith("optix") else "CUDA: "
    found = [m[len(prefix):].split(" - " if prefix == "CUDA: " else " (")[0] for m in seen if m.startswith(prefix)]
    assert [label for label in found if label in labels] == labels
    # After the failures the same run gives the same result as before them.
    again = multiband(simulator, scene, 3, n_samples=4, sun_irradiance=np.full(3, 100.0, np.float32))
    for got, want in zip(again, expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("call, skip, message", [("cudaLaunchKernel", 0, "fixed energy kernel launch: "),
                                                 # the render of the first coupling iteration synchronises first
                                                 ("cudaDeviceSynchronize", 1, "fixed energy kernel execution: ")])
def test_element_kernel_failures_name_the_fixed_energy_kernel(vora, context, simulator, gpu_host, call, skip,
                                                              message):
    scene = square_scene(vora.SceneManager(context))
    vora.execute_energy_balance_process_optix(simulator, scene, energy_request())
    gpu_host.gpu_inject_failure(call, 719, skip)
    with pytest.raises(RuntimeError, match="^" + message):
        vora.execute_energy_balance_process_optix(simulator, scene, energy_request())

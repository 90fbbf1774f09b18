"""Turbid leaf reverse transport on the OptiX simulator against the CPU transport on the same crown scene."""
import numpy as np
import pytest

from turbid_leaf_requests import (COPIES, NO_NORMALS, NORMALS, POINTS, REFUSALS, THERMAL,
                                  assert_beers_law_sunlit_probability, assert_open_sky_exact, assert_transports_agree,
                                  build_crown, crown_args)

N = len(POINTS) * COPIES
PRIMITIVES = 14  # 12 crown boundary triangles, 2 ground triangles


class Crown:
    """One backend's crown scene (per-primitive tables populated) and its transport entry point."""

    def __init__(self, scene, run):
        scene.set_populate_primitive_soa(True)
        self.scene, self.run = scene, run
        self.crown = build_crown(scene)

    def __call__(self, points=((0, 0, 1.5),), normals=((0, 0, 1),), copies=1, **overrides):
        return self.run(self.scene, **crown_args(points, normals, self.crown, copies, **overrides))


@pytest.fixture
def cpu(vora):
    return Crown(vora.EmbreeSceneManager(), vora.run_turbid_leaf_rrt_cpu)


OPTICS = ("medium_reflectance", "medium_back_reflectance", "medium_transmittance")


def optix_run(simulator):
    """The simulator takes medium optics as [n_media, n_bands] tables; flat whole rows are given that shape."""
    def run(scene, **args):
        for name in OPTICS:
            values = args[name]
            if values.ndim == 1 and values.size and args["n_bands"] > 0 and values.size % args["n_bands"] == 0:
                args[name] = values.reshape(-1, args["n_bands"])
        return simulator.run_turbid_leaf_rrt(scene, **args)
    return run


@pytest.fixture
def optix(vora, context, simulator):
    return Crown(vora.SceneManager(context), optix_run(simulator))


LONGWAVE = dict(instance_lw_radiance=np.float32([140, 0]), instance_emissivity=np.float32([0.97, 0.3]))


@pytest.mark.parametrize("extra", [
    {},
    dict(medium_ids=np.full(N, -1, np.int32), active_medium_offsets=np.arange(N + 1, dtype=np.int32),
         active_medium_ids=np.zeros(N, np.int32), active_instance_ids=np.zeros(N, np.int32)),
    dict(THERMAL, **LONGWAVE),
    dict(THERMAL, **LONGWAVE, instance_ids=np.full(N, 7, np.int32)),
], ids=["solar", "active-lists", "thermal", "thermal-unknown-instance"])
def test_transport_agrees_with_the_cpu(cpu, optix, extra):
    cpu_result, optix_result = (backend(POINTS, NORMALS, COPIES, **extra) for backend in (cpu, optix))
    assert optix_result["_execution"]["executor"] == "optix.cuda.turbid_leaf_rrt"
    assert optix_result["_execution"]["backend"] == "optix"
    assert_transports_agree(cpu_result, optix_result)


def test_primitive_temperatures_feed_the_thermal_walk_alike(cpu, optix):
    """Ground triangles at 310 K with emissivity 0.6 (the crown's boundary triangles never emit; the ground
    instance's zero longwave radiance leaves its primitives' own)."""
    for backend in (cpu, optix):
        backend.scene.set_primitive_temperatures(np.full(PRIMITIVES, 310, np.float32))
        backend.scene.set_primitive_emissivities(np.full(PRIMITIVES, 0.6, np.float32))
    cpu_result, optix_result = (b(POINTS, NORMALS, COPIES, **THERMAL, **LONGWAVE) for b in (cpu, optix))
    assert_transports_agree(cpu_result, optix_result)


def test_sunlit_probability_follows_beers_law(optix):
    assert_beers_law_sunlit_probability(optix)


def test_open_sky_sample_gets_sun_and_sky_exactly(optix):
    assert_open_sky_exact(optix)


def test_a_smaller_call_reuses_the_buffers(vora, gpu_host, optix):
    big = optix(POINTS, NORMALS, 4)["payload"]
    assert big[0].shape == (2, 12)
    live = gpu_host.gpu_live_allocations()
    top, bottom, direct_top, direct_bottom, p_sun = optix(
        [(4, 4, 3)], [(0, 0, 1)], n_bands=1, medium_ids=np.int32([-1]), instance_ids=np.int32([-1]),
        sun_irradiance=np.float32([0]), sky_diffuse_radiance=np.float32([0]), medium_reflectance=np.float32([0.1]),
        medium_back_reflectance=np.float32([0.1]), medium_transmittance=np.float32([0.1]))["payload"]
    assert [a.shape for a in (top, bottom, direct_top, direct_bottom, p_sun)] == [(1, 1)] * 4 + [(1,)]
    assert top[0, 0] == 0 and bottom[0, 0] == 0 and p_sun[0] == 0
    assert gpu_host.gpu_live_allocations() == live


# Where the simulator's binding checks an array's shape itself, it refuses with its own message.
OPTIX_SHAPE_MESSAGES = {
    "active medium and instance arrays must be matching 1D arrays":
        "active medium and instance arrays must be matching 1D arrays",
    "sun_irradiance must hold n_bands values": r"sun_irradiance must have shape \[n_bands\]",
    "medium_transmittance must hold": "medium_transmittance must match medium_reflectance",
    "instance_emissivity must hold": "thermal instance arrays must match num_instances",
}
OPTIX_REFUSALS = [(overrides, RuntimeError, OPTIX_SHAPE_MESSAGES[message]) if message in OPTIX_SHAPE_MESSAGES
                  else (overrides, error, message) for overrides, error, message in REFUSALS]


@pytest.mark.parametrize("overrides, error, message", OPTIX_REFUSALS)
def test_requests_are_refused_as_on_the_other_backends(optix, overrides, error, message):
    with pytest.raises(error, match=message):
        optix(**overrides)


@pytest.mark.parametrize("overrides, message", [
    (dict(points=np.zeros((0, 3)), normals=np.zeros((0, 3))), "sample, band, ray, and depth counts must be positive"),
    (dict(rays_per_sample=0), "sample, band, ray, and depth counts must be positive"),
    (dict(max_depth=0), "sample, band, ray, and depth counts must be positive"),
])
def test_simulator_refusals(optix, overrides, message):
    with pytest.raises(RuntimeError, match=f"^run_turbid_leaf_rrt: {message}$"):
        optix(**overrides)


def test_scenes_without_media_or_build_are_refused(vora, context, simulator):
    scene = vora.SceneManager(context)
    no_optics = np.zeros((0, 2), np.float32)
    args = crown_args([(0, 0, 1)], [(0, 0, 1)], 0, medium_ids=np.int32([-1]), medium_reflectance=no_optics,
                      medium_back_reflectance=no_optics, medium_transmittance=no_optics)
    with pytest.raises(RuntimeError, match=r"^Scene not built. Call scene.build\(\) first.$"):
        simulator.run_turbid_leaf_rrt(scene, **args)
    scene.add_material(0, -1, [0.3])
    ground = np.float32([[-6, -6, 0], [6, -6, 0], [6, 6, 0], [-6, 6, 0]])
    scene.add_instance(scene.add_mesh(ground, NO_NORMALS, np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0, 0.0)
    scene.build()
    with pytest.raises(RuntimeError, match="^run_turbid_leaf_rrt: scene has no optical turbid media$"):
        simulator.run_turbid_leaf_rrt(scene, **args)


@pytest.mark.parametrize("left_out, message", [
    (("instance_lw_radiance", "instance_emissivity"), None),
    (("sun_irradiance",), r"^sun_irradiance must have shape \[n_bands\]$"),
    (("sky_diffuse_radiance",), r"^sky_diffuse_radiance must have shape \[n_bands\]$"),
    (("medium_reflectance",), r"^medium_reflectance must have shape \[n_media, n_bands\]$"),
    (("medium_back_reflectance",), "^medium_back_reflectance must match medium_reflectance$"),
])
def test_empty_array_defaults_only_serve_the_instance_arrays(optix, simulator, left_out, message):
    args = crown_args(POINTS, NORMALS, optix.crown)
    for name in OPTICS:
        args[name] = args[name].reshape(1, 2)
    for name in left_out:
        del args[name]
    if message is None:
        assert simulator.run_turbid_leaf_rrt(optix.scene, **args)["payload"][0].shape == (2, 3)
    else:
        with pytest.raises(RuntimeError, match=message):
            simulator.run_turbid_leaf_rrt(optix.scene, **args)


def test_optics_rows_must_be_the_scene_media(optix, simulator):
    args = crown_args(POINTS, NORMALS, optix.crown)
    for name in OPTICS:
        args[name] = np.tile(args[name], (2, 1))
    with pytest.raises(RuntimeError, match="^medium optics row count must match scene media$"):
        simulator.run_turbid_leaf_rrt(optix.scene, **args)


def test_the_simulator_releases_every_transport_buffer(vora, gpu_host, context, ptx_dir):
    """Thermal instance copies and directional sky included: nothing outlives the simulator and the scene."""
    import gc
    baseline = gpu_host.gpu_live_allocations()
    simulator = vora.Simulator(context, str(ptx_dir))
    crown = Crown(vora.SceneManager(context), optix_run(simulator))
    crown(POINTS, NORMALS, sky_directional_table=np.ones((2, 16, 32), np.float32))
    crown(POINTS, NORMALS, **THERMAL, **LONGWAVE)
    assert gpu_host.gpu_live_allocations() > baseline
    del crown, simulator
    gc.collect()
    assert gpu_host.gpu_live_allocations() == baseline


@pytest.mark.parametrize("samples, optics, message", [
    (False, True, "positions, normals, and medium_ids are required"),
    (True, False, "per-medium front reflectance, back reflectance, and transmittance are required"),
])
def test_the_simulator_requires_samples_and_optics_but_not_spectra(hooks, optix, simulator, samples, optics,
                                                                     message):
    with pytest.raises(RuntimeError, match=f"^run_turbid_leaf_rrt: {message}$"):
        hooks.optix_leaf_rrt_partial(simulator, optix.scene, samples, optics)
    top, direct_top, sunlit = hooks.optix_leaf_rrt_partial(simulator, optix.scene, True, True)
    assert (top, direct_top, sunlit) == ([0.0], [0.0], [0.0])  # absent sun and sky are zeros, not an error


def test_material_spectra_must_cover_the_launch_bands(vora, context, simulator):
    """The program cannot bound the scene's spectral array, so reads past it are refused up front; the thermal
    walk reads no surface spectra."""
    scene = vora.SceneManager(context)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.2]))
    crown = build_crown(scene, ground_param_offset=0)
    args = optix_run(simulator)
    with pytest.raises(RuntimeError, match="^run_turbid_leaf_rrt: material spectral parameters do not cover"):
        args(scene, **crown_args(POINTS, NORMALS, crown))
    assert args(scene, **crown_args(POINTS, NORMALS, crown, **THERMAL, **LONGWAVE))["payload"][0].shape == (1, 3)
    assert args(scene, **crown_args(POINTS, NORMALS, crown, n_bands=1, sun_irradiance=np.float32([800]),
                                    sky_diffuse_radiance=np.float32([30]), medium_reflectance=np.float32([0.1]),
                                    medium_back_reflectance=np.float32([0.1]),
                                    medium_transmittance=np.float32([0.1])))["payload"][0].shape == (1, 3)

"""OptiX microwave launches: a smooth soil plane against closed forms and the host soil evaluators."""

import math
import re

import numpy as np
import pytest

import microwave_tables as mt

FREQUENCY = 1.4e9
AIR = 280.0
COSMIC = 2.725  # the microwave miss record's background
# sand, clay, moisture, H, N_V, N_H, Q, surface T, deep T, model code, rms height, parameter 11
SMOOTH_SOIL = np.float32([[0.4, 0.2, 0.25, 0.0, 0.0, 0.0, 0.0, 290.0, 290.0, 1.0, 0.01, 0.04]])


@pytest.fixture(scope="module")
def plane(vora, context, scenes):
    """A flat plane under a nadir sensor of 4 x 4 pixels; scene material 0."""
    scene = vora.SceneManager(context)
    scenes.lambertian_plane(scene, 0.3, 1.0, 0.0)
    return scene


def passive(simulator, plane, **overrides):
    arguments = dict(frequency=FREQUENCY, n_channels=2, spp=4, air_temperature=AIR, atm_tau=0.0,
                     mw_soil_params=SMOOTH_SOIL, material_map=np.int32([0]))
    arguments.update(overrides)
    return simulator.simulate_microwave(plane, **arguments)


def sky_brightness(tau):
    t = math.exp(-tau)
    return COSMIC * t + AIR * (1.0 - t)


@pytest.mark.parametrize("tau", [0.0, 0.05, 0.5])
def test_smooth_soil_at_nadir_emits_one_minus_gamma_plus_reflected_sky(vora, simulator, plane, tau):
    tb_h, tb_v, r_h, r_v = vora._evaluate_microwave_soil(FREQUENCY, SMOOTH_SOIL[0], np.float32([1.0]))[0]
    # At normal incidence both polarisations see the same Fresnel reflectivity.
    assert r_h == pytest.approx(r_v, rel=1e-5)
    gamma = r_h
    soil_temperature = tb_h / (1.0 - gamma)
    expected = (1.0 - gamma) * soil_temperature + gamma * sky_brightness(tau)
    image = passive(simulator, plane, atm_tau=tau)
    assert image.shape == (4, 4, 2) and image.dtype == np.float32
    np.testing.assert_allclose(image, expected, rtol=1e-5)


@pytest.mark.parametrize("channels, expected", [
    (1, lambda h, v: [0.5 * (h + v)]),
    (2, lambda h, v: [h, v]),
    (4, lambda h, v: [h + v, v - h, 0.0, 0.0]),
])
def test_passive_channels(simulator, plane, channels, expected):
    h, v = passive(simulator, plane)[0, 0]
    image = passive(simulator, plane, n_channels=channels)
    assert image.shape == (4, 4, channels)
    np.testing.assert_allclose(image[1, 2], expected(h, v), rtol=1e-5, atol=1e-4)


def test_without_the_atmosphere_the_depth_is_not_applied(simulator, plane):
    without = passive(simulator, plane, include_atmosphere=False, atm_tau=0.5)
    np.testing.assert_array_equal(without, passive(simulator, plane, atm_tau=0.0))
    # A depth that is not read is not checked.
    np.testing.assert_array_equal(passive(simulator, plane, include_atmosphere=False, atm_tau=-0.5), without)
    assert np.all(passive(simulator, plane, atm_tau=0.5) > without + 1.0)


def test_a_run_without_a_map_binds_no_material(simulator, plane):
    assert np.all(passive(simulator, plane) < AIR - 50.0)
    # An earlier run's map must not survive: unmapped surfaces emit at air temperature.
    np.testing.assert_allclose(passive(simulator, plane, material_map=np.int32([])), AIR, rtol=1e-6)
    np.testing.assert_allclose(passive(simulator, plane, material_map=np.int32([-1])), AIR, rtol=1e-6)


@pytest.mark.parametrize("tau", [0.0, 0.2])
def test_active_backscatter_of_a_smooth_plane_matches_the_host_soil_model(vora, simulator, plane, tau):
    hh, hv, vh, vv = vora._evaluate_microwave_soil(4.35e8, SMOOTH_SOIL[0], np.float32([1.0]), active=True)[0]
    image = simulator.simulate_active_microwave(plane, spp=2, atm_tau=tau, mw_soil_params=SMOOTH_SOIL,
                                                material_map=np.int32([0]))
    assert image.shape == (4, 4, 4)
    two_way = math.exp(-2.0 * tau)
    np.testing.assert_allclose(image, np.broadcast_to(np.float32([hh, hv, vh, vv]) * two_way, image.shape),
                               rtol=1e-5)
    assert hh > 0.0


@pytest.mark.parametrize("module, entry", [("raygen_passive", "__raygen__passive_mw"),
                                           ("raygen_active", "__raygen__active_mw"),
                                           ("miss_mw", "__miss__mw_radiance"),
                                           ("closesthit_mw", "__closesthit__mw_radiance")])
def test_the_microwave_ptx_files_export_their_entries(ptx_dir, module, entry):
    assert re.findall(r"\.entry\s+(\w+)", (ptx_dir / f"{module}.ptx").read_text()) == [entry]


@pytest.mark.parametrize("module", ["raygen_passive", "raygen_active", "miss_mw", "closesthit_mw"])
def test_the_microwave_programs_fit_the_continuation_stack(ptx_dir, module):
    # Every function's local frame at once bounds what any call chain needs.
    depots = re.findall(r"\.local\s.*__local_depot\d+\[(\d+)\]", (ptx_dir / f"{module}.ptx").read_text())
    assert sum(int(size) for size in depots) <= 4096


def run(simulator, plane, method):
    if method == "passive":
        return passive(simulator, plane)
    return simulator.simulate_active_microwave(plane, spp=1, mw_soil_params=SMOOTH_SOIL, material_map=np.int32([0]))


@pytest.mark.parametrize("method, raygen", [("passive", "__raygen__passive_mw"), ("active", "__raygen__active_mw")])
def test_the_microwave_pipelines_trace_two_deep_on_their_stack(vora, hooks, context, ptx_dir, plane, method, raygen):
    fresh = vora.Simulator(context, str(ptx_dir))
    run(fresh, plane, method)
    groups = [raygen, "__miss__mw_radiance", "__closesthit__mw_radiance"]
    linked = [p for p in hooks.optix_live_pipelines() if p["entries"] == groups]
    assert linked
    for pipeline in linked:
        assert pipeline["max_trace_depth"] == 2
        assert pipeline["stack"] == (0, 0, 4096, 1)


# The main pipeline's stack is set first, then the passive one's, then the active one's.
@pytest.mark.parametrize("method, skip, label", [("passive", 1, "stack_mw"), ("active", 2, "stack_mw_active")])
def test_a_refused_stack_size_leaves_the_pipeline_to_be_built_again(vora, context, ptx_dir, plane, gpu_host,
                                                                     method, skip, label):
    fresh = vora.Simulator(context, str(ptx_dir))
    gpu_host.gpu_inject_failure("optixPipelineSetStackSize", 7001, skip)
    with pytest.raises(RuntimeError, match=f"^OptiX: {label} \\(7001\\)$"):
        run(fresh, plane, method)
    gpu_host.gpu_clear_injected_failures()
    np.testing.assert_array_equal(run(fresh, plane, method), run(vora.Simulator(context, str(ptx_dir)), plane, method))


def test_with_no_tables_the_launch_still_runs(simulator, plane):
    image = simulator.simulate_microwave(plane, spp=1, air_temperature=AIR)
    np.testing.assert_allclose(image, AIR, rtol=1e-6)


def lut(n_cti=2, n_cts=3, n_dphi=4, tail=(4, 4)):
    return (np.zeros((n_cti, n_cts, n_dphi) + tail, np.float32), np.ones((n_cti, n_cts), np.float32),
            np.ones((n_cti, n_cts, n_dphi), np.float32))


VEG = np.float32([[1, 1, 300, 1, 1, 1]] * 2)  # temperature 300 K
TRUNK = np.float32([[1, 1, 1, 300, 1, 1, 1]])


def test_look_up_tables_are_accepted_per_row(simulator, plane):
    image = passive(simulator, plane, mw_veg_params=VEG, mw_veg_mueller_luts=[None, lut(), lut()],
                    mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[lut() + (np.zeros((5, 4, 4), np.float32),)],
                    _mw_veg_lut_dims=object())
    np.testing.assert_array_equal(image, passive(simulator, plane))


@pytest.mark.parametrize("method, arguments, error, message", [
    ("passive", dict(mw_soil_params=np.ones((1, 9), np.float32)), ValueError, "at least 10 columns"),
    ("passive", dict(mw_soil_params=np.ones(12, np.float32)), ValueError, ""),
    ("active", dict(mw_veg_params=np.ones((1, 5), np.float32)), ValueError, "at least 6 columns"),
    ("passive", dict(mw_trunk_params=np.ones((1, 6), np.float32)), RuntimeError,
     "mw_trunk_params must have 7 columns (radius"),
    ("active", dict(mw_trunk_params=np.ones((1, 6), np.float32)), RuntimeError,
     "mw_trunk_params must have 7 columns (active path)"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[(np.zeros((2, 3, 4, 16), np.float32),) + lut()[1:]]),
     RuntimeError, "mueller_lut must be 5-D (cti,cts,dphi,4,4)"),
    ("passive", dict(mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[(np.zeros((2, 3, 4, 16), np.float32),)
                                                                   + lut()[1:]]),
     RuntimeError, "trunk mueller_lut must be 5-D"),
    ("active", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[(np.zeros((2, 16), np.float32),) + lut()[1:]]),
     IndexError, "invalid axis"),
    ("active", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[(np.zeros((2, 3, 4, 16), np.float32),) + lut()[1:]]),
     ValueError, "(cti, cts, dphi, 4, 4)"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[lut(tail=(4, 3))]), ValueError, "4, 4"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[(lut()[0], np.ones(5, np.float32), lut()[2])]),
     ValueError, "cts distribution"),
    ("active", dict(mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[(lut()[0], lut()[1], np.ones(23, np.float32))]),
     ValueError, "dphi distribution"),
    ("passive", dict(mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[lut() + (np.zeros((5, 4, 3), np.float32),)]),
     RuntimeError, "trunk specular_mueller must be 3-D (n_cos, 4, 4)"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[lut()[:2]]), ValueError,
     "mw_veg_mueller_luts[0]: expected a tuple of 3 items (mueller_lut, cts cdf, dphi cdf), got 2"),
    ("active", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[None, lut() + (None,)]), ValueError,
     "mw_veg_mueller_luts[1]: expected a tuple of 3 items (mueller_lut, cts cdf, dphi cdf), got 4"),
    ("passive", dict(mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[lut()[:2]]), ValueError,
     "mw_trunk_mueller_luts[0]: expected a tuple of 3 or 4 items (mueller_lut, cts cdf, dphi cdf[, "
     "specular_mueller]), got 2"),
    ("active", dict(mw_trunk_params=TRUNK, mw_trunk_mueller_luts=[lut() + (None, None)]), ValueError,
     "mw_trunk_mueller_luts[0]: expected a tuple of 3 or 4 items"),
    ("passive", dict(mw_veg_params=VEG, mw_veg_mueller_luts=[3]), TypeError, ""),
    ("passive", dict(material_map=np.zeros((1, 1), np.int32)), ValueError, ""),
])
def test_tables_outside_their_sizes_are_refused(simulator, plane, method, arguments, error, message):
    run = simulator.simulate_microwave if method == "passive" else simulator.simulate_active_microwave
    with pytest.raises(error) as raised:
        run(plane, spp=1, **arguments)
    assert message in str(raised.value)


def soil_rows(*changes):
    """SMOOTH_SOIL repeated, with (row, column, value) changes."""
    rows = np.repeat(SMOOTH_SOIL, 2, axis=0)
    for row, column, value in changes:
        rows[row, column] = value
    return rows


@pytest.mark.parametrize("method", ["passive", "active"])
@pytest.mark.parametrize("arguments, message", [
    (dict(mw_soil_params=soil_rows((1, 0, 0.8), (1, 1, 0.3))),
     "mw_soil_params row 1 sand + clay fractions must not exceed 1 (got 0.8 + 0.3)"),
    (dict(mw_soil_params=soil_rows((0, 2, 1.2))),
     "mw_soil_params row 0 [2] volumetric moisture must be within [0, 1) (got 1.2)"),
    (dict(mw_soil_params=soil_rows((1, 8, 0.0))),
     "mw_soil_params row 1 [8] deep temperature must be between 150 K and 400 K (got 0)"),
    (dict(mw_soil_params=soil_rows((1, 7, 20.0))),
     "mw_soil_params row 1 [7] surface temperature must be between 150 K and 400 K (got 20)"),
    (dict(mw_veg_params=np.float32([[0.3, 1.3, 300, 0, 0, 0]])),
     "mw_veg_params row 0 [1] single-scattering albedo must be within [0, 1] (got 1.3)"),
    (dict(mw_veg_params=np.float32([[0.3, 0.1, 300, 0, 0, 0], [-0.5, 0.1, 300, 0, 0, 0]])),
     "mw_veg_params row 1 [0] nadir optical depth must be at least 0 (got -0.5)"),
    (dict(mw_trunk_params=np.float32([[0.2, 5.0, -0.6, 295.0, 0, 0, 1]])),
     "mw_trunk_params row 0 [2] wood moisture must be within [0, 2] (got -0.6)"),
    (dict(mw_trunk_params=np.float32([[0.2, 5.0, 0.6, 0.0, 0, 0, 1]])),
     "mw_trunk_params row 0 [3] temperature must be between 150 K and 400 K (got 0)"),
    (dict(air_temperature=0.0), "air_temperature must be between 150 K and 400 K (got 0)"),
    (dict(air_temperature=20.0), "air_temperature must be between 150 K and 400 K (got 20)"),     # Celsius
    (dict(air_temperature=float("inf")), "air_temperature must be between 150 K and 400 K (got inf)"),
    (dict(air_temperature=float("nan")), "air_temperature must be between 150 K and 400 K (got nan)"),
    (dict(air_temperature=149.99998), "air_temperature must be between 150 K and 400 K (got 149.99998)"),
    (dict(atm_tau=-0.5), "atm_tau (nadir optical depth of the atmosphere) must be at least 0 (got -0.5)"),
    (dict(atm_tau=float("nan")), "atm_tau (nadir optical depth of the atmosphere) must be at least 0 (got nan)"),
    (dict(mw_soil_params=SMOOTH_SOIL[0]), "mw_soil_params must be a 2-D table [rows, columns] (got 1-D)"),
    (dict(mw_veg_params=np.float32([0.3, 0.1, 300, 0, 0, 0])),
     "mw_veg_params must be a 2-D table [rows, columns] (got 1-D)"),
    (dict(mw_trunk_params=np.float32([0.2, 5.0, 0.6, 295.0, 0, 0, 1])),
     "mw_trunk_params must be a 2-D table [rows, columns] (got 1-D)"),
    (dict(material_map=np.int32([[0]])), "material_map must be a 1-D array (got 2-D)"),
    (dict(mw_soil_params=np.zeros((0, 12), np.float32), material_map=np.int32([0])),
     "material_map[0] = 0 names no microwave material (there are 0: the soil rows, then the vegetation rows, then the "
     "trunk rows; -1 for none)"),
    (dict(mw_veg_params=np.float32([[0.3, 0.1, 300, 0, 0, 0]]), material_map=np.int32([-1, 0, 1])),
     "material_map[2] = 1 names no microwave material (there are 1: the soil rows, then the vegetation rows, then the "
     "trunk rows; -1 for none)"),
    (dict(material_map=np.int32([-2])), "material_map[0] = -2 names no microwave material (there are 0: the soil "
     "rows, then the vegetation rows, then the trunk rows; -1 for none)"),
])
def test_values_outside_the_models_domain_are_refused_with_their_row_and_field(simulator, plane, method, arguments,
                                                                                message):
    run = simulator.simulate_microwave if method == "passive" else simulator.simulate_active_microwave
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        run(plane, spp=1, **arguments)


# (method that reads the value and refuses it, method that does not read it, tables with the value, the same tables
# with a value in range, message): the other method renders as with the value in range.
READ_BY_ONE_METHOD = [
    ("passive", "active", dict(mw_soil_params=np.float32([[0.4, 0.2, 0.25, 0, 0, 0, 0, 20.0, 20.0, 0]])),
     dict(mw_soil_params=np.float32([[0.4, 0.2, 0.25, 0, 0, 0, 0, 290.0, 290.0, 0]])),
     "mw_soil_params row 0 [7] surface temperature must be between 150 K and 400 K (got 20)"),   # model 0 backscatter
    ("passive", "active", dict(mw_soil_params=np.float32([[0.4, 0.2, 0.25, 0, 0, 0, 0, 0.0, 0.0, 2]])),
     dict(mw_soil_params=np.float32([[0.4, 0.2, 0.25, 0, 0, 0, 0, 290.0, 290.0, 2]])),
     "mw_soil_params row 0 [7] surface temperature must be between 150 K and 400 K (got 0)"),    # Hallikainen
    ("passive", "active", dict(mw_veg_params=np.float32([[0.3, 0.1, 25.0, 0, 0, 0]])),
     dict(mw_veg_params=np.float32([[0.3, 0.1, 300.0, 0, 0, 0]])),
     "mw_veg_params row 0 [2] temperature must be between 150 K and 400 K (got 25)"),          # emission only
    ("passive", "active", dict(mw_veg_params=np.float32([[0.3, 0.1, 300, 0, 0, 0], [0.3, 0.1, -5, 0, 0, 0]])),
     dict(mw_veg_params=np.float32([[0.3, 0.1, 300, 0, 0, 0], [0.3, 0.1, 300, 0, 0, 0]])),
     "mw_veg_params row 1 [2] temperature must be between 150 K and 400 K (got -5)"),
    ("active", "passive", dict(mw_trunk_params=np.float32([[-0.2, 5.0, 0.6, 295.0, 0, 0, 1]])),
     dict(mw_trunk_params=np.float32([[0.2, 5.0, 0.6, 295.0, 0, 0, 1]])),
     "mw_trunk_params row 0 [0] radius must be at least 0 m (got -0.2)"),                       # trunk-ground bounce
    ("active", "passive", dict(mw_trunk_params=np.float32([[0.2, np.nan, 0.6, 295.0, 0, 0, 1]])),
     dict(mw_trunk_params=np.float32([[0.2, 5.0, 0.6, 295.0, 0, 0, 1]])),
     "mw_trunk_params row 0 [1] length must be at least 0 m (got nan)"),
]


@pytest.mark.parametrize("refusing, rendering, tables, in_range, message", READ_BY_ONE_METHOD)
def test_a_value_is_checked_only_by_the_method_that_reads_it(simulator, plane, refusing, rendering, tables, in_range,
                                                             message):
    methods = {"passive": simulator.simulate_microwave, "active": simulator.simulate_active_microwave}
    base = dict(spp=1, mw_soil_params=SMOOTH_SOIL, material_map=np.int32([0]))
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        methods[refusing](plane, **{**base, **tables})
    image = methods[rendering](plane, **{**base, **tables})
    assert np.isfinite(image).all()
    np.testing.assert_array_equal(image, methods[rendering](plane, **{**base, **in_range}))


def test_an_unbuilt_scene_is_refused(vora, context, simulator):
    with pytest.raises(RuntimeError, match=r"Scene not built\. Call scene\.build\(\) first\."):
        simulator.simulate_microwave(vora.SceneManager(context))


def test_docstrings_and_defaults(vora):
    assert vora.Simulator.simulate_microwave.__doc__.splitlines()[0].endswith("Run passive microwave simulation.") \
        or "Run passive microwave simulation." in vora.Simulator.simulate_microwave.__doc__
    assert "T1 MVP: single-bounce (max_depth=1)" in vora.Simulator.simulate_active_microwave.__doc__


@pytest.mark.parametrize("call, skip", [("cudaMalloc", 0), ("cudaMalloc", 4), ("cudaMemcpy", 2), ("cudaMemcpy", 6),
                                        ("cudaMemset", 0), ("cudaDeviceSynchronize", 0)])
def test_a_failed_run_leaves_the_next_one_whole(vora, context, ptx_dir, plane, gpu_host, call, skip):
    fresh = vora.Simulator(context, str(ptx_dir))
    gpu_host.gpu_inject_failure(call, 719 if call != "cudaMalloc" else 2, skip)
    with pytest.raises(RuntimeError):
        passive(fresh, plane, mw_veg_params=VEG, mw_veg_mueller_luts=[lut()])
    gpu_host.gpu_clear_injected_failures()
    expected = passive(vora.Simulator(context, str(ptx_dir)), plane)
    np.testing.assert_array_equal(passive(fresh, plane), expected)


# ---- vegetation, trunks and tiling -------------------------------------------------------------
# vegetation: nadir optical depth, single-scattering albedo, temperature
VEG_TAU, VEG_OMEGA, VEG_T = 0.3, 0.3, 300.0
LAYER = np.float32([[VEG_TAU, VEG_OMEGA, VEG_T, 0.0, 0.0, 0.0]])
# radius, length, moisture, temperature, axis
BARK = np.float32([[0.2, 5.0, 0.6, 295.0, 0.5, 0.0, 0.866]])


def surfaces(vora, context, scenes, quads, camera=None, tiling=None):
    """Quads [(4 x 3 corners, scene material 0..2)] seen by a 4 x 4 pixel orthographic sensor looking down from
    camera (x, y, side): by default over [-1, 1]^2."""
    scene = vora.SceneManager(context)
    scene.set_num_bands(1)
    materials = [scene.add_material(scenes.DIFFUSE, 0) for _ in range(3)]
    scene.upload_spectral_params(np.float32([0.3, 1.0]))
    for v, material in quads:
        t = np.int32([[0, 1, 2], [0, 2, 3]])
        scene.add_instance(scene.add_mesh(np.float32(v), scenes.NO_NORMALS, t, materials[material]))
    x, y, side = camera or (0.0, 0.0, 2.0)
    scene.set_sensor(0, 4, 4, side, side, np.float32([1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, 20, 0, 0, 0, 1]))
    if tiling is not None:
        scene.set_repetitive(*tiling)
    scene.build()
    return scene


def plates(vora, context, scenes, layers, tiling=None):
    """Horizontal square plates [(z, half, scene material, centre)] under the default sensor."""
    quads = []
    for z, half, material, centre in layers:
        v, _ = scenes.quad(half, z)
        v[:, :2] += np.float32(centre)
        quads.append((v, material))
    return surfaces(vora, context, scenes, quads, tiling=tiling)


# A 45 degree plate across the middle of [0, 2]^2 (normal along (-1, 0, 1)) and the sensor over its centre.
SLOPE = [[0.5, 0, -0.5], [1.5, 0, 0.5], [1.5, 2, 0.5], [0.5, 2, -0.5]]
OVER_SLOPE = (1.0, 1.0, 0.5)


def mean_within_errors(image, expected):
    """Pixels are independent estimates: their mean agrees with expected within 4 standard errors."""
    pixels = image.reshape(-1, image.shape[-1])
    error = pixels.std(axis=0, ddof=1) / math.sqrt(len(pixels))
    assert np.all(np.abs(pixels.mean(axis=0) - expected) <= 4.0 * error + 1e-3 * np.abs(expected)), \
        (pixels.mean(axis=0), expected, error)


def soil_at_nadir(vora):
    tb_h, tb_v, r_h, r_v = vora._evaluate_microwave_soil(FREQUENCY, SMOOTH_SOIL[0], np.float32([1.0]))[0]
    return np.float32([tb_h, tb_v]), np.float32([r_h, r_v])


def upward_lut(block=((1.0, 0.0), (0.0, 1.0))):
    """A table whose every bin has the same (I_v, I_h) block and that scatters only upward."""
    return mt.uniform_lut(3, 4, 4, block, upward=True)


@pytest.mark.parametrize("table", [False, True])
def test_a_vegetation_layer_over_soil_follows_the_tau_omega_model(vora, context, scenes, simulator, table):
    scene = plates(vora, context, scenes, [(0.0, 5.0, 0, (0, 0)), (1.0, 5.0, 1, (0, 0))])
    image = passive(simulator, scene, spp=2500 if table else 2, mw_veg_params=LAYER,
                    mw_veg_mueller_luts=[upward_lut()] if table else [], material_map=np.int32([0, 1]))
    soil, gamma = soil_at_nadir(vora)
    t = math.exp(-VEG_TAU)
    emitted = (1.0 - VEG_OMEGA) * (1.0 - t) * VEG_T
    sky = COSMIC
    if not table:
        # Zero-order model: the layer only emits and attenuates.
        expected = emitted + t * (soil + gamma * (emitted + t * sky))
        np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)
        return
    # What the layer scatters goes up to the sky, on the way down and on the way up.
    scattered = VEG_OMEGA * (1.0 - t)
    expected = emitted + scattered * sky + t * (soil + gamma * (emitted + (t + scattered) * sky))
    mean_within_errors(image, expected)


def trunk_plate(vora, context, scenes):
    return plates(vora, context, scenes, [(0.0, 5.0, 0, (0, 0))])


def specular_table(rows):
    m = np.zeros((len(rows), 4, 4), np.float32)
    m[:, :2, :2] = np.float32(rows)
    return m


def host_specular(vora, cosines):
    """The bark's Fresnel reflection as a specular table: V to V, H to H."""
    response = vora._evaluate_microwave_trunk(FREQUENCY, BARK[0], np.float32(cosines))
    return specular_table([[[g_v, 0.0], [0.0, g_h]] for g_h, g_v in response[:, 2:]])


@pytest.mark.parametrize("specular, tau", [(None, 0.1), ("empty", 0.1), ("host", 0.1), ("cross", 0.1),
                                           ("bistatic", 0.0)])
def test_the_bark_at_nadir_emits_and_reflects_as_the_host_trunk_evaluator(vora, context, scenes, simulator,
                                                                         specular, tau):
    tb_h, tb_v, g_h, g_v = vora._evaluate_microwave_trunk(FREQUENCY, BARK[0], np.float32([1.0]))[0]
    temperature = float(BARK[0, 3])
    luts = []
    if specular == "host":
        luts = [lut() + (host_specular(vora, np.linspace(0.0, 1.0, 9)),)]
    elif specular == "cross":
        # (I_v, I_h) block: V keeps 0.3 and takes 0.05 of H; H keeps 0.1 and takes 0.05 of V.
        luts = [lut() + (specular_table([[[0.3, 0.05], [0.05, 0.1]]] * 2),)]
        g_h, g_v = 0.15, 0.35
        tb_h, tb_v = (1.0 - g_h) * temperature, (1.0 - g_v) * temperature
    elif specular == "empty":
        # Tables without entries are no tables: the Fresnel fallback.
        luts = [lut(n_cti=0) + (np.zeros((0, 4, 4), np.float32),)]
    elif specular == "bistatic":
        # Without a specular table the Fresnel part goes where the table sends it: up, to a uniform sky.
        luts = [upward_lut()]
    image = passive(simulator, trunk_plate(vora, context, scenes), atm_tau=tau, mw_soil_params=np.zeros((0, 12),
                    np.float32), mw_trunk_params=BARK, mw_trunk_mueller_luts=luts, material_map=np.int32([0]))
    expected = np.float32([tb_h, tb_v]) + np.float32([g_h, g_v]) * sky_brightness(tau)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)
    assert tb_h == pytest.approx((1.0 - g_h) * temperature, rel=1e-5)


def test_the_bark_seen_obliquely_follows_its_specular_table(vora, context, scenes, simulator):
    """A 45 degree trunk plate sends the nadir ray sideways to the sky: the table at cosine 0.707."""
    scene = surfaces(vora, context, scenes, [(SLOPE, 0)], camera=OVER_SLOPE)
    mu = math.sqrt(0.5)
    rows = [[[0.2 + 0.3 * c, 0.0], [0.0, 0.1 + 0.2 * c]] for c in np.linspace(0.0, 1.0, 5)]
    image = passive(simulator, scene, max_depth=1, mw_soil_params=np.zeros((0, 12), np.float32),
                    mw_trunk_params=BARK, mw_trunk_mueller_luts=[lut() + (specular_table(rows),)],
                    material_map=np.int32([0]))
    g_v, g_h = 0.2 + 0.3 * mu, 0.1 + 0.2 * mu
    temperature = float(BARK[0, 3])
    # One bounce: what the bark reflects comes from air-temperature surroundings.
    expected = [(1.0 - g_h) * temperature + g_h * AIR, (1.0 - g_v) * temperature + g_v * AIR]
    np.testing.assert_allclose(image, np.broadcast_to(np.float32(expected), image.shape), rtol=1e-4)


@pytest.mark.parametrize("layer", [False, True])
def test_the_trunk_ground_bounce_equals_the_host_evaluator(vora, context, scenes, simulator, layer):
    # A trunk plate above the soil: the nadir wave goes to the trunk and from it straight down to the ground,
    # crossing the vegetation layer between them twice.
    middle = [(1.0, 5.0, 1, (0, 0))] if layer else []
    scene = plates(vora, context, scenes, [(0.0, 5.0, 0, (0, 0)), (2.0, 5.0, 2, (0, 0))] + middle)
    tau = 0.05
    image = simulator.simulate_active_microwave(scene, spp=1, atm_tau=tau, mw_soil_params=SMOOTH_SOIL,
                                                mw_veg_params=LAYER, mw_trunk_params=BARK,
                                                material_map=np.int32([0, 1, 2]))
    down = np.float32([[0.0, 0.0, -1.0]])
    h, v = vora._evaluate_microwave_trunk_ground(4.35e8, SMOOTH_SOIL[0], BARK[0], down, down,
                                                 np.float32([[0.0, 0.0, 1.0]]))[0]
    assert h > 0.0 and v > 0.0
    ground_way = math.exp(-2.0 * VEG_TAU) if layer else 1.0
    expected = np.float32([h, 0.0, 0.0, v]) * ground_way * math.exp(-2.0 * tau)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5, atol=1e-12)


@pytest.mark.parametrize("table", [False, True])
def test_active_vegetation_attenuates_twice_and_backscatters_from_its_table(vora, context, scenes, simulator, table):
    scene = plates(vora, context, scenes, [(0.0, 5.0, 0, (0, 0)), (1.0, 5.0, 1, (0, 0))])
    a, b = 0.6, 0.1
    image = simulator.simulate_active_microwave(
        scene, spp=1, atm_tau=0.0, mw_soil_params=SMOOTH_SOIL, mw_veg_params=LAYER,
        mw_veg_mueller_luts=[upward_lut(block=((a, b), (b, a)))] if table else [], material_map=np.int32([0, 1]))
    soil = np.float32(vora._evaluate_microwave_soil(4.35e8, SMOOTH_SOIL[0], np.float32([1.0]), active=True)[0])
    t = math.exp(-VEG_TAU)
    expected = soil * t * t
    if table:
        expected = expected + VEG_OMEGA * (1.0 - t * t) * 0.5 * np.float32([a, b, b, a])
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)


@pytest.mark.parametrize("method", ["passive", "active"])
def test_a_repeated_scene_shows_its_plate_where_the_single_scene_misses_it(vora, context, scenes, simulator, method):
    """A soil plate over [0.5, 2]^2 in a 2 x 2 tile; the sensor's 4 x 4 pixels cover [-1, 1]^2. Single, only the
    pixel over [0.5, 1]^2 sees it; repeated, the pixels over [-1, 0] fold onto it too, those over [0, 0.5] onto the
    gap."""
    def render(tiling):
        scene = plates(vora, context, scenes, [(0.0, 0.75, 0, (1.25, 1.25))], tiling=tiling)
        if method == "passive":
            return passive(simulator, scene, spp=4, atm_tau=0.0)[..., 0]
        return simulator.simulate_active_microwave(scene, spp=4, atm_tau=0.0, mw_soil_params=SMOOTH_SOIL,
                                                   material_map=np.int32([0]))[..., 0]
    single, repeated = render(None), render((2, 2.0, 2.0))
    soil, empty = repeated.max(), repeated.min()
    assert empty == pytest.approx(COSMIC if method == "passive" else 0.0)
    for image, count in [(single, 1), (repeated, 9)]:
        sees_plate = np.isclose(image, soil, rtol=1e-5)
        assert sees_plate.sum() == count
        np.testing.assert_allclose(image[~sees_plate], empty, rtol=1e-5)
    assert np.isclose(repeated, soil, rtol=1e-5)[np.isclose(single, soil, rtol=1e-5)].all()


@pytest.mark.parametrize("tau", [0.0, 0.3])
def test_a_sensor_seeing_only_sky_sees_the_cosmic_background_through_the_atmosphere(vora, context, scenes,
                                                                                      simulator, tau):
    far, _ = scenes.quad(0.5)
    scene = surfaces(vora, context, scenes, [(far, 0)], camera=(50.0, 50.0, 2.0))
    image = passive(simulator, scene, atm_tau=tau)
    # Nadir view: the path's cosine is 1.
    t = math.exp(-tau)
    np.testing.assert_allclose(image, 2.725 * t + AIR * (1.0 - t), rtol=1e-6)


@pytest.mark.parametrize("tiling", [None, (2, 2.0, 2.0)])
def test_a_reflected_ray_crosses_into_the_next_tile(vora, context, scenes, simulator, tiling):
    """A 45 degree bark plate across the middle of a 2 x 2 tile sends the nadir ray sideways: single, to the sky;
    repeated, through the tile face onto the back of the same plate."""
    scene = surfaces(vora, context, scenes, [(SLOPE, 0)], camera=OVER_SLOPE, tiling=tiling)
    r_h, r_v = 0.1, 0.3
    image = passive(simulator, scene, max_depth=2, atm_tau=0.0, mw_soil_params=np.zeros((0, 12), np.float32),
                    mw_trunk_params=BARK, mw_trunk_mueller_luts=[lut() + (specular_table([[[r_v, 0], [0, r_h]]]),)],
                    material_map=np.int32([0]))
    temperature = float(BARK[0, 3])
    r = np.float32([r_h, r_v])
    beyond = COSMIC if tiling is None else (1.0 - r) * temperature + r * AIR
    np.testing.assert_allclose(image, np.broadcast_to((1.0 - r) * temperature + r * beyond, image.shape), rtol=1e-5)


@pytest.mark.parametrize("max_depth", [1, 2])
def test_an_active_ray_goes_on_from_the_soil_in_the_mirror_direction(vora, context, scenes, simulator, max_depth):
    """A 45 degree soil plate sends the nadir wave sideways onto a soil wall met head on; the wall's return comes
    back the same way, weighted twice by the plate's smooth reflectivities."""
    wall = [[0.2, 0, -1], [0.2, 2, -1], [0.2, 2, 1], [0.2, 0, 1]]
    scene = surfaces(vora, context, scenes, [(SLOPE, 0), (wall, 0)], camera=OVER_SLOPE)
    frequency = 4.35e8
    image = simulator.simulate_active_microwave(scene, spp=1, max_depth=max_depth, atm_tau=0.0,
                                                mw_soil_params=SMOOTH_SOIL, material_map=np.int32([0]))
    mu = np.float32([math.sqrt(0.5), 1.0])
    slope_return, wall_return = vora._evaluate_microwave_soil(frequency, SMOOTH_SOIL[0], mu, active=True)
    r_h, r_v = vora._evaluate_microwave_soil_reflectivity(frequency, SMOOTH_SOIL[0], mu[:1])[0]
    expected = slope_return
    if max_depth == 2:
        expected = expected + np.float32([r_h * r_h, r_h * r_v, r_v * r_h, r_v * r_v]) * wall_return
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-4)


@pytest.mark.parametrize("frequency", [0.0, -1.4e9, float("nan")])
def test_frequencies_that_are_not_positive_are_refused(simulator, plane, frequency):
    with pytest.raises(ValueError, match="frequency must be a positive, finite number of Hz"):
        passive(simulator, plane, frequency=frequency)
    with pytest.raises(ValueError, match="frequency"):
        simulator.simulate_active_microwave(plane, frequency=frequency, spp=1, mw_soil_params=SMOOTH_SOIL,
                                            material_map=np.int32([0]))


@pytest.mark.parametrize("method", ["simulate_microwave", "simulate_active_microwave"])
@pytest.mark.parametrize("n_channels", [0, -1, 3, 5, 8])
def test_channel_counts_without_a_layout_are_refused(simulator, plane, method, n_channels):
    with pytest.raises(ValueError, match=re.escape(f"n_channels must be 1, 2 or 4 (got {n_channels})")):
        getattr(simulator, method)(plane, n_channels=n_channels, spp=1, mw_soil_params=SMOOTH_SOIL,
                                   material_map=np.int32([0]))


@pytest.mark.parametrize("method, default", [("simulate_microwave", "0.009999999776482582"),
                                             ("simulate_active_microwave", "0.004999999888241291")])
def test_atmosphere_depth_defaults_are_float32(vora, method, default):
    assert f"atm_tau: typing.SupportsFloat | typing.SupportsIndex = {default}," in getattr(vora.Simulator, method).__doc__


@pytest.mark.parametrize("height", [30.0, 0.5])
def test_a_soil_tile_under_a_speck_seen_40_degrees_off_the_nadir(vora, context, scenes, simulator, height):
    """Smooth soil on a 1 m tile under a 1 cm speck of the same soil `height` up, count 8, seen 40 degrees off the
    nadir: every ray crosses the faces it needs to reach the soil (25 from 30 m) and sees the soil's emission and
    the sky it reflects, as the host evaluator gives them (a count of faces once ended the rays in the sky)."""
    soil = np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    speck = soil * np.float32([0.01, 0.01, 0.0]) + np.float32([0.5, 0.5, height])
    scene = surfaces(vora, context, scenes, [(soil, 0), (speck, 0)], tiling=(8, 1.0, 1.0))
    c, s = math.cos(math.radians(40.0)), math.sin(math.radians(40.0))
    scene.set_sensor(0, 4, 4, 1.0, 1.0, np.float32([c, 0, s, 0.5, 0, 1, 0, 0.5, -s, 0, c, height + 20.0, 0, 0, 0, 1]))
    image = passive(simulator, scene, spp=4, atm_tau=0.0)
    tb_h, tb_v, r_h, r_v = vora._evaluate_microwave_soil(FREQUENCY, SMOOTH_SOIL[0], np.float32([c]))[0]
    expected = np.float32([tb_h, tb_v]) + np.float32([r_h, r_v]) * COSMIC
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-4)

"""Leaf processes on the Vulkan device against the CPU solvers on the same requests.

Tolerances: the device runs the CPU's single-precision model line by line, but
its exp, sqrt and division may differ from the host library by a few ulp and
its compiler may contract products into fused multiply-adds. Single operations
therefore agree to about 1e-6 relative (2e-5 allowed). The iterative solves
stop once a step is below the request's tolerance, and rounding can move that
stop by one pass: ci may then differ by up to about the tolerance (1e-3 ppm,
2e-3 allowed), an by the slope of the CO2 response times that (2e-4 umol m-2
s-1), gs by the Ball-Berry factor times that (2e-5 mol m-2 s-1), the leaf
temperature by about its stopping step (1e-3 K) and the energy terms by their
temperature derivatives (tens of W m-2 K-1) times that, 0.05 W m-2.
Convergence flags, masks and copies (SIF gathering, prescribed temperatures,
fractions) are exact. SIF source means sum float32 samples in atomic order on
the device against double sums on the CPU: 1e-5 relative.
"""
import numpy as np
import pytest

T25 = 298.15
RTOL = 2e-5
ATOL = 1e-5


@pytest.fixture
def backends(vora, vk_scene):
    cpu_scene = vora.EmbreeSceneManager()

    class Both:
        def run(self, name, request):
            cpu = getattr(vora, f"{name}_cpu")(cpu_scene, request)
            device = getattr(vora, f"{name}_vulkan")(vk_scene, request)
            return cpu, device

    return Both()


# Absolute tolerances of the iterated outputs (see the module notes).
SOLVER_ATOL = {"an": 2e-4, "an_sunlit": 2e-4, "an_shaded": 2e-4, "gs": 2e-5, "ci": 2e-3, "phi_f": 1e-5,
               "temperature": 1e-3, "net_radiation": 0.05, "sensible_heat": 0.05, "latent_heat": 0.05}


def assert_payloads_match(cpu, device, exact=(), rtol=RTOL, atol=SOLVER_ATOL):
    assert list(device["payload"]) == list(cpu["payload"])
    for key, expected in cpu["payload"].items():
        got = device["payload"][key]
        assert got.dtype == expected.dtype and got.shape == expected.shape, key
        if key in exact or expected.dtype != np.float32:
            np.testing.assert_array_equal(got, expected, err_msg=key)
        else:
            tolerance = atol.get(key, ATOL) if isinstance(atol, dict) else atol
            np.testing.assert_allclose(got, expected, rtol=rtol, atol=tolerance, err_msg=key)


# Leaf conditions of the tables: name -> (apar per band, leaf temperature, co2).
CONDITIONS = {
    "ordinary": ((150.0, 250.0), T25, 400.0),
    "light_limited": ((8.0, 12.0), T25, 400.0),
    "co2_limited": ((900.0, 900.0), T25, 120.0),
    "dark": ((0.0, 0.0), T25, 400.0),
    "hot": ((300.0, 300.0), 318.15, 400.0),
    "cold": ((300.0, 300.0), 274.15, 400.0),
}


def physiology_request(condition, dynamic, n=5):
    apar, temperature, co2 = CONDITIONS[condition]
    rng = np.random.default_rng(len(condition))
    scale = rng.uniform(0.8, 1.2, n)
    request = dict(
        apar=np.outer(scale, apar), temperature=np.full(n, temperature) + rng.uniform(-1.0, 1.0, n),
        co2=np.full(n, co2), relative_humidity=rng.uniform(0.4, 0.8, n), vpd=np.full(n, 1000.0),
        pressure=np.full(n, 101.325), wind=rng.uniform(0.05, 3.0, n), vcmax25=rng.uniform(40.0, 80.0, n),
        jmax25=rng.uniform(80.0, 150.0, n), rd25=rng.uniform(0.5, 1.5, n), ball_berry_slope=np.full(n, 9.0),
        ball_berry_intercept=np.full(n, 0.01), quantum_yield=np.array([0.5, 0.0, 0.8, 0.3, 1.0][:n]),
        max_iterations=100, tolerance=1e-3, dynamic_energy_balance=dynamic)
    if dynamic:
        request.update(absorbed_shortwave=rng.uniform(0.0, 500.0, n), absorbed_longwave=np.full(n, 600.0),
                       air_temperature=np.full(n, temperature - 2.0), vapor_pressure=np.full(n, 1200.0),
                       emissivity=np.full(n, 0.96), sidedness=np.array([2.0, 1.0, 2.0, 2.0, 1.0][:n]),
                       leaf_width=np.full(n, 0.05), stomata_sides=np.array([1.0, 1.0, 2.0, 1.0, 2.0][:n]))
    return request


@pytest.mark.parametrize("dynamic", [False, True], ids=["fixed_temperature", "energy_balance"])
@pytest.mark.parametrize("condition", list(CONDITIONS))
def test_physiology_matches_the_cpu(backends, condition, dynamic):
    cpu, device = backends.run("solve_physiology", physiology_request(condition, dynamic))
    assert device["_execution"] == {"backend": "vulkan", "workflow": "physiology_solver",
                                    "executor": "vulkan.slang.physiology_solver", "native": True}
    assert_payloads_match(cpu, device)
    if condition == "dark":
        assert np.all(device["payload"]["an"] < 0)


def test_physiology_over_several_workgroups_and_bands(backends):
    # 300 elements span three workgroups; three bands are summed per element.
    n = 300
    rng = np.random.default_rng(3)
    request = physiology_request("ordinary", True, n=5)
    request = {k: (np.resize(v, n) if isinstance(v, np.ndarray) and v.ndim == 1 else v) for k, v in request.items()}
    request["apar"] = rng.uniform(0.0, 400.0, (n, 3))
    request["temperature"] = rng.uniform(275.0, 320.0, n)
    cpu, device = backends.run("solve_physiology", request)
    assert_payloads_match(cpu, device)


def test_reused_workspace_solves_each_request_with_its_own_values(hooks, vora, vk_scene, cpu_scene):
    first = physiology_request("ordinary", True)
    second = physiology_request("hot", True)  # other parameters, microclimate and start temperatures
    larger = physiology_request("cold", True)
    results, uploads = hooks.vulkan_run_physiology_workspace(vk_scene, [first, second, second, first])
    assert uploads == 3  # the repeated request moves no parameters
    for request, result in zip([first, second, second, first], results):
        assert_payloads_match(vora.solve_physiology_cpu(cpu_scene, request), result)
    with pytest.raises(ValueError, match="^physiology workspace shape does not match request$"):
        hooks.vulkan_run_physiology_workspace(vk_scene, [first, physiology_request("cold", True, n=4)])
    with pytest.raises(ValueError, match="^physiology workspace cannot change energy-balance mode$"):
        hooks.vulkan_run_physiology_workspace(vk_scene, [first, physiology_request("ordinary", False)])
    # A fresh call for a larger request after a smaller one starts from cleared outputs.
    big = {k: (np.resize(v, 9) if isinstance(v, np.ndarray) and v.ndim == 1 else v) for k, v in larger.items()}
    big["apar"] = np.resize(larger["apar"], (9, 2))
    assert_payloads_match(vora.solve_physiology_cpu(cpu_scene, big), vora.solve_physiology_vulkan(vk_scene, big))


def test_fixed_temperature_energy_terms_on_the_workspace(hooks, vk_scene):
    # With the temperature held, the leaf keeps its given temperature and the
    # net radiation is the absorbed radiation less the grey-body emission.
    request = physiology_request("ordinary", True)
    results, _ = hooks.vulkan_run_physiology_workspace(vk_scene, [request], solve_temperature=False)
    payload = results[0]["payload"]
    t = np.asarray(request["temperature"], np.float32)
    np.testing.assert_array_equal(payload["temperature"], t)
    emitted = 0.96 * request["sidedness"] * 5.670374419e-8 * t.astype(np.float64) ** 4
    expected = request["absorbed_shortwave"] + request["absorbed_longwave"] - emitted
    np.testing.assert_allclose(payload["net_radiation"], expected, rtol=1e-5, atol=1e-3)


@pytest.fixture
def cpu_scene(vora):
    return vora.EmbreeSceneManager()


def static_request(condition, n=6):
    apar, temperature, co2 = CONDITIONS[condition]
    wavelengths = np.array([450.0, 550.0, 650.0, 850.0])
    rng = np.random.default_rng(len(condition) + 11)
    level = sum(apar) / 2.0 / 4.6  # W m-2 per band for about that many umol m-2 s-1
    top = rng.uniform(0.5, 1.5, (n, 4)) * level
    request = dict(
        absorbed_top=top, absorbed_bottom=0.3 * top, absorbed_direct=0.6 * top, wavelengths=wavelengths,
        sunlit_fraction=rng.uniform(0.0, 1.0, n), material_ids=np.array([0, 1, 2, -1, 0, 1][:n], np.int32),
        material_active=np.array([1, 1, 0], np.uint8), material_fluorescent=np.array([1, 0, 1], np.uint8),
        temperature_sunlit=np.full(n, temperature + 2.0), temperature_shaded=np.full(n, temperature),
        vcmax25=np.array([60.0, 45.0, 60.0]), jmax25=np.array([110.0, 90.0, 110.0]), rd25=np.array([1.0, 0.8, 1.0]),
        ball_berry_slope=np.array([9.0, 8.0, 9.0]), ball_berry_intercept=np.array([0.01, 0.02, 0.01]),
        quantum_yield=np.array([0.5, 0.5, 0.5]), co2=co2, relative_humidity=0.6, max_iterations=200,
        tolerance=1e-3)
    return request


@pytest.mark.parametrize("condition", list(CONDITIONS))
def test_static_photosynthesis_matches_the_cpu(backends, condition):
    cpu, device = backends.run("execute_photosynthesis_process_static", static_request(condition))
    assert device["_execution"]["executor"] == "vulkan.slang.photosynthesis_process_static"
    assert_payloads_match(cpu, device, exact=("temperature_sunlit", "temperature_shaded", "sunlit_fraction"))
    payload = device["payload"]
    # Elements 2 (inactive material) and 3 (no material) are inactive: zero outputs, mixed temperature.
    assert list(payload["active_mask"]) == [1, 1, 0, 0, 1, 1]
    for key in ("an", "gs", "phi_f", "apar", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "converged"):
        assert payload[key][2] == 0 and payload[key][3] == 0, key
    assert payload["phi_f"][1] == 0.0  # material 1 is not fluorescent


@pytest.mark.parametrize("tolerance", [1e-5, 1e-3], ids=["below_resolution", "above_resolution"])
@pytest.mark.parametrize("condition", list(CONDITIONS))
def test_static_converged_flags_match_the_cpu_at_900_ppm(backends, condition, tolerance):
    """Internal CO2 near 600-900 ppm has a float32 spacing of 6e-5: a tolerance of 1e-5 asks for more than
    float32 resolves, and the solve then settles to that resolution on both backends."""
    request = static_request(condition)
    request.update(co2=900.0, tolerance=tolerance)
    cpu, device = backends.run("execute_photosynthesis_process_static", request)
    np.testing.assert_array_equal(device["payload"]["converged"], cpu["payload"]["converged"])
    np.testing.assert_array_equal(cpu["payload"]["converged"], cpu["payload"]["active_mask"])


def test_consecutive_static_requests_use_their_own_tables(backends):
    # The second request on the same scene has other materials and fewer elements.
    backends.run("execute_photosynthesis_process_static", static_request("ordinary"))
    request = static_request("hot", n=4)
    request["vcmax25"] = np.array([30.0, 90.0, 60.0])
    request["material_active"] = np.array([0, 1, 1], np.uint8)
    cpu, device = backends.run("execute_photosynthesis_process_static", request)
    assert_payloads_match(cpu, device, exact=("temperature_sunlit", "temperature_shaded", "sunlit_fraction"))
    assert list(device["payload"]["active_mask"]) == [0, 1, 1, 0]


def sif_request(n, bands, selected, element_yields, seed=0):
    rng = np.random.default_rng(seed)
    request = dict(absorbed_top=rng.uniform(0.0, 5.0, (n, bands)), absorbed_bottom=rng.uniform(0.0, 5.0, (n, bands)),
                   material_ids=rng.integers(-1, 3, n).astype(np.int32), material_phi_f=np.array([0.2, 0.7, 0.05]),
                   selected_band_indices=np.array(selected, np.int32))
    if element_yields:
        request["element_phi_f"] = rng.uniform(0.0, 1.0, n)
    return request


@pytest.mark.parametrize("n,bands,selected,element_yields", [
    (4, 3, [0, 2], False),
    (129, 5, [1, 2, 4], True),
    (7, 3, [0, 1, 2], False),
])
def test_sif_finalisation_matches_the_cpu(backends, n, bands, selected, element_yields):
    cpu, device = backends.run("finalize_sif_process", sif_request(n, bands, selected, element_yields))
    assert device["_execution"]["executor"] == "vulkan.slang.sif_process_finalization"
    assert_payloads_match(cpu, device, exact=tuple(cpu["payload"]))


def assembly_request(seed, n_samples=300, theta_bins=3, phi_bins=4):
    rng = np.random.default_rng(seed)
    grid_dims = np.array([(2, 2, 2), (1, 3, 1), (1, 1, 1)], np.int32)
    bounds_min = np.array([(0, 0, 0), (-1, 0, 0), (5, 5, 5)], np.float32)
    bounds_max = np.array([(2, 2, 2), (1, 3, 1), (6, 6, 6)], np.float32)
    ids = rng.integers(0, 3, n_samples).astype(np.int32)
    # Positions in and a little beyond each box; some normals zero or pointing down.
    low, high = bounds_min[ids], bounds_max[ids]
    positions = low + rng.uniform(-0.1, 1.1, (n_samples, 3)) * (high - low)
    normals = rng.normal(size=(n_samples, 3))
    normals[::17] = 0.0
    bands = 2
    return dict(positions=positions.astype(np.float32), normals=normals.astype(np.float32), instance_ids=ids,
                source=rng.uniform(0.0, 2.0, (bands, n_samples)), direct_source=rng.uniform(0.0, 1.0, (bands, n_samples)),
                grid_dims=grid_dims, bounds_min=bounds_min, bounds_max=bounds_max, cell_stride=8,
                theta_bins=theta_bins, phi_bins=phi_bins)


@pytest.mark.parametrize("seed,n_samples,theta_bins,phi_bins", [(1, 300, 3, 4), (2, 129, 1, 1), (3, 12, 2, 2)])
def test_sif_source_assembly_matches_the_cpu(backends, seed, n_samples, theta_bins, phi_bins):
    request = assembly_request(seed, n_samples, theta_bins, phi_bins)
    cpu, device = backends.run("assemble_sif_source", request)
    assert device["_execution"]["executor"] == "vulkan.slang.sif_source_assembly"
    assert_payloads_match(cpu, device, rtol=1e-5, atol=1e-6)
    # Some samples fall outside their boxes or have no normal and are left out.
    assert 0 < device["payload"]["orientation_counts"].sum() < n_samples


def test_sif_source_assembly_of_an_instance_without_samples(backends):
    request = assembly_request(4, 50)
    request["instance_ids"] = np.where(request["instance_ids"] == 1, 0, request["instance_ids"]).astype(np.int32)
    cpu, device = backends.run("assemble_sif_source", request)
    assert_payloads_match(cpu, device, rtol=1e-5, atol=1e-6)
    assert device["payload"]["spatial_counts"][8:16].sum() == 0


@pytest.mark.parametrize("name,file,request_of", [
    ("solve_physiology", "physiology.spv", lambda: physiology_request("ordinary", False)),
    ("execute_photosynthesis_process_static", "photosynthesis_process.spv", lambda: static_request("ordinary")),
    ("finalize_sif_process", "sif_process.spv", lambda: sif_request(4, 3, [0, 2], False)),
    ("assemble_sif_source", "sif_source_assembly.spv", lambda: assembly_request(1, 20)),
])
def test_missing_shader_fails_and_a_later_call_creates_the_pipeline(vora, vulkan_context, shader_dir, tmp_path,
                                                                    name, file, request_of):
    scene = vora.VulkanSceneManager(vulkan_context, str(tmp_path / "trace_closest.spv"))
    function = getattr(vora, f"{name}_vulkan")
    with pytest.raises(RuntimeError, match=f"^Vulkan shader not found: .*{file}$"):
        function(scene, request_of())
    (tmp_path / file).write_bytes((shader_dir / file).read_bytes())
    assert function(scene, request_of())["_execution"]["backend"] == "vulkan"


def element_energy_request(air_temperature, vapor_pressure):
    n = 6
    table = dict(active=[1, 1, 1, 0, 1, 1], initial_temperature=290.0, emissivity=[0.97, 0.9, 1.0, 0.95, 0.0, 0.97],
                 sidedness=[2.0, 1.0, 2.0, 2.0, 1.0, 2.0], sensible_derivative=[25.0, 10.0, 0.0, 25.0, 20.0, 40.0],
                 latent_coefficient=[0.02, 0.0, 0.05, 0.02, 0.0, 0.01], ground_heat=[0.0, 30.0, 0.0, 0.0, 50.0, -20.0],
                 sw_albedo=0.2)
    request = {"primitive_material_ids": np.arange(n, dtype=np.int32)}
    for key, value in table.items():
        request["material_" + key] = np.broadcast_to(np.asarray(value, dtype=np.float64), (n,)).copy()
    request.update(absorbed_shortwave_top=np.zeros(0), absorbed_shortwave_bottom=np.zeros(0),
                   precomputed_shortwave=False, air_temperature=air_temperature, vapor_pressure=vapor_pressure,
                   sky_lw_radiance=0.0, sw_direct=0.0, sw_diffuse_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0,
                   sun_dir_z=1.0, n_samples=1, max_iterations=1, convergence_tolerance=0.01, damping=1.0,
                   newton_max_iterations=100, newton_tolerance=1e-3)
    return request


# name -> air temperature, vapour pressure, absorbed shortwave, absorbed longwave
ELEMENT_CONDITIONS = {
    "ordinary": (295.0, 1500.0, 400.0, 650.0),
    "hot": (310.0, 3000.0, 1100.0, 800.0),
    "cold": (265.0, 300.0, 50.0, 450.0),
    "dark": (285.0, 900.0, 0.0, 500.0),
}


@pytest.mark.parametrize("condition", list(ELEMENT_CONDITIONS))
def test_energy_balance_passes_match_the_cpu_elements(hooks, vk_scene, condition):
    air, ea, shortwave, longwave = ELEMENT_CONDITIONS[condition]
    request = element_energy_request(air, ea)
    start = list(np.linspace(270.0, 320.0, 6))
    sw = [shortwave * f for f in (1.0, 0.5, 1.2, 1.0, 0.8, 0.3)]
    lw = [longwave] * 6
    other_sw = [0.5 * v for v in sw]
    cpu_solved = hooks.energy_balance_elements(request, start, sw, lw, True)
    solved_t = list(cpu_solved["temperature"].astype(np.float64))
    passes = [(start, sw, lw, True), (solved_t, sw, lw, False), (start, other_sw, lw, True)]
    device = hooks.vulkan_energy_balance_passes(vk_scene, request, passes)
    for (t, s, l, solve), got in zip(passes, device):
        want = hooks.energy_balance_elements(request, t, s, l, solve)
        assert list(got) == (["temperature", "converged"] if solve else
                             ["temperature", "net_radiation", "sensible_heat", "latent_heat", "emitted_longwave",
                              "converged"])
        for key, value in got.items():
            if key == "converged":
                np.testing.assert_array_equal(value, want[key])
            else:
                np.testing.assert_allclose(value, want[key], rtol=RTOL, atol=SOLVER_ATOL.get(key, 0.05), err_msg=key)
    # The inactive element keeps its temperature and reports nothing.
    assert device[0]["temperature"][3] == np.float32(start[3]) and device[0]["converged"][3] == 0
    assert device[1]["net_radiation"][3] == 0 and device[1]["emitted_longwave"][3] == 0


def test_workspace_without_download_reads_back_flags_and_temperatures_only(hooks, vora, vk_scene, cpu_scene):
    request = physiology_request("hot", True)
    results, _ = hooks.vulkan_run_physiology_workspace(vk_scene, [request], download=False)
    payload = results[0]["payload"]
    cpu = vora.solve_physiology_cpu(cpu_scene, request)["payload"]
    for key in ("an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat"):
        assert payload[key].shape == (0,), key
    np.testing.assert_array_equal(payload["converged"], cpu["converged"])
    np.testing.assert_allclose(payload["temperature"], cpu["temperature"], rtol=0, atol=SOLVER_ATOL["temperature"])

"""Leaf-process kernels of the OptiX backend against the CPU solvers on the same requests."""
import numpy as np
import pytest

T25 = 298.15
ERROR_LAUNCH_FAILURE = 719
ERROR_MEMORY_ALLOCATION = 2


@pytest.fixture
def simulator(vora, tmp_path):
    # The process kernels read no ray program: any program directory will do.
    return vora.Simulator(vora.OptiXContext(), str(tmp_path))


@pytest.fixture
def cpu_scene(vora):
    return vora.EmbreeSceneManager()


def physiology_request(n=300, bands=3, dynamic=False, solve=True, **overrides):
    rng = np.random.default_rng(11)
    request = dict(
        apar=rng.uniform(50.0, 600.0, (n, bands)), temperature=rng.uniform(285.0, 305.0, n),
        co2=rng.uniform(150.0, 800.0, n), relative_humidity=np.full(n, 0.6), vpd=np.full(n, 1000.0),
        pressure=np.full(n, 101.325), wind=np.full(n, 1.5), vcmax25=rng.uniform(30.0, 90.0, n),
        jmax25=rng.uniform(60.0, 160.0, n), rd25=np.full(n, 1.0), ball_berry_slope=np.full(n, 9.0),
        ball_berry_intercept=np.full(n, 0.01), quantum_yield=rng.uniform(0.0, 0.8, n), max_iterations=200,
        tolerance=1e-3)
    if dynamic:
        request.update(dynamic_energy_balance=True, absorbed_shortwave=rng.uniform(0.0, 600.0, n),
                       absorbed_longwave=np.full(n, 650.0), air_temperature=rng.uniform(280.0, 310.0, n),
                       vapor_pressure=np.full(n, 1400.0), emissivity=np.full(n, 0.97), sidedness=np.full(n, 2.0),
                       leaf_width=np.full(n, 0.05), stomata_sides=np.full(n, 1.0))
    request.update(overrides)
    return request


def full(n, value):
    return np.full(n, value)


# Named regimes of the leaf model; each runs with and without the leaf energy balance.
PHYSIOLOGY_CASES = [
    ("mixed", {}),
    ("light_limited", dict(apar=np.full((300, 3), 5.0))),
    ("co2_limited", dict(apar=np.full((300, 3), 900.0), co2=full(300, 120.0))),
    ("dark", dict(apar=np.zeros((300, 3)))),
    ("hot", dict(temperature=full(300, 318.0))),
    ("cold", dict(temperature=full(300, 273.5))),
    ("iteration_cap", dict(max_iterations=1, tolerance=1e-9)),
    ("one_element_one_band", dict(n=1, bands=1)),
    ("no_fluorescence", dict(quantum_yield=full(300, 0.0))),
]


def assert_payloads_agree(gpu, cpu):
    assert list(gpu) == list(cpu)
    for key in cpu:
        if cpu[key].dtype == np.uint8:
            np.testing.assert_array_equal(gpu[key], cpu[key], err_msg=key)
        else:
            np.testing.assert_allclose(gpu[key], cpu[key], rtol=1e-5, atol=1e-6, err_msg=key)


@pytest.mark.parametrize("dynamic", [False, True], ids=["fixed", "energy_balance"])
@pytest.mark.parametrize("name,overrides", PHYSIOLOGY_CASES, ids=[c[0] for c in PHYSIOLOGY_CASES])
def test_physiology_matches_the_cpu_solver(vora, simulator, cpu_scene, name, overrides, dynamic):
    request = physiology_request(dynamic=dynamic, **overrides)
    gpu = vora.solve_physiology_optix(simulator, request)
    cpu = vora.solve_physiology_cpu(cpu_scene, request)
    assert gpu["_execution"] == {"backend": "optix", "workflow": "physiology_solver",
                                 "executor": "optix.cuda.physiology_solver", "native": True}
    assert_payloads_agree(gpu["payload"], cpu["payload"])
    converged = gpu["payload"]["converged"]
    assert (converged == 0).all() if name == "iteration_cap" else converged.any()
    if name == "no_fluorescence":
        assert (gpu["payload"]["phi_f"] == 0).all()


def test_physiology_refusals_are_the_cpu_messages(vora, simulator, cpu_scene):
    request = physiology_request(n=4, tolerance=-1.0)
    with pytest.raises(ValueError) as cpu_error:
        vora.solve_physiology_cpu(cpu_scene, request)
    with pytest.raises(ValueError) as gpu_error:
        vora.solve_physiology_optix(simulator, request)
    assert str(gpu_error.value) == str(cpu_error.value)


def test_workspace_keeps_its_constants_and_its_mode(vora, hooks):
    first = physiology_request(n=5, bands=2)
    # A later request moves only apar and the temperature: its other constants are not read.
    second = physiology_request(n=5, bands=2, apar=np.full((5, 2), 40.0), co2=np.full(5, 2000.0))
    results = hooks.physiology_workspace_run(5, 10, [first, second])
    expected = vora.solve_physiology_cpu(vora.EmbreeSceneManager(), {**second, "co2": first["co2"]})
    assert_payloads_agree(results[1]["payload"], expected["payload"])
    with pytest.raises(ValueError, match="^physiology workspace cannot change energy-balance mode$"):
        hooks.physiology_workspace_run(5, 10, [first, physiology_request(n=5, bands=2, dynamic=True)])
    with pytest.raises(ValueError, match="^physiology workspace shape does not match request$"):
        hooks.physiology_workspace_run(5, 10, [physiology_request(n=5, bands=3)])
    with pytest.raises(ValueError, match="^physiology workspace shape does not match request$"):
        hooks.physiology_workspace_run(6, 12, [physiology_request(n=5, bands=2)])


def static_request(n=260, bands=5, **overrides):
    rng = np.random.default_rng(5)
    ids = rng.integers(-1, 4, n).astype(np.int32)
    request = dict(
        absorbed_top=rng.uniform(0.0, 40.0, (n, bands)), absorbed_bottom=rng.uniform(0.0, 10.0, (n, bands)),
        absorbed_direct=rng.uniform(0.0, 30.0, (n, bands)),
        wavelengths=np.linspace(380.0, 760.0, bands), sunlit_fraction=rng.uniform(0.0, 1.0, n), material_ids=ids,
        material_active=np.array([1, 1, 0, 1], dtype=np.uint8),
        material_fluorescent=np.array([1, 0, 1, 1], dtype=np.uint8),
        temperature_sunlit=rng.uniform(280.0, 315.0, n), temperature_shaded=rng.uniform(275.0, 305.0, n),
        vcmax25=np.array([60.0, 45.0, 60.0, 80.0]), jmax25=np.array([110.0, 90.0, 110.0, 150.0]),
        rd25=np.array([1.0, 0.8, 1.0, 1.2]), ball_berry_slope=np.array([9.0, 8.0, 9.0, 10.0]),
        ball_berry_intercept=np.array([0.01, 0.02, 0.01, 0.01]), quantum_yield=np.array([0.5, 0.5, 0.5, 0.3]),
        co2=400.0, relative_humidity=0.6, max_iterations=200, tolerance=1e-3)
    request.update(overrides)
    return request


STATIC_CASES = [
    ("mixed", {}),
    ("light_limited", dict(absorbed_top=np.full((260, 5), 0.5), absorbed_direct=np.zeros((260, 5)))),
    ("co2_limited", dict(absorbed_top=np.full((260, 5), 300.0), co2=120.0)),
    ("dark", dict(absorbed_top=np.zeros((260, 5)), absorbed_bottom=np.zeros((260, 5)),
                  absorbed_direct=np.zeros((260, 5)))),
    ("hot", dict(temperature_sunlit=np.full(260, 320.0))),
    ("cold", dict(temperature_shaded=np.full(260, 272.0))),
    ("all_inactive", dict(material_ids=np.full(260, -1, dtype=np.int32))),
    ("outside_par", dict(wavelengths=np.array([300.0, 350.0, 750.0, 800.0, 900.0]))),
    ("iteration_cap", dict(max_iterations=1, tolerance=1e-9)),
    ("hot_900_ppm_below_resolution", dict(temperature_sunlit=np.full(260, 320.0), co2=900.0, tolerance=1e-5)),
    ("hot_900_ppm_above_resolution", dict(temperature_sunlit=np.full(260, 320.0), co2=900.0, tolerance=1e-3)),
]


@pytest.mark.parametrize("name,overrides", STATIC_CASES, ids=[c[0] for c in STATIC_CASES])
def test_static_photosynthesis_matches_the_cpu_solver(vora, simulator, cpu_scene, name, overrides):
    request = static_request(**overrides)
    gpu = vora.execute_photosynthesis_process_static_optix(simulator, request)
    cpu = vora.execute_photosynthesis_process_static_cpu(cpu_scene, request)
    assert gpu["_execution"]["executor"] == "optix.cuda.photosynthesis_process_static"
    assert_payloads_agree(gpu["payload"], cpu["payload"])
    payload = gpu["payload"]
    inactive = payload["active_mask"] == 0
    assert (payload["converged"][inactive] == 0).all() and (payload["an"][inactive] == 0).all()
    f = request["sunlit_fraction"]
    mix = f * request["temperature_sunlit"] + (1 - f) * request["temperature_shaded"]
    np.testing.assert_allclose(payload["temperature"], mix, rtol=1e-6)


def sif_request(n=130, bands=6, **overrides):
    top = np.arange(n * bands, dtype=np.float64).reshape(n, bands)
    request = dict(absorbed_top=top, absorbed_bottom=top + 1000.0, material_ids=np.arange(n) % 3 - 1,
                   material_phi_f=np.array([0.2, 0.7]), selected_band_indices=np.array([0, 2, 5]))
    request.update(overrides)
    return request


SIF_CASES = [
    ("material_yields", {}),
    ("element_yields", dict(element_phi_f=np.linspace(0.0, 1.0, 130))),
    ("every_band", dict(selected_band_indices=np.arange(6))),
    ("one_element", dict(n=1, material_ids=np.array([1]))),
]


@pytest.mark.parametrize("name,overrides", SIF_CASES, ids=[c[0] for c in SIF_CASES])
def test_sif_finalisation_matches_the_cpu_solver(vora, simulator, cpu_scene, name, overrides):
    request = sif_request(**overrides)
    gpu = vora.finalize_sif_process_optix(simulator, request)
    cpu = vora.finalize_sif_process_cpu(cpu_scene, request)
    assert gpu["_execution"]["executor"] == "optix.cuda.sif_process_finalization"
    for key in cpu["payload"]:
        np.testing.assert_array_equal(gpu["payload"][key], cpu["payload"][key], err_msg=key)


@pytest.mark.parametrize("run,call,code,message", [
    (lambda v, s: v.solve_physiology_optix(s, physiology_request(n=4)), "cudaMalloc", ERROR_MEMORY_ALLOCATION,
     "cudaMalloc: "),
    (lambda v, s: v.solve_physiology_optix(s, physiology_request(n=4)), "cudaLaunchKernel", ERROR_LAUNCH_FAILURE,
     "solve_physiology_kernel launch: "),
    (lambda v, s: v.solve_physiology_optix(s, physiology_request(n=4)), "cudaDeviceSynchronize",
     ERROR_LAUNCH_FAILURE, "solve_physiology_kernel execution: "),
    (lambda v, s: v.execute_photosynthesis_process_static_optix(s, static_request(n=4)), "cudaMemcpy",
     ERROR_LAUNCH_FAILURE, "cudaMemcpy H2D: "),
    (lambda v, s: v.execute_photosynthesis_process_static_optix(s, static_request(n=4)), "cudaLaunchKernel",
     ERROR_LAUNCH_FAILURE, "execute_photosynthesis_process_static kernel launch: "),
    (lambda v, s: v.finalize_sif_process_optix(s, sif_request(n=4)), "cudaMalloc", ERROR_MEMORY_ALLOCATION,
     "cudaMalloc\\(SIF\\): "),
    (lambda v, s: v.finalize_sif_process_optix(s, sif_request(n=4)), "cudaDeviceSynchronize",
     ERROR_LAUNCH_FAILURE, "finalize_sif_process_kernel execution: "),
], ids=["physiology_malloc", "physiology_launch", "physiology_sync", "static_upload", "static_launch",
        "sif_malloc", "sif_sync"])
def test_device_failures_raise_and_free_every_array(vora, simulator, gpu_host, run, call, code, message):
    before = gpu_host.gpu_live_allocations()
    # The failure fires on a later call, once some arrays exist.
    gpu_host.gpu_inject_failure(call, code, 3 if call in ("cudaMalloc", "cudaMemcpy") else 0)
    with pytest.raises(RuntimeError, match="^" + message):
        run(vora, simulator)
    assert gpu_host.gpu_live_allocations() == before
    run(vora, simulator)  # nothing stays armed or broken


def assembly_request(samples=2000, instances=3, bands=3, theta_bins=3, phi_bins=4, cell_stride=30):
    rng = np.random.default_rng(17)
    grids = np.array([[2, 3, 2], [1, 1, 1], [3, 3, 3]])[:instances]
    lo = np.array([[0, 0, 0], [-1, 0, 0], [2, 2, 0]], dtype=np.float32)[:instances]
    hi = lo + np.array([[2, 3, 1], [2, 4, 1], [3, 3, 3]], dtype=np.float32)[:instances]
    ids = rng.integers(0, instances, samples).astype(np.int32)
    # Some samples fall outside their boxes, some lie on the upper faces, some have zero normals.
    positions = rng.uniform(lo[ids] - 0.2, hi[ids] + 0.2).astype(np.float32)
    positions[::50] = hi[ids[::50]]
    normals = rng.normal(size=(samples, 3)).astype(np.float32)
    normals[::37] = 0.0
    return dict(positions=positions, normals=normals, instance_ids=ids,
                source=rng.uniform(0.0, 10.0, (bands, samples)), direct_source=rng.uniform(0.0, 3.0, (bands, samples)),
                grid_dims=grids, bounds_min=lo, bounds_max=hi, cell_stride=cell_stride, theta_bins=theta_bins,
                phi_bins=phi_bins)


ASSEMBLY_CASES = [
    ("three_instances", {}),
    ("sparse_joint_bins", dict(samples=40, theta_bins=4, phi_bins=8)),
    ("one_instance_one_band", dict(samples=129, instances=1, bands=1)),
]


@pytest.mark.parametrize("name,overrides", ASSEMBLY_CASES, ids=[c[0] for c in ASSEMBLY_CASES])
def test_sif_source_assembly_matches_the_cpu_solver(vora, simulator, cpu_scene, name, overrides):
    request = assembly_request(**overrides)
    gpu = vora.assemble_sif_source_optix(simulator, request)
    cpu = vora.assemble_sif_source_cpu(cpu_scene, request)
    assert gpu["_execution"]["executor"] == "optix.cuda.sif_source_assembly"
    assert list(gpu["payload"]) == list(cpu["payload"])
    for key, expected in cpu["payload"].items():
        if key.endswith("counts"):
            np.testing.assert_array_equal(gpu["payload"][key], expected, err_msg=key)
        else:
            # Float sums in any order on the device, double sums on the CPU.
            np.testing.assert_allclose(gpu["payload"][key], expected, rtol=2e-5, atol=1e-5, err_msg=key)
    assert cpu["payload"]["joint_counts"].sum() > 0


def test_sif_source_assembly_refusals(vora, simulator, gpu_host):
    with pytest.raises(ValueError, match="orientation"):
        vora.assemble_sif_source_optix(simulator, {**assembly_request(), "theta_bins": 0})
    before = gpu_host.gpu_live_allocations()
    gpu_host.gpu_inject_failure("cudaMemset", ERROR_LAUNCH_FAILURE, 4)
    with pytest.raises(RuntimeError, match="^cudaMemset SIF: "):
        vora.assemble_sif_source_optix(simulator, assembly_request())
    gpu_host.gpu_inject_failure("cudaLaunchKernel", ERROR_LAUNCH_FAILURE, 2)
    with pytest.raises(RuntimeError, match="^SIF assembly kernel launch: "):
        vora.assemble_sif_source_optix(simulator, assembly_request())
    assert gpu_host.gpu_live_allocations() == before


@pytest.mark.parametrize("grid,block,n,fail_at,launch,execution,expected", [
    (3, 128, 300, -1, 0, 0, "once"),          # the last block's spare threads write nothing
    (1, 1, 1, -1, 0, 0, "once"),
    (2, 1024, 2048, -1, 0, 0, "once"),
    (1, 1025, 8, -1, 1, 0, "none"),           # oversized block: refused, nothing runs
    (1, 0, 8, -1, 1, 0, "none"),
    (0, 128, 8, -1, 1, 0, "none"),
    (4, 64, 256, 70, 0, ERROR_LAUNCH_FAILURE, None),  # a faulting thread fails the synchronisation
], ids=["partial_block", "single_thread", "full_blocks", "block_too_large", "empty_block", "empty_grid", "fault"])
def test_host_launcher_runs_every_thread_once(gpu_host, grid, block, n, fail_at, launch, execution, expected):
    counts, launch_error, execution_error = gpu_host.count_kernel_threads(grid, block, n, fail_at)
    assert (launch_error, execution_error) == (launch, execution)
    if expected == "once":
        assert counts == [1] * n
    elif expected == "none":
        assert counts == [0] * n

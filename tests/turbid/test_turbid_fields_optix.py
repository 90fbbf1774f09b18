"""Orientation fields committed to the OptiX scene manager: bins assembled by the CUDA field kernels
answer the same lookups as the CPU field built from the same state; the field commit is atomic."""
import gc

import numpy as np
import pytest

CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "an"}
N, BUDGET = 64, 1 << 22
FIELD_STAGES = ["field_packaging", "field_allocation:1", "field_allocation:2", "field_allocation:3",
                "field_upload:1", "field_upload:2", "field_assembly", "field_table_stage", "field_table_replace",
                "field_removal"]


@pytest.fixture
def context(vora):
    return vora.OptiXContext()


@pytest.fixture
def pair(vora, hooks, scene, cube_crown, context):
    """The CPU manager with a unit-cube crown and an OptiX manager holding the same domain."""
    hooks.gpu_clear_injected_failures()
    domain = cube_crown(scene)
    device = vora.SceneManager(context)
    hooks.optix_commit_turbid_domains(device, scene, [domain])
    return scene, device, domain


def varied_state(make_branch, seed=4):
    rng = np.random.default_rng(seed)
    def branch(offset):
        return make_branch(N, temperature=rng.uniform(280, 320, N) + offset, apar=rng.uniform(0, 200, N),
                           an=rng.uniform(0, 30, N))
    return {"p_sun": rng.uniform(0, 1, N), "sunlit": branch(2.0), "shaded": branch(0.0)}


def fields(vora, device):
    return vora._debug_turbid_field_residency_optix(device)


def lookup(vora, function, manager, token, points, normals, kind):
    return function(manager, token, np.asarray(points, np.float32), np.asarray(normals, np.float32), kind)


def test_device_lookups_equal_the_cpu_field(vora, hooks, pair, make_branch):
    cpu, device, domain = pair
    state = varied_state(make_branch)
    host_field = vora._build_turbid_field_embree(cpu, vora._build_turbid_state_embree(cpu, domain, state),
                                                 CHANNELS, BUDGET)
    device_field = vora._build_turbid_field_optix(device, vora._build_turbid_state_optix(device, domain, state),
                                                  CHANNELS, BUDGET)
    assert (device_field["backend"], device_field["executor"]) == ("optix", "optix.cuda.turbid_field")
    samples = vora._debug_turbid_domain_samples_optix(device, domain)
    rng = np.random.default_rng(2)
    points = np.concatenate([samples["position"], rng.uniform(0.02, 0.98, (40, 3))]).astype(np.float32)
    # Sample normals only: a bin no sample fills has no answer anywhere on its path.
    normals = np.concatenate([samples["normal"], samples["normal"][rng.integers(0, N, 40)]]).astype(np.float32)
    for kind in ("source", "direct", "diffuse"):
        host = lookup(vora, vora._lookup_turbid_field_embree, cpu, host_field, points, normals, kind)
        ours = lookup(vora, vora._lookup_turbid_field_optix, device, device_field, points, normals, kind)
        assert ours["executor"] == "optix.cuda.turbid_field_lookup"
        np.testing.assert_allclose(ours["values"], host["values"], rtol=2e-6, atol=1e-4)
        assert np.array_equal(ours["matched_depth"], host["matched_depth"])
        assert np.array_equal(ours["fallback_depth"], host["fallback_depth"])
    assert max(host["matched_depth"]) > 0  # the crown's leaf cells split below the root
    integrated = vora._debug_turbid_field_embree(cpu, host_field)["integrated_source"]
    assert hooks.optix_turbid_field_integrated_source(device, device_field) == pytest.approx(integrated, rel=1e-6)
    residency = fields(vora, device)
    assert residency["fields"] == [dict(field_id=device_field["field_id"], domain_id=domain,
                                        field_revision=device_field["field_revision"], buffer_generation_id=1)]
    assert (residency["allocation_count"], residency["upload_count"], residency["device_assembly_count"],
            residency["device_lookup_count"]) == (3, 2, 1, 3 * len(points))


def test_field_lifecycle_on_the_device(vora, hooks, pair, make_branch):
    cpu, device, domain = pair
    gc.collect()  # what earlier tests left unreachable must not be freed during the count
    live = hooks.gpu_live_allocations()
    state = vora._build_turbid_state_optix(device, domain, varied_state(make_branch))
    token = vora._build_turbid_field_optix(device, state, CHANNELS, BUDGET)
    assert hooks.gpu_live_allocations() == live + 2 + 3
    # The same field again: one more commit, nothing allocated.
    assert vora._build_turbid_field_optix(device, state, CHANNELS, BUDGET) == token
    assert (fields(vora, device)["commit_count"], fields(vora, device)["allocation_count"]) == (2, 3)
    # A new state drops the field built on the old one with its three buffers.
    vora._build_turbid_state_optix(device, domain, varied_state(make_branch, seed=5))
    residency = fields(vora, device)
    assert (residency["fields"], residency["free_count"]) == ([], 3)
    assert hooks.gpu_live_allocations() == live + 2
    with pytest.raises(ValueError, match="^Stale TurbidField token"):
        lookup(vora, vora._lookup_turbid_field_optix, device, token, [[0.5, 0.5, 0.5]], [[0, 0, 1]], "source")


def test_a_field_needs_device_state_buffers(vora, hooks, pair, make_branch):
    cpu, device, domain = pair
    state = vora._build_turbid_state_optix(device, domain, varied_state(make_branch))
    hooks.optix_free_turbid_tables(device)
    with pytest.raises(RuntimeError, match="^TurbidField requires resident OptiX domain/state buffers. No fallback"):
        vora._build_turbid_field_optix(device, state, CHANNELS, BUDGET)


@pytest.mark.parametrize("stage", FIELD_STAGES)
def test_field_commit_fault_stages(vora, hooks, pair, make_branch, stage):
    cpu, device, domain = pair
    state = vora._build_turbid_state_optix(device, domain, varied_state(make_branch))
    old = vora._build_turbid_field_optix(device, state, CHANNELS, BUDGET)
    samples = vora._debug_turbid_domain_samples_optix(device, domain)
    point, normal = samples["position"][:1], samples["normal"][:1]
    answer = lookup(vora, vora._lookup_turbid_field_optix, device, old, point, normal, "source")["values"]
    before = (fields(vora, device), hooks.gpu_live_allocations())
    changed = dict(CHANNELS, source="apar")
    vora._set_turbid_commit_failure_optix(device, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        vora._build_turbid_field_optix(device, state, changed, BUDGET)
    assert (fields(vora, device), hooks.gpu_live_allocations()) == before
    again = lookup(vora, vora._lookup_turbid_field_optix, device, old, point, normal, "source")["values"]
    assert np.array_equal(again, answer)
    new = vora._build_turbid_field_optix(device, state, changed, BUDGET)
    assert new["field_revision"] == old["field_revision"] + 1
    residency = fields(vora, device)
    assert (residency["fields"][0]["buffer_generation_id"], residency["free_count"]) == (2, 3)


@pytest.fixture
def instanced(vora, hooks, scene, cube_crown, context):
    """An OptiX manager with three scene instances; the crown's relation part lies in instance 1."""
    hooks.gpu_clear_injected_failures()
    domain = cube_crown(scene, backend_instance_id=1)
    device = vora.SceneManager(context)
    v = np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    device.add_mesh(v, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2]]))
    for _ in range(3):
        device.add_instance(0)
    hooks.optix_commit_turbid_domains(device, scene, [domain])
    return scene, device, domain


def test_instance_map_names_the_owner_of_each_instance(vora, hooks, instanced, make_branch):
    cpu, device, domain = instanced
    state = vora._build_turbid_state_optix(device, domain, varied_state(make_branch))
    token = vora._build_turbid_field_optix(device, state, CHANNELS, BUDGET)
    assert hooks.optix_turbid_field_instance_map(device, token["field_id"]) == [-1, 0, -1]
    assert (fields(vora, device)["allocation_count"], fields(vora, device)["upload_count"]) == (4, 3)
    # The map allocation and upload are the fourth and third of the commit.
    for stage in ("field_allocation:4", "field_upload:3"):
        before = (fields(vora, device), hooks.gpu_live_allocations())
        vora._set_turbid_commit_failure_optix(device, stage)
        with pytest.raises(RuntimeError, match=f"failure: {stage}$"):
            vora._build_turbid_field_optix(device, state, dict(CHANNELS, source="apar"), BUDGET)
        assert (fields(vora, device), hooks.gpu_live_allocations()) == before


def test_the_instance_map_counts_against_the_field_budget(vora, hooks, instanced, make_branch):
    cpu, device, domain = instanced
    host_state = vora._build_turbid_state_embree(cpu, domain, varied_state(make_branch))
    resident = vora._debug_turbid_field_embree(
        cpu, vora._build_turbid_field_embree(cpu, host_state, CHANNELS, BUDGET))["resident_bytes"]
    state = vora._build_turbid_state_optix(device, domain, varied_state(make_branch))
    before = (fields(vora, device), hooks.gpu_live_allocations())
    with pytest.raises(ValueError, match="^OptiX Turbid observation field exceeds its hard resident memory budget$"):
        vora._build_turbid_field_optix(device, state, CHANNELS, resident + 11)  # the map needs 12 bytes
    assert (fields(vora, device), hooks.gpu_live_allocations()) == before
    vora._build_turbid_field_optix(device, state, CHANNELS, resident + 12)


def isothermal_table(n, temperature):
    table = np.zeros((30, n), np.float32)
    table[0] = 0.25
    table[7] = table[21] = temperature  # the temperature column of both branches
    table[29] = 1.0
    return table.ravel()


@pytest.fixture
def balance(hooks, pair):
    """An energy-balance state of 300 K everywhere, produced on the device."""
    cpu, device, domain = pair
    hooks.optix_commit_device_state(device, domain, 1, isothermal_table(N, 300.0), 2)
    return hooks.optix_commit_device_state(device, domain, 3, isothermal_table(N, 300.0))


def test_thermal_source_of_an_isothermal_crown(vora, hooks, pair, balance, black_body):
    cpu, device, domain = pair
    wavelengths = np.array([8000.0, 10000.0], np.float32)
    out = vora._build_turbid_thermal_source_optix(device, balance, wavelengths, np.array([0.9]), BUDGET)
    assert (out["workflow"], out["executor"]) == ("turbid_thermal_source", "optix.cuda.turbid_thermal_source")
    front, back = (np.array(a).reshape(-1, 32, 2) for a in hooks.optix_turbid_field_spectra(device, out))
    populated = front[..., 0] > 0
    assert populated[0].any()
    expected = 0.9 * np.array([black_body(8000.0, 300.0), black_body(10000.0, 300.0)])
    np.testing.assert_allclose(front[populated], np.broadcast_to(expected, front[populated].shape), rtol=1e-6)
    assert np.array_equal(front, back)
    residency = fields(vora, device)
    assert (residency["allocation_count"], residency["upload_count"], residency["device_assembly_count"]) == (5, 2, 1)
    plain = vora._build_turbid_field_optix(device, balance, CHANNELS, BUDGET)
    with pytest.raises(RuntimeError, match="^Resident OptiX TurbidField has no spectral source buffers"):
        hooks.optix_turbid_field_spectra(device, plain)


@pytest.mark.parametrize("stage", ["thermal_source_packaging", "field_allocation:4", "field_allocation:5"])
def test_thermal_source_fault_stages(vora, hooks, pair, balance, stage):
    cpu, device, domain = pair
    before = (fields(vora, device), hooks.gpu_live_allocations())
    vora._set_turbid_commit_failure_optix(device, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        vora._build_turbid_thermal_source_optix(device, balance, np.float32([9000.0]), np.float32([1.0]), BUDGET)
    assert (fields(vora, device), hooks.gpu_live_allocations()) == before
    vora._build_turbid_thermal_source_optix(device, balance, np.float32([9000.0]), np.float32([1.0]), BUDGET)
    assert hooks.gpu_live_allocations() == before[1] + 5


SIF_EXCITATION = np.float32([450.0, 650.0])
SIF_EMISSION = np.float32([690.0, 740.0, 760.0])
SIF_FORWARD = np.float32([[1.0, 2.0], [0.5, 0.0], [0.1, 0.3]])
SIF_BACKWARD = np.float32([[0.0, 1.0], [2.0, 1.0], [0.2, 0.2]])


def sif_state(make_branch, seed=6):
    """A static-physiology state of varied phi_f with absorbed spectra over the two excitation bands."""
    rng = np.random.default_rng(seed)
    def branch():
        return make_branch(N, phi_f=rng.uniform(0.01, 0.05, N), apar=rng.uniform(0, 100, N))
    state = {"p_sun": rng.uniform(0, 1, N), "sunlit": branch(), "shaded": branch()}
    spectrum = (SIF_EXCITATION, np.ones(2, np.float32), rng.uniform(0, 5, 2 * N).astype(np.float32),
                rng.uniform(0, 2, 2 * N).astype(np.float32))
    return state, spectrum


def build_sif(vora, device, state, matrices=(SIF_FORWARD, SIF_BACKWARD), excitation=SIF_EXCITATION):
    return vora._build_turbid_sif_source_optix(device, state, SIF_EMISSION[:len(matrices[0])], excitation,
                                               *matrices, BUDGET)


def test_sif_source_spectra_equal_the_cpu(vora, hooks, pair, make_branch):
    cpu, device, domain = pair
    state, spectrum = sif_state(make_branch)
    host = vora._build_turbid_sif_source_embree(cpu, hooks.commit_turbid_state_embree(cpu, domain, state, 2, 1, spectrum),
                                                SIF_EMISSION, SIF_EXCITATION, SIF_FORWARD, SIF_BACKWARD, BUDGET)
    token = build_sif(vora, device, hooks.commit_turbid_state_optix(device, domain, state, 2, 1, spectrum))
    assert (token["workflow"], token["executor"]) == ("turbid_sif_source", "optix.cuda.turbid_sif_source")
    h = vora._debug_turbid_field_embree(cpu, host)
    d = vora._debug_turbid_field_optix(device, token)
    assert (d["spectral_band_count"], d["spectral_source_resident"]) == (3, True)
    assert np.array_equal(d["morton_code"], h["morton_code"])
    for side in ("spectral_source_front", "spectral_source_back"):
        np.testing.assert_allclose(d[side], h[side], rtol=2e-5, atol=1e-7)
    assert np.count_nonzero(d["spectral_source_front"]) > 100
    assert not np.array_equal(d["spectral_source_front"], d["spectral_source_back"])
    residency = fields(vora, device)
    assert (residency["allocation_count"], residency["upload_count"], residency["device_assembly_count"]) == (5, 2, 1)


def sif_table(n):
    """p_sun 0.25, phi_f 0.04 sunlit and 0.02 shaded, unit weights."""
    table = np.zeros((30, n), np.float32)
    table[0] = 0.25
    table[11], table[25] = 0.04, 0.02  # phi_f of both branches
    table[29] = 1.0
    return table.ravel()


def test_sif_source_of_device_radiation_spectra(vora, hooks, pair):
    """The device radiation state's spectra are 2s + band for sample s: with unit matrices the back source
    (band 1) exceeds the front (band 0) by (0.25 * 0.04 + 0.75 * 0.02) in every populated bin."""
    cpu, device, domain = pair
    hooks.optix_commit_device_state(device, domain, 1, sif_table(N), 2)
    static = hooks.optix_commit_device_state(device, domain, 2, sif_table(N))
    before = (fields(vora, device), hooks.gpu_live_allocations())
    # One excitation row per sample is read: spectra of other bands than the excitation axis are refused.
    with pytest.raises(ValueError, match="^Turbid SIF source requires matching resident radiation bands$"):
        build_sif(vora, device, static, (np.ones((1, 3), np.float32),) * 2, np.float32([450.0, 550.0, 650.0]))
    assert (fields(vora, device), hooks.gpu_live_allocations()) == before
    token = build_sif(vora, device, static, (np.float32([[1.0, 0.0]]), np.float32([[0.0, 1.0]])))
    front, back = (np.array(a) for a in hooks.optix_turbid_field_spectra(device, token))
    populated = front > 0
    assert populated.sum() > 10
    np.testing.assert_allclose((back - front)[populated], 0.025, rtol=1e-4)


@pytest.mark.parametrize("stage", ["sif_source_packaging", "field_allocation:4", "field_allocation:5"])
def test_sif_source_fault_stages(vora, hooks, pair, make_branch, stage):
    cpu, device, domain = pair
    state, spectrum = sif_state(make_branch)
    static = hooks.commit_turbid_state_optix(device, domain, state, 2, 1, spectrum)
    before = (fields(vora, device), hooks.gpu_live_allocations())
    vora._set_turbid_commit_failure_optix(device, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        build_sif(vora, device, static)
    assert (fields(vora, device), hooks.gpu_live_allocations()) == before
    build_sif(vora, device, static)
    assert hooks.gpu_live_allocations() == before[1] + 5

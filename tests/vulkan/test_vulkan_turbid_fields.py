"""Turbid orientation fields on the Vulkan device against the CPU fields of the same domain and state."""
import importlib.util
import pathlib

import numpy as np
import pytest

# The box of the CPU renderer's test scenes.
_spec = importlib.util.spec_from_file_location(
    "backward_scenes", pathlib.Path(__file__).parents[1] / "cpu" / "backward_scenes.py")
scenes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(scenes)

FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave"]
CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "an"}
BUDGET = 1 << 24
CUBE = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
RESIDENCY_KEYS = ["fields", "allocation_count", "upload_count", "free_count", "generation_count", "commit_count",
                  "device_assembly_count", "device_lookup_count"]
PLAIN_STAGES = ["field_allocation:1", "field_allocation:2", "field_allocation:3", "field_upload:1",
                "field_upload:2", "field_assembly", "field_allocation:4", "field_upload:3", "field_table_stage",
                "field_table_replace", "field_removal", "field_packaging"]
THERMAL_STAGES = ["field_assembly", "field_allocation:4", "field_allocation:5", "field_allocation:6",
                  "field_upload:3", "field_table_replace", "thermal_source_packaging"]


def relations():
    part = dict(part_id=200, owner_id=100, medium_id=3, alias_medium_id=2**64 - 1, domain_key=1,
                backend_instance_id=0, bounds_min=[0, 0, 0], bounds_max=[1, 1, 1], volume=1.0, vertex_offset=0,
                vertex_count=8, triangle_offset=0, triangle_count=12)
    return dict(contract_revision=1, relation_revision=1,
                owners=[dict(owner_id=100, instance_id=1, component_id=2, medium_id=3, domain_key=1)],
                parts=[part], overlaps=np.zeros((0, 2), np.uint64), vertices=CUBE, triangles=CUBE_TRIANGLES)


def build_crown(vora, cpu, budget, cap=8, seed=7):
    component = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4, bounds_min=[0, 0, 0],
                     bounds_max=[1, 1, 1], leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                     leaf_angle_distribution="spherical")
    request = dict(vertices=CUBE, triangles=CUBE_TRIANGLES, components=[component], domain_key=1)
    config = dict(quality="standard", sample_budget=budget, seed=seed, orientation_theta_bins=4,
                  orientation_phi_bins=8, max_samples_per_leaf_cell=cap)
    return vora._build_turbid_domains_embree(cpu, [dict(request=request, config=config)], relations())[0]["domain_id"]


def state_dict(n, seed=3):
    rng = np.random.default_rng(seed)

    def branch(offset):
        values = {name: np.zeros(n, np.float32) for name in FIELDS}
        values["temperature"] = rng.uniform(290, 310, n).astype(np.float32) + offset
        values["apar"] = rng.uniform(0, 100, n).astype(np.float32)
        values["an"] = rng.uniform(0, 20, n).astype(np.float32)
        values["phi_f"] = rng.uniform(0.01, 0.05, n).astype(np.float32)
        values["converged"] = np.ones(n, np.uint8)
        return values
    return {"p_sun": rng.uniform(0, 1, n), "sunlit": branch(2.0), "shaded": branch(0.0)}


@pytest.fixture
def cpu(vora):
    return vora.EmbreeSceneManager()


@pytest.fixture
def scene(vk_scene, geo):
    """A Vulkan manager with one instance, which the crown's relation part names."""
    vk_scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES, 0)
    vk_scene.add_instance(0, 0.0, 0.0, 0.0)
    return vk_scene


def crown_pair(vora, hooks, scene, cpu, budget=200, cap=8, stage=None, spectrum=None):
    domain = build_crown(vora, cpu, budget, cap)
    hooks.vulkan_commit_turbid_domains(scene, cpu, [domain])
    n = len(vora._debug_turbid_domain_samples_embree(cpu, domain)["sample_id"])
    state = state_dict(n)
    if stage is None:
        return (vora._build_turbid_state_embree(cpu, domain, state),
                vora._build_turbid_state_vulkan(scene, domain, state), n)
    spectrum = None if spectrum is None else spectrum(n)
    cpu_spectrum = None if spectrum is None else (spectrum[0], np.ones_like(spectrum[0]), spectrum[1], spectrum[2])
    device_spectrum = None if spectrum is None else (spectrum[1], spectrum[2], len(spectrum[0]))
    return (hooks.commit_turbid_state_embree(cpu, domain, state, stage, 1, cpu_spectrum),
            hooks.commit_turbid_state_vulkan(scene, domain, state, stage, 1, device_spectrum), n)


@pytest.fixture
def pair(vora, hooks, scene, cpu):
    return crown_pair(vora, hooks, scene, cpu)


def lookup(vora, scene, token, points, normals, kind="source", backend="vulkan"):
    return getattr(vora, f"_lookup_turbid_field_{backend}")(scene, token, np.asarray(points, np.float32),
                                                            np.asarray(normals, np.float32), kind)


def test_device_field_has_the_cpu_topology_and_answers(vora, scene, cpu, pair):
    cpu_state, vk_state, n = pair
    residency = vora._debug_turbid_field_residency_vulkan(scene)
    assert list(residency) == RESIDENCY_KEYS and residency["fields"] == []
    host = vora._build_turbid_field_embree(cpu, cpu_state, CHANNELS, BUDGET)
    token = vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET)
    assert (token["backend"], token["executor"], token["workflow"]) == (
        "vulkan", "vulkan.slang.turbid_field", "turbid_field_assembly")
    h = vora._debug_turbid_field_embree(cpu, host)
    d = vora._debug_turbid_field_vulkan(scene, token)
    assert list(d) == list(h)
    for key in ["cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets",
                "max_leaf_samples", "ancestor_fallback_count"]:
        assert np.array_equal(d[key], h[key]), key
    assert d["cell_count"] > 8 and d["max_leaf_samples"] <= 8
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-5)
    assert d["fallback_probe_position"] == pytest.approx(h["fallback_probe_position"])
    assert d["fallback_probe_normal"] == pytest.approx(h["fallback_probe_normal"])
    assert (d["topology_source"], d["device_sort_count"], d["device_classify_invocation_count"]) == (
        "vulkan.slang.device", 1, n)
    assert d["buffer_generation_id"] == 1 and d["spectral_source_front"].size == 0
    # Capacity owners + 10 n cells of 1048 bytes, one owner and one instance.
    assert d["resident_bytes"] == (1 + 10 * n) * 1048 + 32 + 4
    assert d["minimum_resident_bytes"] == d["cell_count"] * 1048 + 36

    rng = np.random.default_rng(11)
    points = rng.uniform(0.02, 0.98, (40, 3))
    normals = rng.normal(size=(40, 3))
    for kind in ["source", "direct", "diffuse"]:
        expected, got = [], []
        for p, q in zip(points, normals):
            try:
                expected.append(lookup(vora, cpu, host, [p], [q], kind, "embree"))
            except ValueError as error:
                assert "no populated ancestor" in str(error)
                with pytest.raises(ValueError, match="^Turbid field lookup has no populated spatial/orientation"):
                    lookup(vora, scene, token, [p], [q], kind)
                continue
            got.append(lookup(vora, scene, token, [p], [q], kind))
        assert len(got) > 20
        for e, g in zip(expected, got):
            assert g["values"][0] == pytest.approx(e["values"][0], rel=2e-5)
            assert (g["matched_depth"][0], g["fallback_depth"][0]) == (e["matched_depth"][0], e["fallback_depth"][0])
    # A leaf seen from below answers like its flip.
    up, down = (lookup(vora, scene, token, [points[0]], [v]) for v in ([0.3, 0.2, 0.9], [-0.3, -0.2, -0.9]))
    assert up["values"][0] == down["values"][0]
    assert up["executor"] == "vulkan.slang.turbid_field_lookup"
    after = vora._debug_turbid_field_residency_vulkan(scene)
    assert list(after) == RESIDENCY_KEYS
    assert after["fields"] == [dict(field_id=token["field_id"], domain_id=token["domain_id"], field_revision=1,
                                    buffer_generation_id=1)]
    assert after["device_lookup_count"] >= 3 * 20 + 2


def test_field_commit_counts_and_prunes(vora, hooks, scene, cpu, pair):
    _, vk_state, _ = pair
    token = vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET)
    counters = {k: v for k, v in vora._debug_turbid_field_residency_vulkan(scene).items() if k != "fields"}
    assert counters == dict(allocation_count=4, upload_count=3, free_count=0, generation_count=1, commit_count=1,
                            device_assembly_count=1, device_lookup_count=0)
    # The same build again assembles nothing and keeps the stamp.
    assert vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET) == token
    again = vora._debug_turbid_field_residency_vulkan(scene)
    assert (again["commit_count"], again["generation_count"], again["device_assembly_count"]) == (2, 1, 1)
    # Another budget is a new revision with new buffers; the old four are released.
    second = vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET - 8)
    again = vora._debug_turbid_field_residency_vulkan(scene)
    assert (second["field_revision"], again["fields"][0]["buffer_generation_id"], again["free_count"]) == (2, 2, 4)
    # A new state of the domain prunes the field and its buffers.
    n = len(vora._debug_turbid_domain_samples_vulkan(scene, token["domain_id"])["sample_id"])
    vora._build_turbid_state_vulkan(scene, token["domain_id"], state_dict(n, seed=5))
    pruned = vora._debug_turbid_field_residency_vulkan(scene)
    assert (pruned["fields"], pruned["free_count"]) == ([], 8)
    with pytest.raises(ValueError, match="^Stale TurbidField token"):
        vora._debug_turbid_field_vulkan(scene, second)


@pytest.mark.parametrize("stage", PLAIN_STAGES)
def test_field_commit_fault_stages(vora, scene, pair, stage):
    _, vk_state, _ = pair
    old = vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET)
    before = vora._debug_turbid_field_residency_vulkan(scene)
    view = vora._debug_turbid_field_vulkan(scene, old)
    vora._set_turbid_commit_failure_vulkan(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET - 8)
    assert vora._debug_turbid_field_residency_vulkan(scene) == before
    again = vora._debug_turbid_field_vulkan(scene, old)
    assert np.array_equal(again["morton_code"], view["morton_code"])
    assert lookup(vora, scene, old, [[0.5, 0.5, 0.5]], [[0, 0, 1]])["values"].size == 1
    retry = vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET - 8)
    assert retry["field_revision"] == old["field_revision"] + 1
    assert vora._debug_turbid_field_residency_vulkan(scene)["fields"][0]["buffer_generation_id"] == 2


@pytest.mark.parametrize("stage", THERMAL_STAGES)
def test_thermal_source_fault_stages(vora, hooks, scene, cpu, stage):
    _, vk_state, _ = crown_pair(vora, hooks, scene, cpu, budget=60, stage=3)
    vora._set_turbid_commit_failure_vulkan(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        vora._build_turbid_thermal_source_vulkan(scene, vk_state, [10000.0], [1.0], BUDGET)
    residency = vora._debug_turbid_field_residency_vulkan(scene)
    assert residency["fields"] == [] and residency["allocation_count"] == residency["commit_count"] == 0
    vora._build_turbid_thermal_source_vulkan(scene, vk_state, [10000.0], [1.0], BUDGET)
    assert vora._debug_turbid_field_residency_vulkan(scene)["allocation_count"] == 6


def test_budget_edges(vora, hooks, scene, cpu):
    _, vk_state, n = crown_pair(vora, hooks, scene, cpu, budget=6, cap=16)
    exact = 32 + 4 + 1048
    token = vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, exact)
    d = vora._debug_turbid_field_vulkan(scene, token)
    assert (d["cell_count"], d["resident_bytes"], d["sample_count"].tolist()) == (1, exact, [n])
    with pytest.raises(ValueError, match="^Vulkan Turbid field hard budget cannot hold mandatory roots$"):
        vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, exact - 1)


def test_a_budget_without_room_to_split_is_refused(vora, scene, pair):
    _, vk_state, _ = pair
    with pytest.raises(ValueError, match="^Vulkan Turbid field hard budget cannot hold adaptive topology$"):
        vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, 36 + 3 * 1048)
    assert vora._debug_turbid_field_residency_vulkan(scene)["fields"] == []


def test_thermal_source_spectra_equal_the_cpu(vora, hooks, scene, cpu):
    cpu_state, vk_state, _ = crown_pair(vora, hooks, scene, cpu, budget=120, stage=3)
    wavelengths, emissivity = np.array([4000.0, 8000.0, 10000.0], np.float32), np.array([0.97], np.float32)
    host = vora._build_turbid_thermal_source_embree(cpu, cpu_state, wavelengths, emissivity, BUDGET)
    token = vora._build_turbid_thermal_source_vulkan(scene, vk_state, wavelengths, emissivity, BUDGET)
    assert (token["executor"], token["workflow"]) == ("vulkan.slang.turbid_thermal_source", "turbid_thermal_source")
    h = vora._debug_turbid_field_embree(cpu, host)
    d = vora._debug_turbid_field_vulkan(scene, token)
    assert np.array_equal(d["morton_code"], h["morton_code"])
    assert (d["spectral_band_count"], d["spectral_source_resident"], d["device_spectral_source_required"]) == (
        3, True, True)
    assert d["resident_bytes"] % (1048 + 256 * 3) == 36 % (1048 + 256 * 3)
    np.testing.assert_allclose(d["spectral_source_front"], h["spectral_source_front"], rtol=5e-5, atol=1e-12)
    np.testing.assert_allclose(d["spectral_source_back"], h["spectral_source_back"], rtol=5e-5, atol=1e-12)
    assert np.count_nonzero(d["spectral_source_front"]) > 100


def test_sif_source_spectra_equal_the_cpu(vora, hooks, scene, cpu):
    rng = np.random.default_rng(4)
    bands = np.array([450.0, 650.0], np.float32)

    def spectrum(n):
        return bands, rng.uniform(0, 5, 2 * n).astype(np.float32), rng.uniform(0, 2, 2 * n).astype(np.float32)
    cpu_state, vk_state, _ = crown_pair(vora, hooks, scene, cpu, budget=80, stage=2, spectrum=spectrum)
    first, second = [[1.0, 2.0], [0.5, 0.0], [0.1, 0.3]], [[0.0, 1.0], [2.0, 1.0], [0.2, 0.2]]
    emission = [690.0, 740.0, 760.0]
    host = vora._build_turbid_sif_source_embree(cpu, cpu_state, emission, bands, first, second, BUDGET)
    token = vora._build_turbid_sif_source_vulkan(scene, vk_state, emission, bands, first, second, BUDGET)
    h = vora._debug_turbid_field_embree(cpu, host)
    d = vora._debug_turbid_field_vulkan(scene, token)
    np.testing.assert_allclose(d["spectral_source_front"], h["spectral_source_front"], rtol=2e-5, atol=1e-7)
    np.testing.assert_allclose(d["spectral_source_back"], h["spectral_source_back"], rtol=2e-5, atol=1e-7)


def test_sif_source_of_a_host_packed_state_is_refused(vora, hooks, scene, cpu):
    _, vk_state, _ = crown_pair(vora, hooks, scene, cpu, budget=30, stage=2)
    with pytest.raises(RuntimeError, match="^Resident Vulkan SIF field requires radiation buffers"):
        vora._build_turbid_sif_source_vulkan(scene, vk_state, [740.0], [650.0], [[1.0]], [[1.0]], BUDGET)
    assert vora._debug_turbid_field_residency_vulkan(scene)["allocation_count"] == 0


def expected_cells(owners, paths, cap):
    """Depth-first cells (owner, depth, path, count) of every owner's octree, from the sorted 30-bit paths."""
    rows = []
    for o in np.unique(owners):
        p = np.sort(paths[owners == o])

        def split(lo, hi, depth, path):
            rows.append((o, depth, path, hi - lo))
            if hi - lo <= cap:
                return
            shift = 3 * (9 - depth)
            children = (p[lo:hi] >> shift) & 7
            for c in range(8):
                a, b = lo + np.searchsorted(children, c), lo + np.searchsorted(children, c, "right")
                if b > a:
                    split(a, b, depth + 1, (path << 3) | c)
        split(0, len(p), 0, 0)
    return rows


def test_bitonic_sort_past_thousands_of_owners(hooks, vk_scene):
    rng = np.random.default_rng(8)
    owners = np.sort(rng.integers(0, 3000, 9000)).astype(np.uint32)
    owners = np.searchsorted(np.unique(owners), owners).astype(np.uint32)  # every owner holds samples
    grid = rng.integers(0, 1024, (len(owners), 3))
    positions = ((grid + 0.5) / 1024.0).astype(np.float32)
    dispatches, rows = hooks.vulkan_turbid_field_sort(vk_scene, owners.tolist(), positions.reshape(-1).tolist())
    levels = int(np.ceil(np.log2(len(owners))))
    assert dispatches == levels * (levels + 1) // 2
    paths = np.zeros(len(owners), np.int64)
    for level in range(10):
        bits = (grid >> (9 - level)) & 1
        paths = (paths << 3) | bits[:, 0] | (bits[:, 1] << 1) | (bits[:, 2] << 2)
    expected = expected_cells(owners, paths, 1)
    got = [tuple(r) for r in np.asarray(rows, np.int64).reshape(-1, 4)]
    assert len(owners.tolist()) > 8192 and owners.max() > 2500
    assert got == [(o, d, path, c) for o, d, path, c in expected]


def test_a_scene_without_instances_has_no_instance_map(vora, hooks, vk_scene, cpu):
    _, vk_state, _ = crown_pair(vora, hooks, vk_scene, cpu, budget=40)
    vora._set_turbid_commit_failure_vulkan(vk_scene, "field_upload:3")
    vora._build_turbid_field_vulkan(vk_scene, vk_state, CHANNELS, BUDGET)
    residency = vora._debug_turbid_field_residency_vulkan(vk_scene)
    assert (residency["allocation_count"], residency["upload_count"]) == (3, 2)
    # Never passed, so still armed; an unchanged field passes no per-item stage.
    assert vora._build_turbid_field_vulkan(vk_scene, vk_state, CHANNELS, BUDGET)["field_revision"] == 1


def test_a_tampered_assembly_kernel_is_refused(vora, hooks, vulkan_context, shader_dir, cpu, geo, tmp_path):
    for path in shader_dir.glob("*.spv"):
        (tmp_path / path.name).write_bytes(path.read_bytes())
    kernel = tmp_path / "turbid_field_assemble.spv"
    data = bytearray(kernel.read_bytes())
    data[-1] ^= 1
    kernel.write_bytes(bytes(data))
    scene = vora.VulkanSceneManager(vulkan_context, str(tmp_path / "trace_closest.spv"))
    _, vk_state, _ = crown_pair(vora, hooks, scene, cpu, budget=20)
    with pytest.raises(RuntimeError, match="hash is stale or unpinned"):
        vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET)
    assert vora._debug_turbid_field_residency_vulkan(scene)["allocation_count"] == 0


def test_owners_without_samples_keep_their_roots(hooks, vk_scene):
    owners = [1, 1, 1, 4, 4]  # owners 0, 2, 3 and (after the last) none hold samples
    grid = np.array([[1, 2, 3], [900, 5, 7], [600, 600, 600], [3, 3, 3], [1000, 1000, 1000]])
    positions = ((grid + 0.5) / 1024.0).astype(np.float32).reshape(-1).tolist()
    _, rows = hooks.vulkan_turbid_field_sort(vk_scene, owners, positions)
    rows = [tuple(r) for r in np.asarray(rows, np.int64).reshape(-1, 4)]
    assert [r for r in rows if r[1] == 0] == [(0, 0, 0, 0), (1, 0, 0, 3), (2, 0, 0, 0), (3, 0, 0, 0), (4, 0, 0, 2)]
    assert [r[0] for r in rows] == sorted(r[0] for r in rows)
    assert len(rows) == 5 + 3 + 2  # three leaves below owner 1's root, two below owner 4's


def test_coincident_samples_beyond_the_cap_are_refused(hooks, vk_scene):
    positions = [0.25, 0.5, 0.75] * 2
    with pytest.raises(ValueError, match="^Vulkan Turbid field depth cannot satisfy its leaf sample cap$"):
        hooks.vulkan_turbid_field_sort(vk_scene, [0, 0], positions)


def test_domain_revision_prunes_the_device_field(vora, hooks, scene, cpu, pair):
    _, vk_state, _ = pair
    token = vora._build_turbid_field_vulkan(scene, vk_state, CHANNELS, BUDGET)
    domain = build_crown(vora, cpu, 200, seed=9)  # the same crown resampled: a new resident revision
    hooks.vulkan_commit_turbid_domains(scene, cpu, [domain])
    residency = vora._debug_turbid_field_residency_vulkan(scene)
    assert (residency["fields"], residency["free_count"]) == ([], 4)
    with pytest.raises(ValueError, match="^Stale TurbidField token"):
        lookup(vora, scene, token, [[0.5, 0.5, 0.5]], [[0, 0, 1]])


SLABS = [((-50.0, -50.0, 0.1), (0.0, 50.0, 1.1)), ((0.0, -50.0, 0.1), (50.0, 50.0, 1.1))]
WAVELENGTH = 10000.0


def black_body(wavelength_nm, temperature):
    from scipy import constants
    lam = np.asarray(wavelength_nm, np.float64) * 1e-9
    h, c, k = constants.h, constants.c, constants.k
    return 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * temperature)) * 1e-9


def thermal_slabs(scene):
    """Two optically thick slabs (leaf area 20), instances 1 (x < 0) and 2 (x > 0), of black leaves over black
    soil at 300 K, whose instance settings say 280 K."""
    scene.set_num_bands(1)
    soil = scene.add_material(0, 0)
    leaf = scene.add_material(13, 1, [0.0, 0.0])
    scene.set_emitter(0, np.float32([0, 0, 1]), 4)
    scene.upload_spectral_params(np.float32([0.0, 0.0, 0.0, 0.0, 1.0]))
    ground = np.float32([[-100, -100, 0], [100, -100, 0], [100, 100, 0], [-100, 100, 0]])
    meshes = [(ground, np.int32([[0, 1, 2], [0, 2, 3]]), soil)] + [(*scenes.box(*slab), leaf) for slab in SLABS]
    for mesh, (v, t, material) in enumerate(meshes):
        scene.add_mesh(v, np.tile(np.float32([0, 0, 1]), (len(v), 1)), t, material)
        scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.set_sensor(0, 16, 16, 4.0, 4.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    scene.build()
    scene.set_optical_turbid_media(np.float32([20.0]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, 0]))
    scene.set_thermal_mode(True, [WAVELENGTH])
    scene.set_primitive_temperatures(np.full(scene.n_primitives(), 300.0, np.float32))
    scene.set_instance_turbid_thermal_state(np.float32([0, 280, 280]), np.float32([0, 280, 280]),
                                            np.float32([0, 0.5, 0.5]), np.float32([0, 1, 1]))


def slab_domains(vora, cpu):
    """One domain per slab, keys 1 and 2, built on the CPU with the relations of both."""
    owners, parts, vertices, triangles, builds = [], [], [], [], []
    for i, (lo, hi) in enumerate(SLABS):
        v, t = scenes.box(lo, hi)
        owners.append(dict(owner_id=100 + i, instance_id=1 + i, component_id=2, medium_id=3 + i, domain_key=1 + i))
        parts.append(dict(part_id=200 + i, owner_id=100 + i, medium_id=3 + i, alias_medium_id=2**64 - 1,
                          domain_key=1 + i, backend_instance_id=1 + i, bounds_min=list(lo), bounds_max=list(hi),
                          volume=float(np.prod(v.max(0).astype(np.float64) - v.min(0))), vertex_offset=8 * i,
                          vertex_count=8, triangle_offset=12 * i, triangle_count=12))
        vertices.append(v)
        triangles.append(t.astype(np.uint32) + 8 * i)
        component = dict(instance_id=1 + i, component_id=2, medium_id=3 + i, geometry_id=4, bounds_min=list(lo),
                         bounds_max=list(hi), leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                         leaf_angle_distribution="spherical")
        config = dict(quality="standard", sample_budget=64, seed=7, orientation_theta_bins=4,
                      orientation_phi_bins=8, max_samples_per_leaf_cell=16)
        builds.append(dict(request=dict(vertices=v, triangles=t.astype(np.uint32), components=[component],
                                        domain_key=1 + i), config=config))
    rel = dict(contract_revision=1, relation_revision=1, owners=owners, parts=parts,
               overlaps=np.zeros((0, 2), np.uint64), vertices=np.concatenate(vertices),
               triangles=np.concatenate(triangles))
    return [d["domain_id"] for d in vora._build_turbid_domains_embree(cpu, builds, rel)]


def test_thick_crowns_emit_their_resident_thermal_source_fields(vora, hooks, vk_scene, cpu):
    thermal_slabs(cpu)
    thermal_slabs(vk_scene)
    domains = slab_domains(vora, cpu)
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, domains)

    def commit_state(domain, temperature):
        n = len(vora._debug_turbid_domain_samples_embree(cpu, domain)["sample_id"])
        state = state_dict(n)
        for branch in ("sunlit", "shaded"):
            state[branch]["temperature"] = np.full(n, temperature, np.float32)
        return hooks.commit_turbid_state_vulkan(vk_scene, domain, state, 3, 1)

    def render():
        image = vk_scene.simulate_backward(4, 4, ("radiance", "standard_error"))["payload"][..., 0]
        return image[:, :8], image[:, 8:]  # x < 0, x > 0

    left = commit_state(domains[0], 300.0)
    vora._build_turbid_thermal_source_vulkan(vk_scene, left, [WAVELENGTH], [1.0], BUDGET)
    # Soil seen through a slab adds e^-10 of its own 300 K radiance at most.
    a, b = render()
    np.testing.assert_allclose(a, black_body(WAVELENGTH, 300.0), rtol=1e-3)
    np.testing.assert_allclose(b, black_body(WAVELENGTH, 280.0), rtol=1e-3)  # no field: instance settings
    # Two fields: their tables merged into one set.
    right = commit_state(domains[1], 320.0)
    vora._build_turbid_thermal_source_vulkan(vk_scene, right, [WAVELENGTH], [1.0], BUDGET)
    a, b = render()
    np.testing.assert_allclose(a, black_body(WAVELENGTH, 300.0), rtol=1e-3)
    np.testing.assert_allclose(b, black_body(WAVELENGTH, 320.0), rtol=1e-3)
    # A field of other bands than the sensor's is refused.
    vora._build_turbid_thermal_source_vulkan(vk_scene, right, [WAVELENGTH, WAVELENGTH + 500.0], [1.0], BUDGET)
    with pytest.raises(RuntimeError, match="^Passive Turbid observation bands do not match the sensor"):
        render()
    commit_state(domains[1], 310.0)  # a new state removes the field built from the old one
    a, b = render()
    np.testing.assert_allclose(b, black_body(WAVELENGTH, 280.0), rtol=1e-3)
    # SIF-only renders read the SIF source fields: front and back equal here.
    vk_scene.set_sif_only_mode(True)
    n = len(vora._debug_turbid_domain_samples_embree(cpu, domains[0])["sample_id"])
    state = state_dict(n)
    state["p_sun"] = np.full(n, 0.25)
    for branch, phi in (("sunlit", 0.04), ("shaded", 0.02)):
        state[branch]["phi_f"] = np.full(n, phi, np.float32)
    direct, diffuse = np.tile(np.float32([3.0, 5.0]), n), np.tile(np.float32([1.0, 2.0]), n)
    static = hooks.commit_turbid_state_vulkan(vk_scene, domains[0], state, 2, 1, (direct, diffuse, 2))
    matrix = [[0.5, 0.25]]
    vora._build_turbid_sif_source_vulkan(vk_scene, static, [WAVELENGTH], [450.0, 650.0], matrix, matrix, BUDGET)
    a, b = render()
    t = np.array([3.0, 5.0]) * 0.25 * 0.04 + np.array([1.0, 2.0]) * 0.75 * 0.02
    np.testing.assert_allclose(a, 0.5 * t[0] + 0.25 * t[1], rtol=1e-4)
    assert np.all(b == 0.0)

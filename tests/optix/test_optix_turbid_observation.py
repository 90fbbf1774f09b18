"""Leaf emission of backward renders from the resident turbid source fields of the OptiX scene: the
scene record's observation section (one field's buffers, several merged and cached) and the ray
program's reading of it, against black-body closed forms and the CPU renderer."""

import gc

import numpy as np
import pytest

from turbid_shapes import box

SLABS = [((-50.0, -50.0, 0.1), (0.0, 50.0, 1.1)), ((0.0, -50.0, 0.1), (50.0, 50.0, 1.1))]
WAVELENGTH = 10000.0
BUDGET = 1 << 22
STATE_FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
                "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
                "emitted_longwave"]
SECTION = slice(592, 656)


def black_body(wavelength_nm, temperature):
    from scipy import constants
    lam = np.asarray(wavelength_nm, np.float64) * 1e-9
    h, c, k = constants.h, constants.c, constants.k
    return 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * temperature)) * 1e-9


def slabs(vora, bs, scene, leaf=(0.0, 0.0, 0.0), leaf_area_density=20.0):
    """Two leaf slabs (instances 1, x < 0, and 2, x > 0) over black soil at 300 K, camera at nadir;
    the slabs' instance settings say 280 K."""
    b = bs.SceneBuilder(vora, 1, scene)
    soil = b.material(bs.DIFFUSE, 0.0)
    material = b.material(bs.THIN_LEAF, *leaf, scalars=(leaf[0], leaf[2]))
    b.mesh(bs.quad(100.0), soil)
    for lo, hi in SLABS:
        b.mesh(bs.box(lo, hi), material)
    b.sun(1.0, (0.0, 0.0, 1.0))
    bs.nadir_camera(b.scene, size=4.0, pixels=8)
    scene = b.build()
    scene.set_optical_turbid_media(np.float32([leaf_area_density]), np.int32([0]), np.int32([1]),
                                   np.float32([0.05]), np.int32([-1, 0]))
    scene.set_primitive_temperatures(np.full(scene.n_primitives(), 300.0, np.float32))
    scene.set_instance_turbid_thermal_state(np.float32([0, 280, 280]), np.float32([0, 280, 280]),
                                            np.float32([0, 0.5, 0.5]), np.float32([0, 1, 1]))
    scene.build()
    return scene


def slab_domains(vora, cpu, instances=(1, 2), shared_owner=False):
    """Domain i over slab i % 2, built on the CPU manager, its relation part in instance instances[i]; with
    shared_owner the components of every domain name one scene owner (instance 1, component 2)."""
    owners, parts, vertices, triangles, builds = [], [], [], [], []
    for i, instance in enumerate(instances):
        lo, hi = SLABS[i % 2]
        v, t = box(lo, hi)
        t = t.astype(np.uint32)
        owner = 1 if shared_owner else 1 + i
        owners.append(dict(owner_id=100 + i, instance_id=owner, component_id=2, medium_id=3 + i, domain_key=1 + i))
        parts.append(dict(part_id=200 + i, owner_id=100 + i, medium_id=3 + i, alias_medium_id=2**64 - 1,
                          domain_key=1 + i, backend_instance_id=instance, bounds_min=list(lo),
                          bounds_max=list(hi), volume=float(np.prod(v.max(0).astype(np.float64) - v.min(0))), vertex_offset=8 * i,
                          vertex_count=8, triangle_offset=12 * i, triangle_count=12))
        vertices.append(v)
        triangles.append(t + 8 * i)
        component = dict(instance_id=owner, component_id=2, medium_id=3 + i, geometry_id=4, bounds_min=list(lo),
                         bounds_max=list(hi), leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                         leaf_angle_distribution="spherical")
        config = dict(quality="standard", sample_budget=64, seed=7, orientation_theta_bins=4,
                      orientation_phi_bins=8, max_samples_per_leaf_cell=16)
        builds.append(dict(request=dict(vertices=v, triangles=t, components=[component], domain_key=1 + i),
                           config=config))
    relations = dict(contract_revision=1, relation_revision=1, owners=owners, parts=parts,
                     overlaps=np.zeros((0, 2), np.uint64), vertices=np.concatenate(vertices),
                     triangles=np.concatenate(triangles))
    return [d["domain_id"] for d in vora._build_turbid_domains_embree(cpu, builds, relations)]


def state_dict(n, p_sun=0.5, seed=None, **columns):
    """Both branches carry the given columns (random over [a, b) when given a pair and a seed)."""
    rng = np.random.default_rng(seed)
    def branch():
        values = {name: np.zeros(n, np.float32) for name in STATE_FIELDS}
        for name, value in columns.items():
            values[name] = (rng.uniform(*value, n) if isinstance(value, tuple) else np.full(n, value)).astype(
                np.float32)
        values["converged"] = np.ones(n, np.uint8)
        return values
    return {"p_sun": rng.uniform(0, 1, n) if seed is not None else np.full(n, p_sun), "sunlit": branch(),
            "shaded": branch()}


def samples(vora, cpu, domain):
    return len(vora._debug_turbid_domain_samples_embree(cpu, domain)["sample_id"])


def thermal_scene(vora, hooks, bs, context, instances=(1, 2), shared_owner=False):
    """The slab scene in thermal mode on OptiX with the slab domains committed; source(i, temperature,
    wavelengths) commits a thermal source field of domain i, sif(i) a SIF source field."""
    cpu = vora.EmbreeSceneManager()
    domains = slab_domains(vora, cpu, instances, shared_owner)
    device = slabs(vora, bs, vora.SceneManager(context))
    device.set_thermal_mode(True, [WAVELENGTH])
    device.build()
    hooks.optix_commit_turbid_domains(device, cpu, domains)

    def source(i, temperature, wavelengths=(WAVELENGTH,)):
        state = hooks.commit_turbid_state_optix(device, domains[i], state_dict(samples(vora, cpu, domains[i]),
                                                                               temperature=temperature), 3, 1)
        return vora._build_turbid_thermal_source_optix(device, state, np.float32(wavelengths), np.float32([1.0]),
                                                       BUDGET)

    def sif(i):
        n = samples(vora, cpu, domains[i])
        spectrum = (np.float32([650.0]), np.ones(1, np.float32), np.ones(n, np.float32), np.ones(n, np.float32))
        state = hooks.commit_turbid_state_optix(device, domains[i], state_dict(n, phi_f=0.04), 2, 1, spectrum)
        return vora._build_turbid_sif_source_optix(device, state, [WAVELENGTH], [650.0], [[1.0]], [[1.0]], BUDGET)
    return device, source, sif


@pytest.fixture
def thermal(vora, hooks, bs, context):
    hooks.gpu_clear_injected_failures()
    device, source, _ = thermal_scene(vora, hooks, bs, context)
    yield device, source
    hooks.gpu_clear_injected_failures()


def halves(simulator, scene):
    image = simulator.simulate(scene, spp=2, max_depth=4)["payload"][..., 0]
    return image[:, :4], image[:, 4:]


def section(hooks, scene):
    return hooks.optix_scene_data(scene)[SECTION]


def test_thick_slabs_emit_their_source_fields(vora, hooks, simulator, thermal):
    """Black leaves of a slab whose field holds 300 K shine B(300 K) (the soil behind adds e^-10 at most);
    a slab without a field falls back to its instance temperature; two fields merged answer each theirs."""
    scene, source = thermal
    assert section(hooks, scene) == bytes(64)
    first = source(0, 300.0)
    left, right = halves(simulator, scene)
    np.testing.assert_allclose(left, black_body(WAVELENGTH, 300.0), rtol=1e-3)
    np.testing.assert_allclose(right, black_body(WAVELENGTH, 280.0), rtol=1e-3)
    assert hooks.optix_observation_cache_key(scene) == 0  # one field: its own buffers
    assert hooks.optix_turbid_field_instance_map(scene, first["field_id"]) == [-1, 0, -1]
    second = source(1, 320.0)
    left, right = halves(simulator, scene)
    np.testing.assert_allclose(left, black_body(WAVELENGTH, 300.0), rtol=1e-3)
    np.testing.assert_allclose(right, black_body(WAVELENGTH, 320.0), rtol=1e-3)
    # The merged tables: the cells of both fields, their two owners, one band, one entry per instance.
    cells = sum(vora._debug_turbid_field_optix(scene, t)["cell_count"] for t in (first, second))
    assert np.frombuffer(section(hooks, scene)[48:], np.uint32).tolist() == [cells, 2, 1, 3]
    # The optical run reads no observation section.
    scene.set_thermal_mode(False, [])
    assert section(hooks, scene) == bytes(64)


CELL = np.dtype([("path", "<u8"), ("parent", "<u4"), ("owner", "<u4"), ("depth", "<u4"), ("count", "<u4")])


def tables(hooks, scene):
    cells, bounds, bins, front, back, instances = hooks.optix_observation_tables(scene)
    return (np.frombuffer(cells, CELL), np.frombuffer(bounds, np.float32).reshape(-1, 8), bins,
            np.frombuffer(front, np.float32), np.frombuffer(back, np.float32), np.frombuffer(instances, np.int32))


def test_merged_tables_renumber_the_second_field(vora, hooks, thermal):
    """One field's section is its own tables; merged, the second field's cells follow the first's with
    their parents and owners moved past them, its bins and spectra at its cell offset."""
    scene, source = thermal
    first = source(0, 300.0)
    alone = tables(hooks, scene)
    d = vora._debug_turbid_field_optix(scene, first)
    assert np.array_equal(alone[0]["parent"], d["parent_index"]) and np.array_equal(alone[0]["depth"], d["depth"])
    assert np.array_equal(alone[3], np.concatenate(hooks.optix_turbid_field_spectra(scene, first)[:1]))
    assert alone[5].tolist() == [-1, 0, -1]
    second = source(1, 320.0)
    cells, bounds, bins, front, back, instances = tables(hooks, scene)
    n = d["cell_count"]
    own = vora._debug_turbid_field_optix(scene, second)
    assert len(cells) == n + own["cell_count"]
    assert np.array_equal(cells[:n], alone[0])
    parents = own["parent_index"].astype(np.int64)
    moved = np.where(parents == 0xFFFFFFFF, 0xFFFFFFFF, parents + n)
    assert np.array_equal(cells[n:]["parent"], moved) and set(cells[n:]["owner"]) == {1}
    assert np.array_equal(bounds[:1], alone[1]) and bounds[1, 0] == 0.0 and bounds[1, 4] == 50.0
    assert bins[:len(alone[2])] == alone[2]
    np.testing.assert_allclose(front[32 * n:][front[32 * n:] > 0], black_body(WAVELENGTH, 320.0), rtol=1e-6)
    assert np.array_equal(front, back) and instances.tolist() == [-1, 0, 1]


def test_fields_committed_over_fewer_instances_map_only_those(vora, hooks, thermal):
    """An instance added after the commits: the merged map covers every instance, reading of each field's
    map only the entries it has."""
    scene, source = thermal
    source(0, 300.0)
    source(1, 320.0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    assert tables(hooks, scene)[5].tolist() == [-1, 0, 1, -1]
    assert np.frombuffer(section(hooks, scene)[60:], np.uint32).tolist() == [4]


def test_sif_only_crown_renders_as_on_the_cpu(vora, hooks, bs, context, simulator):
    """A scattering crown whose left slab emits from its SIF source field, the right one its instance SIF."""
    leaf = (0.3, 0.3, 0.2)
    cpu = slabs(vora, bs, vora.EmbreeSceneManager(), leaf, 1.5)
    domains = slab_domains(vora, cpu)
    device = slabs(vora, bs, vora.SceneManager(context), leaf, 1.5)
    hooks.optix_commit_turbid_domains(device, cpu, domains)
    n = samples(vora, cpu, domains[0])
    rng = np.random.default_rng(8)
    state = state_dict(n, seed=5, phi_f=(0.01, 0.05))
    spectrum = (np.float32([450.0, 650.0]), np.ones(2, np.float32), rng.uniform(0, 5, 2 * n).astype(np.float32),
                rng.uniform(0, 2, 2 * n).astype(np.float32))
    for scene, suffix in ((cpu, "embree"), (device, "optix")):
        token = getattr(hooks, f"commit_turbid_state_{suffix}")(scene, domains[0], state, 2, 1, spectrum)
        getattr(vora, f"_build_turbid_sif_source_{suffix}")(scene, token, [740.0], [450.0, 650.0], [[0.5, 0.25]],
                                                              [[0.1, 0.6]], BUDGET)
        scene.set_sif_only_mode(True)
        scene.set_instance_sif_spectra(np.float32([0.0, 0.0, 0.005]), 1)
        scene.build()
    ours = simulator.simulate(device, spp=32, max_depth=6, outputs=["standard_error"])
    reference = vora.simulate_cpu(cpu, spp=32, max_depth=6, outputs=["standard_error"])
    a, b = ours["payload"], reference["payload"]
    combined = np.sqrt(ours["standard_error"] ** 2 + reference["standard_error"] ** 2)
    assert np.all(np.abs(a - b) <= 4 * combined + 1e-6 * np.abs(b))
    assert a[:, :4].mean() > 3 * a[:, 4:].mean() > 0  # the field's emission dwarfs the instance spectrum


@pytest.mark.parametrize("case,message", [
    ("bands", "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed."),
    ("instance", "A backend instance belongs to multiple resident Turbid observation domains"),
    ("resident", "Passive Turbid observation field is not resident. No fallback was performed."),
])
def test_observation_section_errors(vora, hooks, bs, context, case, message):
    # Components of both domains naming one scene owner put both fields' owners in its instance.
    scene, source, _ = thermal_scene(vora, hooks, bs, context, shared_owner=case == "instance")
    source(0, 300.0)
    if case == "resident":
        hooks.optix_free_turbid_tables(scene)  # the device tables go, the committed fields stay
    else:
        source(1, 320.0, (WAVELENGTH, WAVELENGTH + 500.0) if case == "bands" else (WAVELENGTH,))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        hooks.optix_scene_data(scene)
    assert hooks.optix_observation_cache_key(scene) == 0


def test_merged_tables_are_cached_until_a_field_changes(vora, hooks, simulator, thermal):
    scene, source = thermal
    source(0, 300.0)
    source(1, 320.0)
    halves(simulator, scene)
    key = hooks.optix_observation_cache_key(scene)
    assert key != 0
    # Any allocation would now fail: renders and records reuse the merged tables.
    hooks.gpu_inject_failure("cudaMalloc", 2)
    section(hooks, scene)
    hooks.gpu_clear_injected_failures()
    live = hooks.gpu_live_allocations()
    left, right = halves(simulator, scene)
    assert hooks.gpu_live_allocations() == live and hooks.optix_observation_cache_key(scene) == key
    np.testing.assert_allclose(right, black_body(WAVELENGTH, 320.0), rtol=1e-3)
    # A re-committed field (a new state) changes the key: the tables are merged again.
    source(1, 310.0)
    left, right = halves(simulator, scene)
    assert hooks.optix_observation_cache_key(scene) not in (0, key)
    np.testing.assert_allclose(right, black_body(WAVELENGTH, 310.0), rtol=1e-3)


def test_free_gpu_releases_the_merged_tables(vora, hooks, bs, context):
    gc.collect()
    live = hooks.gpu_live_allocations()
    scene, source, _ = thermal_scene(vora, hooks, bs, context)
    source(0, 300.0)
    source(1, 320.0)
    section(hooks, scene)
    assert hooks.optix_observation_cache_key(scene) != 0
    hooks.optix_free_turbid_tables(scene)  # free_gpu: everything the scene holds on the device
    assert hooks.optix_observation_cache_key(scene) == 0
    assert hooks.gpu_live_allocations() == live


MERGE_FAILURES = [("cudaMalloc", 0, "resident Turbid observation cell allocation failed"),
                  ("cudaMalloc", 1, "resident Turbid observation bounds allocation failed"),
                  ("cudaMalloc", 2, "resident Turbid observation bin allocation failed"),
                  ("cudaMalloc", 3, "resident Turbid front-source allocation failed"),
                  ("cudaMalloc", 4, "resident Turbid back-source allocation failed"),
                  ("cudaMalloc", 5, "resident Turbid observation map allocation failed"),
                  ("cudaMemcpy", 0, "CUDA: resident Turbid observation instance-map download - "),
                  ("cudaMemcpy", 2, "CUDA: resident Turbid observation cell upload - "),
                  ("cudaMemcpy", 5, "CUDA: resident Turbid observation bin copy - "),
                  ("cudaMemcpy", 6, "CUDA: resident Turbid observation spectral copy - ")]


@pytest.mark.parametrize("call,skip,message", MERGE_FAILURES)
def test_a_failed_merge_is_rebuilt_by_the_next_render(vora, hooks, simulator, thermal, call, skip, message):
    scene, source = thermal
    source(0, 300.0)
    source(1, 320.0)
    hooks.gpu_inject_failure(call, 2, skip)
    with pytest.raises(RuntimeError, match="^" + message):
        section(hooks, scene)
    hooks.gpu_clear_injected_failures()
    assert hooks.optix_observation_cache_key(scene) == 0
    left, right = halves(simulator, scene)
    np.testing.assert_allclose(left, black_body(WAVELENGTH, 300.0), rtol=1e-3)
    np.testing.assert_allclose(right, black_body(WAVELENGTH, 320.0), rtol=1e-3)


def test_failed_merge_in_another_mode_never_hands_out_freed_tables(vora, hooks, bs, context, simulator):
    """Thermal tables merged, a SIF-only merge that fails after freeing them, thermal again: the tables
    are merged anew rather than taken as current under the old key."""
    hooks.gpu_clear_injected_failures()
    scene, source, sif = thermal_scene(vora, hooks, bs, context, (1, 2, 5, 6))  # 5, 6: no scene instance
    source(0, 300.0)
    source(1, 320.0)
    sif(2)
    sif(3)
    section(hooks, scene)
    scene.set_sif_only_mode(True)
    hooks.gpu_inject_failure("cudaMalloc", 2)
    with pytest.raises(RuntimeError, match="^resident Turbid observation cell allocation failed$"):
        section(hooks, scene)
    scene.set_sif_only_mode(False)
    hooks.gpu_inject_failure("cudaMalloc", 2)
    with pytest.raises(RuntimeError, match="^resident Turbid observation cell allocation failed$"):
        section(hooks, scene)
    hooks.gpu_clear_injected_failures()
    left, right = halves(simulator, scene)
    np.testing.assert_allclose(left, black_body(WAVELENGTH, 300.0), rtol=1e-3)
    np.testing.assert_allclose(right, black_body(WAVELENGTH, 320.0), rtol=1e-3)

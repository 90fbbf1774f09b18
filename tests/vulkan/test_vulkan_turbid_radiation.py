"""Staged turbid radiation state on the Vulkan device: assembled from the leaf transport's irradiances and
published by a transactional commit. The host transport of a CPU manager supplies the irradiances, so the
device state must equal the CPU executor's state on the same crown."""
import numpy as np
import pytest

CUBE = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
NO_NORMALS = np.zeros((0, 3), np.float32)
COMMIT_STAGES = ["derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal",
                 "state_packaging"]


def crown_request():
    component = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4, bounds_min=[0.0] * 3,
                     bounds_max=[1.0] * 3, leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                     leaf_angle_distribution="spherical")
    return dict(vertices=CUBE, triangles=CUBE_TRIANGLES, components=[component], domain_key=1)


def owner(bands, r=0.1, rb=0.15, t=0.05):
    return dict(instance_id=1, component_id=2, medium_id=3, transport_medium_id=0, transport_instance_id=0,
                reflectance=[r] * bands, back_reflectance=[rb] * bands, transmittance=[t] * bands)


def radiation_request(wavelengths=(550.0, 800.0), **overrides):
    bands = len(wavelengths)
    q = dict(contract_revision=1, workflow_revision=1, wavelengths=list(wavelengths), band_widths=[100.0] * bands,
             direct_irradiance=[500.0, 400.0][:bands], sky_radiance=[20.0, 10.0][:bands],
             sun_direction=[0.6, 0.0, 0.8], rays_per_sample=8, max_depth=6, seed=3, owners=[owner(bands)])
    q.update(overrides)
    return q


def medium_cube(scene, **instance_at):
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
    scene.add_instance(scene.add_mesh(CUBE, NO_NORMALS, CUBE_TRIANGLES, 0), **instance_at)
    scene.build()


def resident_domain(vora, hooks, vk_scene, request, budget):
    """A domain built on a CPU manager holding the medium cube, committed to the device scene."""
    cpu = vora.EmbreeSceneManager()
    medium_cube(cpu)
    config = dict(quality="standard", sample_budget=budget, seed=7, orientation_theta_bins=4,
                  orientation_phi_bins=8, max_samples_per_leaf_cell=16)
    domain = vora._build_turbid_domain_embree(cpu, request, config)["domain_id"]
    hooks.vulkan_commit_turbid_domains(vk_scene, cpu, [domain])
    return cpu, domain


@pytest.fixture
def crown(vora, hooks, vk_scene):
    """The same medium-filled unit cube on both managers; the CPU domain of 48 samples committed to the device."""
    medium_cube(vk_scene, x=0.0, y=0.0, z=0.0)
    return resident_domain(vora, hooks, vk_scene, crown_request(), 48)


def state_residency(vora, scene):
    return vora._debug_turbid_state_residency_vulkan(scene)


@pytest.mark.parametrize("wavelengths", [(550.0,), (550.0, 800.0)])
def test_device_state_equals_the_cpu_executor(vora, hooks, vk_scene, crown, wavelengths):
    cpu, domain = crown
    request = radiation_request(wavelengths)
    host = vora._execute_turbid_radiation_field_embree(cpu, domain, request)
    device = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, request, True)
    assert (device["backend"], device["executor"], device["workflow"]) == (
        "vulkan", "vulkan.slang.turbid_radiation", "turbid_radiation_field")
    assert list(device) == list(host)
    assert np.array_equal(device["wavelengths"], host["wavelengths"])
    token = device["state_token"]
    assert (token["stage"], token["domain_id"]) == (host["state_token"]["stage"], domain)
    assert len(device["groups"]) == len(host["groups"]) == 1
    d, h = device["groups"][0], host["groups"][0]
    assert (d["instance_id"], d["component_id"], d["support"]) == (h["instance_id"], h["component_id"], 48)
    assert (d["leaf_area"], d["p_sun"]) == pytest.approx((h["leaf_area"], h["p_sun"]), rel=1e-5)
    for key in ("absorbed_sw_direct", "absorbed_sw_diffuse"):
        assert len(d[key]) == len(wavelengths)
        assert np.allclose(d[key], h[key], rtol=1e-5)
        assert np.all(np.asarray(d[key]) > 0)

    # Every radiation column, read back from the resident state, against the CPU's samples.
    fields = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar"]
    ids = list(vora._debug_turbid_domain_samples_embree(cpu, domain)["sample_id"])
    on_host = vora._aggregate_turbid_state_embree(cpu, host["state_token"], fields, "samples", ids)["samples"]
    on_device = vora._aggregate_turbid_state_vulkan(vk_scene, token, fields, "samples", ids)["samples"]
    assert np.allclose(on_device["p_sun"], on_host["p_sun"], rtol=1e-6)
    for name in fields:
        for branch in ("sunlit", "shaded"):
            assert np.allclose(on_device[name][branch], on_host[name][branch], rtol=1e-5, atol=1e-4), name
    direct, diffuse, bands = hooks.vulkan_turbid_radiation_spectra(vk_scene, token["state_id"])
    assert bands == len(wavelengths) and len(direct) == len(diffuse) == 48 * bands
    w = vora._debug_turbid_domain_samples_embree(cpu, domain)["weight"].astype(np.float64)
    for name, spectrum in (("absorbed_sw_direct", direct), ("absorbed_sw_diffuse", diffuse)):
        per_band = np.asarray(spectrum, np.float64).reshape(48, bands)  # sample-major
        assert np.allclose(w @ per_band / w.sum(), h[name], rtol=1e-5)
    # The device reduction of the committed columns gives the staged means.
    means = vora._aggregate_turbid_state_vulkan(vk_scene, token, ["absorbed_sw_direct"], "components", None)
    assert means["groups"][0]["p_sun"] == pytest.approx(d["p_sun"], rel=1e-5)


def test_staging_alone_changes_nothing_and_commits_replace_the_state(vora, hooks, vk_scene, crown):
    cpu, domain = crown
    before = state_residency(vora, vk_scene)
    hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, radiation_request(), False)
    assert state_residency(vora, vk_scene) == before
    first = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, radiation_request(), True)["state_token"]
    after_first = state_residency(vora, vk_scene)
    assert (after_first["allocation_count"], after_first["generation_count"], after_first["commit_count"],
            after_first["device_reduction_count"], after_first["free_count"]) == (4, 1, 1, 1, 0)
    second = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, radiation_request(), True)["state_token"]
    assert second["state_id"] == first["state_id"]
    assert second["state_revision"] == first["state_revision"] + 1
    after_second = state_residency(vora, vk_scene)
    assert after_second["free_count"] == 4 and after_second["allocation_count"] == 8
    assert after_second["states"][0]["buffer_generation_id"] == 2
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        vora._aggregate_turbid_state_vulkan(vk_scene, first, ["apar"], "components", None)


@pytest.mark.parametrize("stage", COMMIT_STAGES)
def test_a_failed_commit_leaves_the_previous_state(vora, hooks, vk_scene, crown, stage):
    cpu, domain = crown
    old = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, radiation_request(), True)["state_token"]
    reduced = vora._aggregate_turbid_state_vulkan(vk_scene, old, ["apar"], "components", None)["groups"]
    before = state_residency(vora, vk_scene)
    vora._set_turbid_commit_failure_vulkan(vk_scene, stage)
    changed = radiation_request(direct_irradiance=[900.0, 100.0])
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, changed, True)
    assert state_residency(vora, vk_scene) == before
    assert vora._aggregate_turbid_state_vulkan(vk_scene, old, ["apar"], "components", None)["groups"] == reduced
    retry = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, changed, True)["state_token"]
    assert retry["state_revision"] == old["state_revision"] + 1


def test_an_unbuilt_scene_is_refused(vora, hooks, vk_scene, crown):
    cpu, domain = crown
    vk_scene.add_instance(0, 0.0, 0.0, 3.0)  # leaves the scene to be built again
    with pytest.raises(RuntimeError, match="^Vulkan Turbid radiation requires a built optical scene. No fallback"):
        hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, radiation_request(), True)


def physiology_request(token, **owner_overrides):
    o = dict(instance_id=1, component_id=2, medium_id=3, vcmax25=60.0, jmax25=100.0, rd25=1.0, ball_berry_slope=9.0,
             ball_berry_intercept=0.01, quantum_yield=0.03, active=1, fluorescent=1, temperature_sunlit=300.0,
             temperature_shaded=298.0, co2=400.0, relative_humidity=0.6)
    o.update(owner_overrides)
    return dict(contract_revision=1, workflow_revision=1, radiation_token=token, max_iterations=50, tolerance=0.01,
                owners=[o])


PHYSIOLOGY_FIELDS = ["an", "gs", "ci", "phi_f", "temperature", "apar"]


@pytest.mark.parametrize("owner", [{}, dict(active=0), dict(fluorescent=0), dict(temperature_sunlit=310.0)])
def test_device_physiology_equals_the_cpu(vora, hooks, vk_scene, crown, owner):
    cpu, domain = crown
    request = radiation_request()
    host_radiation = vora._execute_turbid_radiation_field_embree(cpu, domain, request)["state_token"]
    device_radiation = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, request, True)["state_token"]
    host = vora._execute_turbid_static_physiology_embree(cpu, domain, physiology_request(host_radiation, **owner))
    device = vora._execute_turbid_static_physiology_vulkan(vk_scene, domain,
                                                           physiology_request(device_radiation, **owner))
    assert (device["backend"], device["executor"], device["workflow"]) == (
        "vulkan", "vulkan.slang.turbid_static_physiology", "turbid_static_physiology")
    assert list(device) == list(host)
    token = device["state_token"]
    assert token["stage"] == host["state_token"]["stage"]
    # The domain keeps its state identifier; the radiation spectra stay resident under it.
    assert (token["state_id"], token["state_revision"]) == (device_radiation["state_id"],
                                                            device_radiation["state_revision"] + 1)
    _, _, bands = hooks.vulkan_turbid_radiation_spectra(vk_scene, token["state_id"])
    assert bands == 2
    (d,), (h,) = device["groups"], host["groups"]
    assert (d["instance_id"], d["component_id"], d["support"], d["converged"]) == \
        (h["instance_id"], h["component_id"], h["support"], h["converged"])
    for name in ("an", "gs", "ci", "phi_f"):
        for key in ("mean", "sunlit_mean", "shaded_mean"):
            assert d["fields"][name][key] == pytest.approx(h["fields"][name][key], rel=1e-4, abs=1e-6), name
    ids = list(vora._debug_turbid_domain_samples_embree(cpu, domain)["sample_id"])
    on_host = vora._aggregate_turbid_state_embree(cpu, host["state_token"], PHYSIOLOGY_FIELDS, "samples", ids)
    on_device = vora._aggregate_turbid_state_vulkan(vk_scene, token, PHYSIOLOGY_FIELDS, "samples", ids)
    for name in PHYSIOLOGY_FIELDS:
        for branch in ("sunlit", "shaded"):
            assert np.allclose(on_device["samples"][name][branch], on_host["samples"][name][branch],
                               rtol=1e-4, atol=1e-5), name


def test_physiology_needs_a_current_radiation_token(vora, hooks, vk_scene, crown):
    cpu, domain = crown
    radiation = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, radiation_request(), True)["state_token"]
    physiology = vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, physiology_request(radiation))
    before = state_residency(vora, vk_scene)
    # The shared request parser refuses another stage before the device is asked.
    with pytest.raises(ValueError, match="^StaticPhysiology requires a radiation-stage token$"):
        vora._execute_turbid_static_physiology_vulkan(vk_scene, domain,
                                                      physiology_request(physiology["state_token"]))
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, physiology_request(radiation))
    assert state_residency(vora, vk_scene) == before


@pytest.mark.parametrize("stage", COMMIT_STAGES)
def test_a_failed_physiology_commit_leaves_the_radiation_state(vora, hooks, vk_scene, crown, stage):
    cpu, domain = crown
    radiation = hooks.vulkan_stage_turbid_radiation(vk_scene, cpu, domain, radiation_request(), True)["state_token"]
    reduced = vora._aggregate_turbid_state_vulkan(vk_scene, radiation, ["apar"], "components", None)["groups"]
    before = state_residency(vora, vk_scene)
    vora._set_turbid_commit_failure_vulkan(vk_scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, physiology_request(radiation))
    assert state_residency(vora, vk_scene) == before
    assert vora._aggregate_turbid_state_vulkan(vk_scene, radiation, ["apar"], "components", None)["groups"] == reduced
    vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, physiology_request(radiation))
    after = state_residency(vora, vk_scene)
    # Two new buffers; the radiation state's own two are released, its spectra carried over.
    assert after["allocation_count"] == before["allocation_count"] + 2
    assert after["free_count"] == before["free_count"] + 2


GROUND = np.array([[-3, -3, -0.5], [3, -3, -0.5], [3, 3, -0.5], [-3, 3, -0.5]], np.float32)
GROUND_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.uint32)


def crown_over_ground(scene):
    """The medium cube (instance 0, medium 0) over a grey ground (instance 1); a second medium no mesh uses."""
    scene.add_material(0, 0)
    scene.add_material(0, -1, [0.2])
    scene.set_optical_turbid_media([1.0, 0.5], [0, 0], [1, 1], [0.05, 0.05], [0, -1])
    scene.add_instance(scene.add_mesh(CUBE, NO_NORMALS, CUBE_TRIANGLES, 0), x=0.0, y=0.0, z=0.0)
    scene.add_instance(scene.add_mesh(GROUND, NO_NORMALS, GROUND_TRIANGLES, 1), x=0.0, y=0.0, z=0.0)
    scene.build()


@pytest.fixture
def grounded(vora, hooks, vk_scene):
    """The 48-sample crown domain of `crown`, resident on a device scene that also holds a ground."""
    crown_over_ground(vk_scene)
    return resident_domain(vora, hooks, vk_scene, crown_request(), 48)[1]


OUTPUTS = ("top", "bottom", "direct_top", "direct_bottom", "p_sun")
THERMAL = dict(thermal=True, lw=[140.0, 0.0], eps=[0.96, 0.9])


def assert_same_transport(a, b):
    for key in OUTPUTS:
        assert np.allclose(a[key], b[key], rtol=2e-5, atol=1e-3), key


@pytest.mark.parametrize("wavelengths, thermal", [
    ((550.0,), {}), ((550.0, 800.0), {}), ((10000.0,), THERMAL),
    ((10000.0,), dict(THERMAL, device_instances=True))])
def test_resident_transport_equals_the_host_path(hooks, vk_scene, grounded, wavelengths, thermal):
    """Seed 0 gives the resident path the host path's streams; the unpacked lists equal the CPU layout."""
    request = radiation_request(wavelengths, sky_radiance=[20.0, 10.0][:len(wavelengths)])
    host = hooks.vulkan_turbid_leaf_transport(vk_scene, grounded, request, False,
                                              **{k: v for k, v in thermal.items() if k != "device_instances"})
    resident = hooks.vulkan_turbid_leaf_transport(vk_scene, grounded, request, True, **thermal)
    assert resident["active_offsets"] == host["active_offsets"]
    assert resident["active_medium_ids"] == host["active_medium_ids"]
    assert len(resident["top"]) == 48 * len(wavelengths) and len(resident["p_sun"]) == 48
    assert_same_transport(resident, host)
    assert np.all(np.asarray(resident["top"]) > 0)
    if thermal:  # the crown's own leaves (140 W m-2 sr-1) dominate the longwave
        assert np.mean(resident["top"]) > 100.0


def test_primitive_buffers_replace_the_scene_tables(hooks, vk_scene, grounded):
    request = radiation_request((10000.0,), sky_radiance=[5.0])
    hot = [330.0] * 14
    vk_scene.set_primitive_emissivities([0.98] * 14)
    vk_scene.set_primitive_temperatures(hot)
    host = hooks.vulkan_turbid_leaf_transport(vk_scene, grounded, request, False, **THERMAL)
    vk_scene.set_primitive_temperatures([250.0] * 14)
    cold = hooks.vulkan_turbid_leaf_transport(vk_scene, grounded, request, True, **THERMAL)
    given = hooks.vulkan_turbid_leaf_transport(vk_scene, grounded, request, True, primitive_temperatures=hot,
                                               primitive_emissivities=[0.98] * 14, **THERMAL)
    assert_same_transport(given, host)
    assert np.mean(cold["bottom"]) < np.mean(given["bottom"])


def test_the_seed_picks_other_streams_of_the_same_mean(hooks, vk_scene, grounded):
    request = radiation_request((550.0,))
    first = np.asarray(hooks.vulkan_turbid_leaf_transport(vk_scene, grounded, request, True, seed=0)["top"])
    other = np.asarray(hooks.vulkan_turbid_leaf_transport(vk_scene, grounded, request, True, seed=977)["top"])
    assert not np.array_equal(first, other)
    d = other - first
    assert abs(d.mean()) < 4 * d.std(ddof=1) / np.sqrt(d.size)


@pytest.mark.parametrize("overrides, thermal, message", [
    (dict(owners=[dict(owner(1), transport_instance_id=5)]), {}, "owner instance is not resident"),
    (dict(owners=[dict(owner(1), transport_medium_id=1)]), {}, "owner material-to-medium mapping is stale"),
    ({}, dict(thermal=True), "requires per-instance longwave source and emissivity"),
    ({}, dict(thermal=True, lw=[1.0], eps=[1.0]), "requires per-instance longwave source and emissivity"),
    ({}, dict(thermal=True, lw=[1.0], eps=[1.0], device_instances=True), "longwave buffers are too small"),
])
def test_resident_transport_refusals(hooks, vk_scene, grounded, overrides, thermal, message):
    request = radiation_request((550.0,), **overrides)
    with pytest.raises(ValueError, match=message):
        hooks.vulkan_turbid_leaf_transport(vk_scene, grounded, request, True, **thermal)


def two_owner_crown(overlap=True):
    """Two components sharing the cube, each listing the other as an overlapping medium."""
    request = crown_request()
    second = dict(request["components"][0], component_id=5, medium_id=6)
    request["components"].append(second)
    if overlap:
        request.update(overlap_offsets=[0, 1, 2], overlap_medium_ids=[6, 3])
    return request


def two_owners(bands, **second):
    return [owner(bands), dict(owner(bands), component_id=5, medium_id=6, **second)]


@pytest.fixture
def two_owner_domain(vora, hooks, vk_scene):
    """The two-owner crown built on a CPU manager and resident on the device; both scenes hold the medium cube."""
    medium_cube(vk_scene, x=0.0, y=0.0, z=0.0)
    return resident_domain(vora, hooks, vk_scene, two_owner_crown(), 40)


def test_overlapping_owners_unpack_to_the_host_layout(hooks, vk_scene, two_owner_domain):
    _, domain = two_owner_domain
    request = radiation_request(owners=two_owners(2))
    host = hooks.vulkan_turbid_leaf_transport(vk_scene, domain, request, False)
    resident = hooks.vulkan_turbid_leaf_transport(vk_scene, domain, request, True)
    assert resident["active_offsets"][-1] == 2 * (len(resident["active_offsets"]) - 1)
    assert resident["active_offsets"] == host["active_offsets"]
    assert resident["active_medium_ids"] == host["active_medium_ids"]
    assert_same_transport(resident, host)


def group_draws(run, scene, domain, wavelengths, seeds):
    """Per seed, every owner's p_sun and per-band absorbed direct and diffuse shortwave, flattened."""
    draws, first = [], None
    for seed in seeds:
        out = run(scene, domain, radiation_request(wavelengths, owners=two_owners(len(wavelengths)), seed=seed))
        first = first or out
        draws.append(np.concatenate([[g["p_sun"], *g["absorbed_sw_direct"], *g["absorbed_sw_diffuse"]]
                                     for g in out["groups"]]))
    return first, np.array(draws)


@pytest.mark.parametrize("wavelengths", [(550.0,), (550.0, 800.0)])
def test_staged_radiation_field_agrees_with_the_cpu_executor(vora, vk_scene, two_owner_domain, wavelengths):
    cpu, domain = two_owner_domain
    # Both backends key their walks' streams by the seed's SplitMix64 mix.
    seeds = [(0x9E3779B97F4A7C15 * k) % 2**64 for k in range(1, 9)]
    host, h = group_draws(vora._execute_turbid_radiation_field_embree, cpu, domain, wavelengths, seeds)
    device, d = group_draws(vora._execute_turbid_radiation_field_vulkan, vk_scene, domain, wavelengths, seeds)
    assert list(device) == list(host) and list(device["state_token"]) == list(host["state_token"])
    assert (device["backend"], device["executor"]) == ("vulkan", "vulkan.slang.turbid_radiation")
    assert (device["state_token"]["backend"], device["state_token"]["executor"]) == (
        "vulkan", "vulkan.slang.turbid_radiation")
    for key in host:
        if key not in ("backend", "executor", "state_token", "groups"):
            assert np.array_equal(device[key], host[key]), key
    for dg, hg in zip(device["groups"], host["groups"], strict=True):
        assert (dg["instance_id"], dg["component_id"], dg["support"]) == (
            hg["instance_id"], hg["component_id"], hg["support"])
        assert dg["leaf_area"] == pytest.approx(hg["leaf_area"], rel=1e-6)
    se = np.sqrt(h.var(axis=0, ddof=1) / len(h) + d.var(axis=0, ddof=1) / len(d))
    # The sun march is deterministic: p_sun carries no noise, only rounding.
    assert np.all(np.abs(h.mean(axis=0) - d.mean(axis=0)) <= 4 * se + 1e-5 * np.abs(h.mean(axis=0)))
    assert np.all(d > 0)


@pytest.mark.parametrize("stage", COMMIT_STAGES)
def test_a_failed_radiation_process_keeps_the_previous_state(vora, vk_scene, two_owner_domain, stage):
    _, domain = two_owner_domain
    request = radiation_request(owners=two_owners(2))
    old = vora._execute_turbid_radiation_field_vulkan(vk_scene, domain, request)["state_token"]
    reduced = vora._aggregate_turbid_state_vulkan(vk_scene, old, ["apar"], "components", None)["groups"]
    before = state_residency(vora, vk_scene)
    vora._set_turbid_commit_failure_vulkan(vk_scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        vora._execute_turbid_radiation_field_vulkan(vk_scene, domain, request)
    assert state_residency(vora, vk_scene) == before
    assert vora._aggregate_turbid_state_vulkan(vk_scene, old, ["apar"], "components", None)["groups"] == reduced
    retry = vora._execute_turbid_radiation_field_vulkan(vk_scene, domain, request)["state_token"]
    assert (retry["state_id"], retry["state_revision"]) == (old["state_id"], old["state_revision"] + 1)
    after = state_residency(vora, vk_scene)
    assert after["free_count"] == before["free_count"] + 4
    # One for the aggregation above, one for the process.
    assert after["aggregate_download_count"] == before["aggregate_download_count"] + 2


def unbuild(scene):
    scene.add_instance(0, 0.0, 0.0, 3.0)


@pytest.mark.parametrize("change, owners, error, message", [
    (unbuild, two_owners(2), RuntimeError,
     "^Vulkan Turbid radiation requires a built optical scene. No fallback was performed.$"),
    (None, two_owners(2, reflectance=[0.2, 0.1]), ValueError, "^shared Turbid transport medium has conflicting optics$"),
    (None, two_owners(2, transport_medium_id=1), ValueError, "^Turbid transport medium ID is not resident in the scene$"),
    (None, two_owners(2, transport_instance_id=4), ValueError, "^Vulkan Turbid radiation owner instance is not resident$"),
])
def test_radiation_process_refusals(vora, vk_scene, two_owner_domain, change, owners, error, message):
    _, domain = two_owner_domain
    if change:
        change(vk_scene)
    before = state_residency(vora, vk_scene)
    with pytest.raises(error, match=message):
        vora._execute_turbid_radiation_field_vulkan(vk_scene, domain, radiation_request(owners=owners))
    assert state_residency(vora, vk_scene) == before


def test_a_scene_without_media_is_refused(vora, hooks, vk_scene):
    vk_scene.add_material(0, 0)
    vk_scene.add_instance(vk_scene.add_mesh(CUBE, NO_NORMALS, CUBE_TRIANGLES, 0), x=0.0, y=0.0, z=0.0)
    vk_scene.build()
    _, domain = resident_domain(vora, hooks, vk_scene, crown_request(), 8)
    with pytest.raises(RuntimeError, match="^Vulkan Turbid radiation requires a built optical scene"):
        vora._execute_turbid_radiation_field_vulkan(vk_scene, domain, radiation_request())


def test_static_physiology_runs_on_the_device_radiation_process(vora, hooks, vk_scene, crown):
    _, domain = crown
    radiation = vora._execute_turbid_radiation_field_vulkan(vk_scene, domain, radiation_request())["state_token"]
    physiology = vora._execute_turbid_static_physiology_vulkan(vk_scene, domain, physiology_request(radiation))
    (group,) = physiology["groups"]
    assert group["support"] == 48 and group["fields"]["an"]["mean"] != 0.0
    assert hooks.vulkan_turbid_radiation_spectra(vk_scene, physiology["state_token"]["state_id"])[2] == 2


def splitmix_fold(seed):
    m = 2**64 - 1
    z = seed
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & m
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & m
    z ^= z >> 31
    return (z ^ (z >> 32)) & 0xFFFFFFFF


@pytest.mark.parametrize("seed", [0, 1, 3, 2**32, 2**64 - 1, 0x9E3779B97F4A7C15])
def test_transport_seed_is_the_folded_splitmix_output(hooks, seed):
    assert hooks.leaf_stream_key(seed) == splitmix_fold(seed)

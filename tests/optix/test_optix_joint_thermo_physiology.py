"""The joint thermo-physiology solve on the OptiX backend against the CPU joint solve on the same scene.

Both scenes hold a turbid crown (instance 0, the unit cube, medium 0) with the same resident domain, a
small leaf (instance 1) and a terrain grid (instance 2). Both backends reach mesh primitives with the leaf
transport from their centroids and see the same sky and the same published temperatures.
"""
import math

import numpy as np
import pytest

import joint_requests as jr
from turbid_residency_requests import CUBE, CUBE_TRIANGLES, config, crown_request
from turbid_shapes import grid

SIGMA = 5.670374419e-8
NONE = 2**32 - 1
NO_NORMALS = np.zeros((0, 3), np.float32)
MESH, CROWN, TERRAIN = 0, 1, 2
SKY = 100.0  # W m-2 sr-1, about 273 K


def quad(half):
    v = np.float32([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]])
    return v, np.int32([[0, 1, 2], [0, 2, 3]])


def build(scene, leaf_at, terrain_at, cells=4):
    """Crown, leaf and terrain on either scene class; returns the primitive offsets of leaf and terrain."""
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    crown = scene.add_mesh(CUBE, NO_NORMALS, CUBE_TRIANGLES.astype(np.int32), 1)
    leaf_vertices, leaf_triangles = quad(0.1)
    leaf = scene.add_mesh(leaf_vertices, NO_NORMALS, leaf_triangles, 0)
    ground_vertices, ground_triangles = grid((-5.0, -5.0, 0.0), (10.0, 0.0, 0.0), (0.0, 10.0, 0.0), cells)
    ground = scene.add_mesh(ground_vertices, NO_NORMALS, ground_triangles, 0)
    scene.add_instance(crown)
    scene.add_instance(leaf, *leaf_at)
    scene.add_instance(ground, *terrain_at)
    scene.set_populate_primitive_soa(True)
    scene.build()
    return 12, 14, 14 + 2 * cells * cells


@pytest.fixture
def pair(vora, hooks, context):
    """Build (cpu, optix) scene pairs with the same resident crown domain; returns (cpu, optix, domain, offsets)."""
    def make(leaf_at=(8.0, 0.0, 1.0), terrain_at=(8.0, 0.0, 0.0), budget=16):
        cpu = vora.EmbreeSceneManager()
        offsets = build(cpu, leaf_at, terrain_at)
        gpu = vora.SceneManager(context)
        build(gpu, leaf_at, terrain_at)
        domain = vora._build_turbid_domain_embree(cpu, crown_request(1), config(budget))["domain_id"]
        hooks.optix_commit_turbid_domains(gpu, cpu, [domain])
        return cpu, gpu, domain, offsets
    return make


def request(domain, offsets, crown_mode=1, **overrides):
    """A crown owner, two leaf faces (energy balance and Farquhar) and the terrain."""
    n = 4
    leaf, terrain, end = offsets
    r = jr.joint_request(n, representation_codes=np.uint8([CROWN, MESH, MESH, TERRAIN]),
                         mode_codes=[crown_mode, 1, 3, 1], farquhar_indices=[NONE, NONE, 0, NONE],
                         dynamic=np.uint8([crown_mode != 0, 1, 1, 1]),
                         local_indices=np.uint32([0, leaf, leaf + 1, 0]),
                         domain_ids=np.full(n, domain, np.uint64), transport_medium_ids=np.int32([0, -1, -1, -1]),
                         transport_instance_ids=np.int32([0, -1, -1, -1]),
                         terrain_primitive_indices=np.arange(terrain, end, dtype=np.uint32),
                         max_iterations=60, convergence_tolerance=0.002, energy_tolerance=0.5,
                         physiology_tolerance=0.002, damping=0.7, rays_per_element=64, max_depth=2,
                         sky_lw_radiance=SKY)
    floats = dict(absorbed_shortwave_sunlit=[150.0, 400.0, 450.0, 500.0],
                  absorbed_shortwave_shaded=[40.0, 100.0, 120.0, 200.0], apar_sunlit=[0, 0, 900.0, 0],
                  apar_shaded=[0, 0, 200.0, 0], sensible_derivative=[10.0, 12.0, 0.0, 15.0],
                  latent_coefficient=[0.005, 0.0, 0.0, 0.01], sidedness=[2.0, 2.0, 2.0, 1.0],
                  sunlit_fraction=[0.4, 0.8, 0.8, 0.6], emissivity=[0.97, 0.95, 0.97, 0.96],
                  ground_heat=[0.0, 0.0, 0.0, 30.0], vcmax25=[0, 0, 60.0, 0], jmax25=[0, 0, 110.0, 0],
                  rd25=[0, 0, 1.0, 0], ball_berry_slope=[0, 0, 9.0, 0], ball_berry_intercept=[0, 0, 0.02, 0])
    for key, value in floats.items():
        r[key] = np.float32(value)
    r.update(overrides)
    return r


def run_both(vora, simulator, cpu, gpu, r):
    return vora._execute_joint_thermo_physiology_embree(cpu, r), \
        vora._execute_joint_thermo_physiology_optix(simulator, gpu, r)


VECTORS = ["temperature", "temperature_sunlit", "temperature_shaded", "absorbed_longwave", "an", "gs",
           "net_radiation", "sensible_heat", "latent_heat"]


def test_isolated_elements_solve_exactly_as_on_the_cpu(vora, simulator, pair):
    """Crown, leaf and terrain far apart under a sky as bright as the crown: every ray of either backend
    returns the sky radiance, so both solve the same deterministic iteration and stop at the same pass."""
    cpu, gpu, domain, offsets = pair(leaf_at=(400.0, 0.0, 0.0), terrain_at=(-400.0, 0.0, 0.0))
    t_crown = 290.0
    r = request(domain, offsets, crown_mode=0, sky_lw_radiance=SIGMA * t_crown**4 / math.pi)
    for key in ("initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded"):
        r[key][0] = t_crown
    r["emissivity"][0] = 1.0
    host, device = run_both(vora, simulator, cpu, gpu, r)
    assert host["converged"] and device["converged"]
    assert device["iterations"] == host["iterations"] > 3
    # The prescribed crown only gathers longwave.
    assert (device["temperature"][0], device["an"][0], device["net_radiation"][0]) == (t_crown, 0.0, 0.0)
    np.testing.assert_allclose(device["absorbed_longwave"][0], 2 * SIGMA * t_crown**4, rtol=1e-5)
    for key in ("temperature", "temperature_sunlit", "temperature_shaded", "absorbed_longwave"):
        np.testing.assert_allclose(device[key], host[key], rtol=1e-5, err_msg=key)
    # The device evaluates the branches once more at the final temperatures: within the tolerances.
    np.testing.assert_allclose(device["net_radiation"], host["net_radiation"], atol=0.5)
    np.testing.assert_allclose(device["an"], host["an"], rtol=0.01, atol=1e-3)
    assert device["max_temperature_change"] == pytest.approx(host["max_temperature_change"], rel=1e-4, abs=1e-6)


def view_factor_to_square(half, height):
    """Diffuse view factor from a small face to a parallel square of the given half-width centred below it."""
    x = half / height
    r = math.sqrt(1 + x * x)
    return 4 * (2 * x / r * math.atan(x / r)) / (2 * math.pi)


def test_coupled_scene_agrees_with_the_cpu_within_the_transport_noise(vora, simulator, pair):
    """Leaf 1 m above the 10 m terrain, the crown beside them, all under a cold sky; one bounce.

    The leaf's upper side sees the sky alone; each ray of its lower side returns the terrain's radiance with
    probability F (the view factor to the terrain) and the sky's otherwise, so its irradiance has standard
    error pi |L_terrain - L_sky| sqrt(F (1 - F) / N). Four combined standard errors of the two backends bound
    the difference of absorbed longwave; a branch temperature moves by it over at most dQ/dT, the slope of
    its own emission. The crown's walk is the same program on both backends, and the terrain's faces see the
    sky but for the small leaf."""
    cpu, gpu, domain, offsets = pair()
    rays = 2048
    host, device = run_both(vora, simulator, cpu, gpu,
                            request(domain, offsets, rays_per_element=rays, max_depth=1))
    assert host["converged"] and device["converged"]
    f = view_factor_to_square(5.0, 1.0)
    terrain = max(host["temperature"][3], device["temperature"][3])
    l_terrain = 0.96 * SIGMA * terrain**4 / math.pi
    se = math.pi * abs(l_terrain - SKY) * math.sqrt(f * (1 - f) / rays)
    bound = 4 * math.sqrt(2) * se
    assert bound < 10.0
    np.testing.assert_allclose(device["absorbed_longwave"], host["absorbed_longwave"], atol=bound)
    slope = 4 * 0.95 * SIGMA * 280.0**3
    for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
        np.testing.assert_allclose(device[key], host[key], atol=bound / slope, err_msg=key)
    assert device["mesh"]["absorbed_longwave_mean"] == pytest.approx(device["absorbed_longwave"][1:3].mean())
    assert device["turbid"]["absorbed_longwave_mean"] == pytest.approx(device["absorbed_longwave"][0])
    assert (device["absorbed_longwave"] > 0).all()


def overrides(hooks, scene):
    """The scene's thermal overrides; the host tables and the device copies must agree."""
    tables = hooks.optix_thermal_overrides(scene)
    assert tables["host"] == tables["device"]
    return tables["host"]


def preset_overrides(gpu, primitives=46, instances=3):
    gpu.set_primitive_temperatures(np.linspace(280, 300, primitives, dtype=np.float32))
    gpu.set_instance_turbid_thermal_state([301.0, 302.0, 303.0], [299.0, 298.0, 297.0], [0.25, 0.5, 0.75],
                                          [0.95, 0.96, 0.97])


@pytest.mark.parametrize("change, message", [
    (dict(max_iterations=0), "max_iterations must be positive"),
    (dict(damping=1.5), r"damping must be in \(0, 1\]"),
    (dict(stable_ids=np.uint64([1, 2, 3, 3])), "joint element stable_id must be unique"),
    (dict(dynamic=np.uint8([1, 0, 1, 1])), "non-prescribed element must be dynamic"),
    (dict(rays_per_element=0), "joint transport controls must be positive"),
    (dict(sky_lw_radiance=math.inf), "joint microclimate and transport scalars must be finite"),
    (dict(emissivity=np.float32([0.9, 1.5, 0.9, 0.9])), "joint physical coefficients are outside their domain"),
    (dict(emissivity=np.float32([0.9, 0.9, 0.9])), "emissivity must be a contiguous one-dimensional array"),
    (dict(local_indices=np.uint32([1, 12, 13, 0])), "^joint Turbid owner index is invalid or duplicated$"),
    (dict(representation_codes=np.uint8([CROWN, CROWN, MESH, TERRAIN]), local_indices=np.uint32([0, 0, 13, 0]),
          transport_medium_ids=np.int32([0, 0, -1, -1]), transport_instance_ids=np.int32([0, 0, -1, -1])),
     "^joint Turbid owner index is invalid or duplicated$"),
])
def test_request_errors_are_the_cpu_errors(vora, simulator, hooks, pair, change, message):
    cpu, gpu, domain, offsets = pair()
    r = request(domain, offsets, **change)
    before = hooks.gpu_live_allocations()
    for run in (lambda: vora._execute_joint_thermo_physiology_embree(cpu, r),
                lambda: vora._execute_joint_thermo_physiology_optix(simulator, gpu, r)):
        with pytest.raises(ValueError, match=message):
            run()
    assert hooks.gpu_live_allocations() == before


def only_mesh_and_terrain(r):
    r["representation_codes"] = np.uint8([MESH, MESH, MESH, TERRAIN])
    r["local_indices"] = np.uint32([20, 12, 13, 0])
    return r


@pytest.mark.parametrize("edit, error, message", [
    (only_mesh_and_terrain, RuntimeError,
     "^OptiX joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.$"),
    (lambda r: r.update(representation_codes=np.uint8([CROWN, CROWN, MESH, TERRAIN]),
                        domain_ids=np.uint64([r["domain_ids"][0], r["domain_ids"][0] + 1, 0, 0]),
                        transport_medium_ids=np.int32([0, 0, -1, -1]),
                        transport_instance_ids=np.int32([0, 0, -1, -1])), RuntimeError,
     "^OptiX joint_thermo_physiology currently requires one resident Turbid domain. No fallback was performed.$"),
    (lambda r: r.update(domain_ids=r["domain_ids"] + 7), ValueError,
     "^Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.$"),
    (lambda r: r.update(transport_instance_ids=np.int32([3, -1, -1, -1])), ValueError,
     "^joint Turbid transport instance is outside the scene$"),
    (lambda r: r.update(local_indices=np.uint32([0, 46, 13, 0])), ValueError,
     "^joint Mesh primitive index is outside the scene$"),
    (lambda r: r.update(local_indices=np.uint32([1, 12, 13, 0])), ValueError,
     "^joint Turbid owner index is invalid or duplicated$"),
    (lambda r: r.update(transport_medium_ids=np.int32([1, -1, -1, -1])), ValueError,
     "^joint Turbid medium is outside the optical table$"),
    (lambda r: r.update(terrain_primitive_indices=np.uint32([30, 46])), ValueError,
     "^joint terrain primitive index is outside the scene$"),
])
def test_scene_errors_leave_the_scene_as_it_was(vora, simulator, hooks, pair, edit, error, message):
    cpu, gpu, domain, offsets = pair()
    preset_overrides(gpu)
    before = overrides(hooks, gpu), hooks.gpu_live_allocations(), hooks.optix_joint_residency(gpu)["counters"]
    r = request(domain, offsets)
    edit(r)
    with pytest.raises(error, match=message):
        vora._execute_joint_thermo_physiology_optix(simulator, gpu, r)
    assert (overrides(hooks, gpu), hooks.gpu_live_allocations(),
            hooks.optix_joint_residency(gpu)["counters"]) == before


def test_unbuilt_scene_is_refused(vora, simulator, context, pair):
    _, _, domain, offsets = pair()
    with pytest.raises(RuntimeError, match="^OptiX joint_thermo_physiology requires a built scene. No fallback"):
        vora._execute_joint_thermo_physiology_optix(simulator, vora.SceneManager(context), request(domain, offsets))


@pytest.mark.parametrize("call, skip, label", [
    ("cudaMalloc", 3, "CUDA: instance turbid sunlit fraction upload - "), ("cudaMemcpy", 12, "joint emissivity: "),
    ("cudaMemset", 1, "joint instance source clear: "), ("cudaMemcpy", 60, None), ("cudaDeviceSynchronize", 5, None),
])
def test_device_failure_midway_restores_the_overrides_and_frees_everything(vora, simulator, gpu_host, pair, call,
                                                                           skip, label):
    """A failure anywhere in the stage puts back the overrides on host and device alike and frees every array
    of the call; the retry succeeds and leaves the host layer exactly as the first run did."""
    cpu, gpu, domain, offsets = pair()
    preset_overrides(gpu)
    r = request(domain, offsets, max_iterations=3)
    vora._execute_joint_thermo_physiology_optix(simulator, gpu, r)  # the simulator's own buffers exist now
    before = overrides(gpu_host, gpu), gpu_host.gpu_live_allocations()
    assert before[0][1] == []  # no emissivities before the run, none after it
    gpu_host.gpu_inject_failure(call, 2, skip)
    with pytest.raises(RuntimeError) as failure:
        vora._execute_joint_thermo_physiology_optix(simulator, gpu, r)
    gpu_host.gpu_clear_injected_failures()
    if label:
        assert str(failure.value).startswith(label)
    assert overrides(gpu_host, gpu) == before[0]
    # The simulator may rebuild its own binding tables on the retry; nothing of the stage stays behind.
    assert gpu_host.gpu_live_allocations() <= before[1]
    out = vora._execute_joint_thermo_physiology_optix(simulator, gpu, r)
    assert not out["converged"] and out["iterations"] == 3
    assert (overrides(gpu_host, gpu), gpu_host.gpu_live_allocations()) == before


def test_only_a_converged_run_is_committed(vora, simulator, hooks, pair):
    cpu, gpu, domain, offsets = pair()
    preset_overrides(gpu)
    capped = request(domain, offsets, max_iterations=1)
    vora._execute_joint_thermo_physiology_optix(simulator, gpu, capped)  # the simulator's own buffers exist now
    before = overrides(hooks, gpu)
    allocations = hooks.gpu_live_allocations()
    out = vora._execute_joint_thermo_physiology_optix(simulator, gpu, capped)
    assert not out["converged"] and out["iterations"] == 1
    assert len(out) == 32 and list(out)[-1] == "residency"
    assert out["executor"] == "optix.cuda.joint_thermo_physiology" and out["backend"] == "optix"
    assert out["residency"] == dict(joint_generation=0, mesh_generation=0, turbid_generation=0,
                                    iteration_dispatches=1, scalar_downloads=1, element_downloads=0)
    assert hooks.optix_joint_residency(gpu)["counters"] == (0, 0, 0, 0, 0, 0)
    assert overrides(hooks, gpu) == before
    assert hooks.gpu_live_allocations() == allocations

    first = vora._execute_joint_thermo_physiology_optix(simulator, gpu, request(domain, offsets))
    assert first["converged"]
    n = first["iterations"]
    assert first["residency"] == dict(joint_generation=1, mesh_generation=1, turbid_generation=1,
                                      iteration_dispatches=n, scalar_downloads=n, element_downloads=0)
    resident = hooks.optix_joint_residency(gpu)
    assert resident["counters"] == (1, 1, 1, n, n, 0)
    np.testing.assert_array_equal(resident["temperature"], first["temperature"])
    values = np.float32(resident["values"]).reshape(20, 4)
    np.testing.assert_array_equal(values[0], first["temperature"])
    np.testing.assert_array_equal(values[3], first["absorbed_longwave"])
    # The published temperatures stay in the scene: the radiative mean of the branches.
    temperatures, emissivities, sunlit, shaded, fraction, emissivity = overrides(hooks, gpu)
    f = np.float64(first["sunlit_fraction"])
    mean = ((1 - f) * np.float64(first["temperature_shaded"]) ** 4 + f * np.float64(first["temperature_sunlit"]) ** 4) ** 0.25
    leaf, terrain, end = offsets
    np.testing.assert_allclose(temperatures[leaf:leaf + 2], mean[1:3], rtol=1e-6)
    np.testing.assert_allclose(temperatures[terrain:end], mean[3], rtol=1e-6)
    assert temperatures[:leaf] == [298.0] * leaf
    assert emissivities[leaf:leaf + 2] == pytest.approx([0.95, 0.97]) and emissivities[0] == pytest.approx(0.96)
    assert (sunlit[0], shaded[0], fraction[0]) == pytest.approx(
        (first["temperature_sunlit"][0], first["temperature_shaded"][0], 0.4))
    assert sunlit[1:] == [298.0, 298.0] and emissivity == pytest.approx([0.97, 0.98, 0.98])

    allocations = hooks.gpu_live_allocations()
    second = vora._execute_joint_thermo_physiology_optix(simulator, gpu, request(domain, offsets))
    assert second["residency"]["joint_generation"] == 2
    assert hooks.optix_joint_residency(gpu)["counters"][:4] == (2, 2, 2, n + second["iterations"])
    assert hooks.gpu_live_allocations() == allocations  # the first value array was freed at the second commit


@pytest.mark.parametrize("with_values, generation, error, message", [
    (False, None, ValueError, "^OptiX joint thermo-physiology values are missing$"),
    (True, 2**64 - 1, OverflowError, "^OptiX joint thermo-physiology generation exhausted$"),
])
def test_refused_commit_changes_nothing(vora, simulator, hooks, pair, with_values, generation, error, message):
    cpu, gpu, domain, offsets = pair()
    vora._execute_joint_thermo_physiology_optix(simulator, gpu, request(domain, offsets))
    resident = hooks.optix_joint_residency(gpu)
    allocations = hooks.gpu_live_allocations()
    with pytest.raises(error, match=message):
        hooks.optix_joint_commit(gpu, with_values, generation)
    after = hooks.optix_joint_residency(gpu)
    if generation is not None:
        resident["counters"] = (generation,) + resident["counters"][1:]
    assert after == resident and hooks.gpu_live_allocations() == allocations


def test_shared_slots_are_published_by_the_cpu_s_writer(vora, simulator, hooks, pair):
    """Two elements on one face and two terrain elements: the later face element and the first terrain
    element publish, as the CPU stage does, whatever order the device threads run in."""
    cpu, gpu, domain, offsets = pair()
    leaf, terrain, end = offsets
    r = request(domain, offsets, representation_codes=np.uint8([CROWN, MESH, MESH, TERRAIN, TERRAIN]),
                local_indices=np.uint32([0, leaf, leaf, 0, 0]))
    r = dict(r, stable_ids=np.arange(1, 6, dtype=np.uint64), mode_codes=[1, 1, 3, 1, 1],
             farquhar_indices=[NONE, NONE, 0, NONE, NONE], dynamic=np.ones(5, np.uint8), areas=np.ones(5, np.float32),
             domain_ids=np.full(5, domain, np.uint64), owner_ids=np.zeros(5, np.uint64),
             transport_medium_ids=np.int32([0, -1, -1, -1, -1]), transport_instance_ids=np.int32([0, -1, -1, -1, -1]))
    for key in jr.FLOATS:
        r[key] = np.append(r[key], r[key][3])
    r["absorbed_shortwave_sunlit"][4] = 50.0
    for out, published in ((vora._execute_joint_thermo_physiology_embree(cpu, r), cpu.get_primitive_temperatures()),
                           (vora._execute_joint_thermo_physiology_optix(simulator, gpu, r),
                            overrides(hooks, gpu)[0])):
        assert out["converged"]
        f = np.float64(out["sunlit_fraction"])
        mean = ((1 - f) * np.float64(out["temperature_shaded"]) ** 4
                + f * np.float64(out["temperature_sunlit"]) ** 4) ** 0.25
        np.testing.assert_allclose(published[leaf], mean[2], rtol=1e-6)
        np.testing.assert_allclose(published[terrain:end], mean[3], rtol=1e-6)
        assert abs(mean[4] - mean[3]) > 1.0 and abs(mean[2] - mean[1]) > 1.0

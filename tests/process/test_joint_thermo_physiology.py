import math
import pathlib
import sys
import textwrap

import numpy as np
import pytest
from scipy import optimize

import joint_requests as jr

import child_limits

SIGMA = 5.670374419e-8
NONE = 2**32 - 1
NO_NORMALS = np.zeros((0, 3), np.float32)
QUAD = (np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]), np.int32([[0, 1, 2], [0, 2, 3]]))
BOX = (np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]),
       np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4], [1, 2, 6], [1, 6, 5],
                 [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]]))


def mesh_scene(vora, mesh):
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(mesh[0], NO_NORMALS, mesh[1], 0))
    scene.build()
    return scene


def elements(n, mode, **arrays):
    """n mesh elements on primitives 0 .. n-1, every one dynamic in the given mode."""
    r = jr.joint_request(n, mode_codes=[mode] * n, farquhar_indices=[0 if mode == 3 else NONE] * n,
                         local_indices=np.arange(n, dtype=np.uint32), sky_lw_radiance=100.0)
    for key, value in arrays.items():
        r[key] = np.broadcast_to(np.float32(value), (n,)).copy() if key in jr.FLOATS else value
    return r


def saturation(t):
    return 610.78 * math.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))


@pytest.mark.parametrize("shortwave, sensible, latent, ground", [(400.0, 15.0, 0.01, 0.0), (150.0, 5.0, 0.0, 20.0),
                                                                 (800.0, 0.0, 0.03, 0.0)])
def test_single_element_matches_its_energy_balance_without_longwave(vora, shortwave, sensible, latent, ground):
    """No sky and one flat surface: the element solves S = e n sigma T^4 + Hd (T - Ta) + Lc (es(T) - ea) + G."""
    scene = mesh_scene(vora, QUAD)
    r = elements(1, 1, absorbed_shortwave_sunlit=shortwave, absorbed_shortwave_shaded=shortwave,
                 sensible_derivative=sensible, latent_coefficient=latent, ground_heat=ground, sidedness=1.0)
    r.update(sky_lw_radiance=0.0, damping=1.0, max_iterations=50)
    out = vora._execute_joint_thermo_physiology_embree(scene, r)
    ta, ea = 298.0, 1500.0
    expected = optimize.brentq(lambda t: shortwave - 0.97 * SIGMA * t**4 - sensible * (t - ta)
                               - latent * (saturation(t) - ea) - ground, 200.0, 350.0)
    assert out["converged"] and out["absorbed_longwave"][0] == 0.0
    assert out["temperature"][0] == pytest.approx(expected, abs=0.02)
    assert out["net_radiation"][0] == pytest.approx(shortwave - 0.97 * SIGMA * out["temperature"][0] ** 4, rel=1e-4)


def test_single_leaf_matches_the_textbook_leaf(vora, ref):
    """Farquhar leaf without longwave: temperature is the root of the leaf energy residual, An and gs the
    Ball-Berry closure at that temperature."""
    scene = mesh_scene(vora, QUAD)
    leaf = dict(vcmax25=60.0, jmax25=110.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.02)
    r = elements(1, 3, absorbed_shortwave_sunlit=450.0, absorbed_shortwave_shaded=450.0, apar_sunlit=900.0,
                 apar_shaded=900.0, sidedness=2.0, stomata_sides=1.0, leaf_width=0.05, **leaf)
    r.update(sky_lw_radiance=0.0, damping=1.0, max_iterations=50, physiology_tolerance=1e-3)
    out = vora._execute_joint_thermo_physiology_embree(scene, r)
    args = (450.0, 900.0, 0.97, 2.0, 1.0, 0.05, 1.0, 101.3, 298.0, 1500.0, 400.0, 0.5, 60.0, 110.0, 1.0, 9.0, 0.02)
    t = optimize.brentq(lambda x: ref.leaf_energy_residual(x, *args), 250.0, 340.0)
    an, gs, _ = ref.leaf_photosynthesis(t, 900.0, 400.0, 0.5, 60.0, 110.0, 1.0, 9.0, 0.02)
    assert out["converged"]
    assert out["temperature"][0] == pytest.approx(t, abs=0.02)
    assert out["an"][0] == pytest.approx(an, rel=0.01) and out["gs"][0] == pytest.approx(gs, rel=0.01)


def test_isothermal_black_enclosure_exchanges_no_net_longwave(vora):
    """Every face of a box at 300 K, emissivity 1, under a sky of the same temperature: each face absorbs
    exactly what it emits, 2 sigma T^4 over both sides, and stays at 300 K."""
    scene = mesh_scene(vora, BOX)
    t = 300.0
    r = elements(12, 1, initial_temperature=t, initial_temperature_sunlit=t, initial_temperature_shaded=t,
                 emissivity=1.0, sidedness=2.0)
    r.update(sky_lw_radiance=SIGMA * t**4 / math.pi, microclimate=dict(r["microclimate"], air_temperature=t),
             rays_per_element=32, max_depth=4)
    out = vora._execute_joint_thermo_physiology_embree(scene, r)
    np.testing.assert_allclose(out["absorbed_longwave"], 2 * SIGMA * t**4, rtol=2e-5)
    np.testing.assert_allclose(out["net_radiation"], 0.0, atol=0.05)
    np.testing.assert_allclose(out["temperature"], t, atol=1e-3)
    assert out["converged"] and out["iterations"] == 1


def test_converged_run_publishes_and_failed_or_capped_runs_restore_every_override(vora):
    scene = mesh_scene(vora, BOX)
    r = elements(2, 1, absorbed_shortwave_sunlit=300.0, absorbed_shortwave_shaded=100.0)
    # A scene without overrides has none after a run that does not converge.
    capped = dict(r, max_iterations=1, convergence_tolerance=1e-6)
    out = vora._execute_joint_thermo_physiology_embree(scene, capped)
    assert not out["converged"] and out["iterations"] == 1
    assert len(scene.get_primitive_temperatures()) == 0 and len(scene.get_primitive_emissivities()) == 0
    before = (np.linspace(280, 300, 12, dtype=np.float32), np.linspace(0.9, 0.99, 12, dtype=np.float32))
    scene.set_primitive_temperatures(before[0])
    scene.set_primitive_emissivities(before[1])
    scene.set_instance_turbid_thermal_state([301.0], [299.0], [0.25], [0.95])
    for request, error in ((dict(r, local_indices=np.uint32([0, 12])), ValueError), (capped, None)):
        if error:
            with pytest.raises(error, match="joint Mesh primitive index is outside the scene"):
                vora._execute_joint_thermo_physiology_embree(scene, request)
        else:
            vora._execute_joint_thermo_physiology_embree(scene, request)
        np.testing.assert_array_equal(scene.get_primitive_temperatures(), before[0])
        np.testing.assert_array_equal(scene.get_primitive_emissivities(), before[1])
    out = vora._execute_joint_thermo_physiology_embree(scene, dict(r, max_iterations=100))
    assert out["converged"], (out["iterations"], out["max_temperature_change"], out["max_energy_residual"])
    published = scene.get_primitive_temperatures()
    # Faces 0 and 1 carry the fourth-power mean of their branches; the rest the air temperature.
    f = 0.5
    mean = ((1 - f) * out["temperature_shaded"] ** 4 + f * out["temperature_sunlit"] ** 4) ** 0.25
    np.testing.assert_allclose(published[:2], mean, rtol=1e-6)
    assert (published[:2] > out["temperature"]).all()  # above the linear mix whenever the branches differ
    np.testing.assert_allclose(published[2:], 298.0)


def test_result_dict_and_identity(vora):
    scene = mesh_scene(vora, QUAD)
    out = vora._execute_joint_thermo_physiology_embree(scene, elements(1, 1))
    assert len(out) == 31 and list(out)[:4] == ["backend", "workflow", "executor", "native"]
    assert out["executor"] == "embree.cpp.joint_thermo_physiology"
    assert list(out)[-2:] == ["mesh", "turbid"] and out["turbid"] == {"absorbed_longwave_mean": 0.0}
    with pytest.raises(RuntimeError, match="requires a built scene"):
        vora._execute_joint_thermo_physiology_embree(vora.EmbreeSceneManager(), elements(1, 1))


@pytest.mark.parametrize("backend", ["embree", "vulkan"])
def test_an_iteration_cap_near_the_int32_limit_reserves_nothing_up_front(backend):
    """The histories grow with the iterations run: a run that converges in a few iterations under a cap of
    2^31 - 1 needs no room for 2^31 entries (three such histories would take 25 GB; the run gets 4 GB). The
    device stage solves one resident turbid domain: a prescribed crown far below the quad comes along."""
    code = textwrap.dedent(f"""
        import importlib.util, pathlib, resource, sys
        import numpy as np
        import vora_gpu as vora
        import _vora_testing
        sys.path.insert(0, {str(pathlib.Path(__file__).parents[1])!r})
        from turbid_residency_requests import config, crown_request
        import joint_requests as jr
        vertices, triangles = {QUAD[0].tolist()!r}, {QUAD[1].tolist()!r}
        crown = crown_request(1, -1000.0)
        cpu = vora.EmbreeSceneManager()
        if {backend!r} == "vulkan":
            shader = pathlib.Path(vora.__file__).resolve().parent / "shaders" / "trace_closest.spv"
            scene = vora.VulkanSceneManager(vora.VulkanContext(), str(shader))
            placement = (0.0, 0.0, 0.0)
        else:
            scene, placement = cpu, ()
        for built, at in {{scene: placement, cpu: ()}}.items():
            built.add_material(0, 0)
            built.add_material(0, 0)
            built.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
            mesh = built.add_mesh(np.float32(vertices), np.zeros((0, 3), np.float32), np.int32(triangles), 0)
            built.add_instance(mesh, *at)
            built.add_instance(built.add_mesh(crown["vertices"], np.zeros((0, 3), np.float32),
                                              crown["triangles"].astype(np.int32), 1), *at)
            built.build()
        domain = vora._build_turbid_domain_embree(cpu, crown, config(8))["domain_id"]
        if scene is not cpu:
            _vora_testing.vulkan_commit_turbid_domains(scene, cpu, [domain])
        r = jr.joint_request(2, representation_codes=[0, 1], mode_codes=[1, 0], dynamic=[1, 0],
                             farquhar_indices=[{NONE}, {NONE}], local_indices=[0, 0], domain_ids=[0, domain],
                             transport_medium_ids=[-1, 0], transport_instance_ids=[-1, 1],
                             absorbed_shortwave_sunlit=[400.0, 0.0], absorbed_shortwave_shaded=[400.0, 0.0],
                             sensible_derivative=[15.0, 0.0], sidedness=[1.0, 2.0])
        r.update(sky_lw_radiance=0.0, damping=1.0, max_iterations=2**31 - 1)
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 30), size + (4 << 30)))  # threads reserve stacks and arenas
        try:
            out = getattr(vora, "_execute_joint_thermo_physiology_{backend}")(scene, r)
            print(out["converged"], out["iterations"] < 50)
        except Exception as error:
            print(type(error).__name__, error)
    """)
    done = child_limits.run([sys.executable, "-c", code], capture_output=True, text=True, limit=60)
    assert done.stdout.strip() == "True True", (done.stdout, done.stderr[-2000:])


def crown_scene(vora):
    """The unit box filled with a turbid medium (instance 0, medium 0) and its resident one-owner crown."""
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
    scene.add_instance(scene.add_mesh(BOX[0], NO_NORMALS, BOX[1], 0))
    scene.build()
    component = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4, bounds_min=[0, 0, 0],
                     bounds_max=[1, 1, 1], leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                     leaf_angle_distribution="spherical")
    triangles = BOX[1].astype(np.uint32)
    request = dict(vertices=BOX[0], triangles=triangles, components=[component], domain_key=1)
    config = dict(quality="standard", sample_budget=32, seed=7, orientation_theta_bins=4, orientation_phi_bins=8,
                  max_samples_per_leaf_cell=16)
    part = dict(part_id=200, owner_id=100, medium_id=3, alias_medium_id=2**64 - 1, domain_key=1,
                backend_instance_id=0, bounds_min=[0, 0, 0], bounds_max=[1, 1, 1], volume=1.0, vertex_offset=0,
                vertex_count=8, triangle_offset=0, triangle_count=12)
    relations = dict(contract_revision=1, relation_revision=1,
                     owners=[dict(owner_id=100, instance_id=1, component_id=2, medium_id=3, domain_key=1)],
                     parts=[part], overlaps=np.zeros((0, 2), np.uint64), vertices=BOX[0], triangles=triangles)
    domain = vora._build_turbid_domains_embree(scene, [dict(request=request, config=config)], relations)
    return scene, domain[0]["domain_id"]


def crown_request(domain, n=1, **overrides):
    r = elements(n, 1, absorbed_shortwave_sunlit=200.0, absorbed_shortwave_shaded=50.0, sensible_derivative=10.0)
    r.update(representation_codes=np.ones(n, np.uint8), local_indices=np.zeros(n, np.uint32),
             domain_ids=np.full(n, domain, np.uint64), transport_medium_ids=np.zeros(n, np.int32),
             transport_instance_ids=np.zeros(n, np.int32), max_iterations=100)
    r.update(overrides)
    return r


def test_turbid_crown_converges_and_publishes_its_instance_state(vora, hooks):
    scene, domain = crown_scene(vora)
    out = vora._execute_joint_thermo_physiology_embree(scene, crown_request(domain))
    assert out["converged"]
    assert out["turbid"]["absorbed_longwave_mean"] == pytest.approx(out["absorbed_longwave"][0])
    assert out["absorbed_longwave"][0] > 0
    sunlit, shaded, fraction, emissivity = hooks.scene_settings(scene)["instance_thermal"]
    f = 0.5
    mean = ((1 - f) * out["temperature_shaded"][0] ** 4 + f * out["temperature_sunlit"][0] ** 4) ** 0.25
    assert sunlit == shaded and sunlit[0] == pytest.approx(mean, rel=1e-6)
    assert fraction == [0.5] and emissivity[0] == pytest.approx(0.97)


@pytest.mark.parametrize("overrides, error, message", [
    (dict(transport_medium_ids=np.int32([-1])), ValueError, "joint Turbid medium is outside the optical table"),
    (dict(transport_instance_ids=np.int32([1])), ValueError, "joint Turbid transport instance is outside the scene"),
    (dict(local_indices=np.uint32([1])), ValueError, "joint Turbid owner index is invalid or duplicated"),
    ("two", ValueError, "joint Turbid owner index is invalid or duplicated"),
    ("stale", ValueError, "Stale TurbidDomain handle"),
])
def test_turbid_elements_must_name_their_domain_owners(vora, hooks, overrides, error, message):
    scene, domain = crown_scene(vora)
    scene.set_primitive_temperatures(np.full(12, 290.0, np.float32))
    if overrides == "two":
        request = crown_request(domain, 2)
    elif overrides == "stale":
        request = crown_request(domain, domain_ids=np.uint64([domain + 99]))
    else:
        request = crown_request(domain, **overrides)
    with pytest.raises(error, match=message):
        vora._execute_joint_thermo_physiology_embree(scene, request)
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), 290.0)
    assert len(scene.get_primitive_emissivities()) == 0
    assert hooks.scene_settings(scene)["instance_thermal"] == ([], [], [], [])


def test_repeated_runs_agree_exactly_and_terrain_publishes_its_radiative_mean(vora):
    """The longwave transport's random streams follow the samples, so a run does not depend on how its work
    was shared among threads; terrain primitives carry the fourth-power mean of the terrain element."""
    scene = mesh_scene(vora, BOX)
    r = elements(3, 1, absorbed_shortwave_sunlit=[350.0, 200.0, 500.0], absorbed_shortwave_shaded=[50.0, 20.0, 80.0],
                 sensible_derivative=8.0, sunlit_fraction=0.3)
    r.update(representation_codes=np.uint8([0, 0, 2]), local_indices=np.uint32([0, 1, 0]),
             terrain_primitive_indices=np.uint32([2, 3]), max_iterations=100, rays_per_element=8)
    first = vora._execute_joint_thermo_physiology_embree(scene, r)
    assert first["converged"]
    published = scene.get_primitive_temperatures()
    f = 0.3
    mean = ((1 - f) * first["temperature_shaded"][2] ** 4 + f * first["temperature_sunlit"][2] ** 4) ** 0.25
    np.testing.assert_allclose(published[2:4], mean, rtol=1e-6)
    scene.clear_primitive_temperatures()
    second = vora._execute_joint_thermo_physiology_embree(scene, r)
    for key in ("temperature", "absorbed_longwave", "an", "net_radiation"):
        np.testing.assert_array_equal(first[key], second[key])
